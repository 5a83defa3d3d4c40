/*
 * Runs the file helpers against real files, links and FIFOs in a folder made for each test. The
 * confinement tests put a "secret" file beside the root, so an escape would find something to open
 * and the refusal cannot come from a missing file. The walk and path tests compare against exact
 * expected results, which pins the order of entries as well as their presence.
 */
#include "common/fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace morvalix::fs {
namespace {

namespace fsys = std::filesystem;

// A new folder for one test, removed with all its contents when the object goes out of scope, also
// after a failed ASSERT, which returns from the test.
struct TempDir {
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/morvalix-fs-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fsys::remove_all(path); }
  fsys::path path;
};

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir d;
  fsys::path f = d.path / "settings.json";
  ASSERT_TRUE(write_file_atomic(f, "one", 0644));
  // The second write passes another mode, so the check below shows that the new mode replaces the
  // old file's.
  ASSERT_TRUE(write_file_atomic(f, "two", 0600));
  EXPECT_EQ(*read_file(f), "two");
  struct stat st{};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry in the folder means no temporary file stayed beside the target.
  EXPECT_EQ(std::distance(fsys::directory_iterator(d.path), fsys::directory_iterator()), 1);
}

TEST(WriteFileAtomic, FailureLeavesTargetUntouched) {
  TempDir d;
  fsys::path f = d.path / "dir-in-the-way";
  // A file cannot be renamed over a folder, so the write fails at its last step before the folder
  // flush, when the temporary file already exists and has to be removed.
  fsys::create_directories(f / "child");
  auto r = write_file_atomic(f, "x");
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(fsys::is_directory(f / "child"));
  EXPECT_EQ(std::distance(fsys::directory_iterator(d.path), fsys::directory_iterator()), 1);
}

TEST(MkdirAll, ModeAndFileInTheWay) {
  TempDir d;
  ASSERT_TRUE(mkdir_all(d.path / "a" / "b", 0700));
  struct stat st{};
  ASSERT_EQ(::stat((d.path / "a" / "b").c_str(), &st), 0);
  // A usual umask such as 022 takes nothing from 0700, so the mode arrives whole.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ofstream(d.path / "file") << "x";
  // The first parts exist and are passed over. "file" exists too but is no folder, which ends the
  // call before "sub" is tried.
  EXPECT_FALSE(mkdir_all(d.path / "file" / "sub", 0700).has_value());
}

