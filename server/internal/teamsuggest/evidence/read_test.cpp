/*
 * Runs Read against a temporary repository holding plain files, links, a directory, a FIFO and
 * files at the edges of the size and text rules. One table pairs each path with either its text or
 * the error it must give. A directory beside the repository serves as the target that neither a
 * link nor a parent step may reach.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "server/internal/projects/test_repo.h"
#include "server/internal/teamsuggest/evidence/evidence.h"

namespace morvalix::teamsuggest::evidence {
namespace {

using projects::testing::TempDir;
using projects::testing::write_text;
namespace fsys = std::filesystem;

TEST(Read, ConfinedLinkFreeAndBounded) {
  TempDir tmp;
  const fsys::path root = tmp.path() / "repo";
  const fsys::path outside = tmp.path() / "outside";
  write_text(root / "a.txt", "hello\n");
  write_text(root / "real" / "b.txt", "below\n");
  write_text(root / ".env.local", "SECRET=1\n");
  write_text(root / "x" / ".git" / "config", "[core]\n");
  write_text(outside / "c.txt", "outside\n");
  // The limit is inclusive: exactly kFileLimit bytes are read, one more is refused.
  write_text(root / "at.txt", std::string(kFileLimit, 'a'));
  write_text(root / "over.txt", std::string(kFileLimit + 1, 'a'));
  // A lone E9 byte is no valid UTF-8, so the file is refused although its size is fine.
  write_text(root / "latin1.txt", "caf\xE9\n");
  write_text(root / "nul.txt", std::string("a\0b", 3));
  fsys::create_directories(root / "dir");
  fsys::create_directory_symlink("real", root / "linked");
  fsys::create_directory_symlink(outside, root / "out");
  fsys::create_symlink("a.txt", root / "l.txt");
  // Opening a FIFO that has no writer would block without O_NONBLOCK, so a wrong order of checks
  // could show as a hanging test.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::optional<std::string> text;
    // Null for a case without text means an error from the system, recognised by its message
    // instead of a sentinel.
    const Sentinel* err;
  };
  const Case cases[] = {
      {"a.txt", "hello\n", nullptr},
      {"real/b.txt", "below\n", nullptr},
      {"at.txt", std::string(kFileLimit, 'a'), nullptr},
      {"linked/b.txt", std::nullopt, &ErrSymlink},
      {"out/c.txt", std::nullopt, &ErrSymlink},
      {"l.txt", std::nullopt, &ErrSymlink},
      {".env.local", std::nullopt, &ErrPathInvalid},
      {"x/.git/config", std::nullopt, &ErrPathInvalid},
      {"../outside/c.txt", std::nullopt, &ErrPathInvalid},
      {(outside / "c.txt").string(), std::nullopt, &ErrPathInvalid},
      {"over.txt", std::nullopt, &ErrFileLimit},
      {"latin1.txt", std::nullopt, &ErrFileLimit},
      {"nul.txt", std::nullopt, &ErrFileLimit},
      {"dir", std::nullopt, &ErrFileLimit},
      {"fifo", std::nullopt, &ErrFileLimit},
      {"missing.txt", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto got = Read(root.string(), c.path);
    if (c.text) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, *c.text) << c.path;
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    if (c.err != nullptr) {
      EXPECT_TRUE(got.error().is(*c.err)) << c.path << ": " << got.error().message();
    } else {
      EXPECT_NE(got.error().message().find("No such file"), std::string::npos) << got.error().message();
    }
  }
  // A root that does not exist fails at the first open, before any element of the path is looked
  // at.
  EXPECT_FALSE(Read((tmp.path() / "none").string(), "a.txt"));
}

}  // namespace
}  // namespace morvalix::teamsuggest::evidence