TEST(OpenBeneath, RefusesEscapesAndLinks) {
  TempDir d;
  fsys::create_directories(d.path / "root" / "sub");
  std::ofstream(d.path / "root" / "sub" / "ok.txt") << "ok";
  std::ofstream(d.path / "secret") << "no";
  fsys::create_symlink(d.path / "secret", d.path / "root" / "link");
  Fd root(::open((d.path / "root").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(root);
  EXPECT_TRUE(open_beneath(root.get(), "sub/ok.txt", O_RDONLY).has_value());
  EXPECT_FALSE(open_beneath(root.get(), "../secret", O_RDONLY).has_value());
  EXPECT_FALSE(open_beneath(root.get(), "link", O_RDONLY).has_value());
  // An absolute path would make a plain openat ignore the root descriptor, while RESOLVE_BENEATH
  // refuses it.
  EXPECT_FALSE(open_beneath(root.get(), (d.path / "secret").string(), O_RDONLY).has_value());
  auto created = open_beneath(root.get(), "sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created.has_value());
  // O_EXCL makes the same call fail once the file is there.
  EXPECT_FALSE(open_beneath(root.get(), "sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600).has_value());
}

TEST(OpenBeneath, FollowsOnlyLinksThatStayInside) {
  TempDir d;
  fsys::create_directories(d.path / "root" / "sub");
  std::ofstream(d.path / "root" / "sub" / "ok.txt") << "ok";
  std::ofstream(d.path / "secret") << "no";
  fsys::create_symlink("sub/ok.txt", d.path / "root" / "in");
  fsys::create_symlink("../secret", d.path / "root" / "up");
  fsys::create_symlink(d.path / "root" / "sub" / "ok.txt", d.path / "root" / "abs");
  Fd root(::open((d.path / "root").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(root);
  EXPECT_TRUE(open_beneath(root.get(), "in", O_RDONLY, 0, Links::inside).has_value());
  // The same link that passes with Links::inside is refused by the default, although its target
  // lies beneath the root.
  EXPECT_FALSE(open_beneath(root.get(), "in", O_RDONLY).has_value());
  EXPECT_FALSE(open_beneath(root.get(), "up", O_RDONLY, 0, Links::inside).has_value());
  // An absolute target resolves against "/", which is outside the root.
  EXPECT_FALSE(open_beneath(root.get(), "abs", O_RDONLY, 0, Links::inside).has_value());
}

TEST(OpenReadBeneath, RefusesWhatIsNotAskedForBeforeReading) {
  TempDir d;
  fsys::create_directories(d.path / "root" / "sub");
  std::ofstream(d.path / "root" / "sub" / "f.txt") << "data";
  std::ofstream(d.path / "secret") << "no";
  // No process opens the other end of this FIFO, so a blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo((d.path / "root" / "pipe").c_str(), 0600), 0);
  fsys::create_symlink("sub/f.txt", d.path / "root" / "in");
  fsys::create_symlink("sub", d.path / "root" / "dirlink");
  fsys::create_symlink("../secret", d.path / "root" / "up");
  Fd root(::open((d.path / "root").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(root);
  struct Case {
    const char* rel;
    Want want;
    bool ok;
    const char* text;  // part of the error's message
  };
  const Case cases[] = {
      {"sub/f.txt", Want::file, true, ""},
      {"in", Want::file, true, ""},
      {"dirlink", Want::dir, true, ""},
      {".", Want::dir, true, ""},
      {"sub", Want::file, false, "Is a directory"},
      {"sub/f.txt", Want::dir, false, "Not a directory"},
      // Would block forever on open or read without the non-blocking open.
      {"pipe", Want::file, false, "not a regular file"},
      {"pipe", Want::dir, false, "Not a directory"},
      {"up", Want::file, false, "path escapes from parent"},
      {"../secret", Want::file, false, "path escapes from parent"},
      {"missing", Want::file, false, "No such file"},
  };
  for (const Case& c : cases) {
    auto fd = open_read_beneath(root.get(), c.rel, c.want);
    EXPECT_EQ(fd.has_value(), c.ok) << c.rel;
    // The text is compared only when the open failed, so rows expected to succeed leave it empty.
    if (!fd) {
      EXPECT_NE(fd.error().message().find(c.text), std::string::npos) << c.rel << ": " << fd.error().message();
    }
  }
  // Reads through the link, which shows that the descriptor belongs to its target.
  auto fd = open_read_beneath(root.get(), "in");
  ASSERT_TRUE(fd);
  auto text = read_up_to(fd->get(), 100);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "data");
}

TEST(ReadUpTo, StopsAtTheLimitOrTheEnd) {
  TempDir d;
  const std::string big(200000, 'x');
  std::ofstream(d.path / "big") << big;
  // The limits cover no read at all, exactly one 65536-byte buffer, a stop inside the second
  // buffer, and a limit past the end, where all 200000 bytes come back.
  for (std::size_t limit : {std::size_t{0}, std::size_t{65536}, std::size_t{70000}, std::size_t{300000}}) {
    // Opened again for each limit, because reading moves the descriptor's position.
    Fd fd(::open((d.path / "big").c_str(), O_RDONLY));
    ASSERT_TRUE(fd);
    auto got = read_up_to(fd.get(), limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), std::min(limit, big.size())) << limit;
  }
}

TEST(WalkBeneath, SortedNoLinksPrunable) {
  TempDir d;
  fsys::create_directories(d.path / "b" / "skip");
  fsys::create_directories(d.path / "a");
  std::ofstream(d.path / "b" / "skip" / "x") << "";
  std::ofstream(d.path / "b" / "f") << "";
  std::ofstream(d.path / "c") << "";
  fsys::create_directories(d.path / "outside");
  // If the walk entered this link, "a/ln/f" would show up in the list. It has to appear once,
  // marked as a link.
  fsys::create_directory_symlink(d.path / "b", d.path / "a" / "ln");
  Fd root(::open(d.path.c_str(), O_RDONLY | O_DIRECTORY));
  std::vector<std::string> seen;
  auto walked = walk_beneath(root.get(), [&](const std::string& rel, const struct stat& st) {
    seen.push_back(rel + (S_ISLNK(st.st_mode) ? "@" : S_ISDIR(st.st_mode) ? "/" : ""));
    // Pruning still reports "b/skip" itself but leaves out the file "x" inside it.
    return rel == "b/skip" ? Walk::prune : Walk::go;
  });
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"a/", "a/ln@", "b/", "b/f", "b/skip/", "c", "outside/"}));

  seen.clear();
  // Walks the same descriptor a second time, which has to start from the first entry again. The
  // stop comes one level down, so the missing "b" shows that it ended the outer folder too.
  walked = walk_beneath(root.get(), [&](const std::string& rel, const struct stat&) {
    seen.push_back(rel);
    return rel == "a/ln" ? Walk::stop : Walk::go;
  });
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/ln"}));
}

TEST(LocalPath, StaysBeneathItsRootLexically) {
  struct Case {
    std::string_view path;
    bool want;
  };
  // "..x" is an ordinary name that only begins with two dots. "a/../../x" goes down one level and
  // up two, so it ends outside the root.
  const Case cases[] = {
      {"a", true},     {"a/b", true},     {"a/../b", true},   {".", true},    {"..x", true},
      {"", false},     {"/etc/x", false}, {"..", false},      {"../x", false}, {"a/../../x", false},
      {"./../x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(local_path(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace morvalix::fs
