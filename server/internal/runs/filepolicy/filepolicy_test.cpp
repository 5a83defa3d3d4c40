/*
 * Checks the policy against a real folder tree, and the glob matcher against plain strings. Each
 * Tree makes its own temporary directory and removes it when it goes out of scope. The first test
 * sends a table of tool requests through Allows, so path, scope and link checks are covered
 * together; the second calls globMatch directly and needs no disk.
 */
#include "server/internal/runs/filepolicy/filepolicy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace morvalix::runs::filepolicy {
namespace {

namespace stdfs = std::filesystem;

// A real working directory: app/ with src/main.txt, docs/readme.md, and a
// sibling folder that a symbolic link points at.
struct Tree {
  Tree() {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/filepolicy-XXXXXX";
    root = ::mkdtemp(tmpl);
    app = root / "app";
    stdfs::create_directories(app / "src");
    stdfs::create_directories(app / "docs");
    stdfs::create_directories(root / "other");
    std::ofstream(app / "src" / "main.txt") << "x";
    std::ofstream(app / "docs" / "readme.md") << "x";
    // Both links lead out of app: this one as a folder on the way to a file, alias.txt as the last
    // part of a path.
    stdfs::create_directory_symlink(root / "other", app / "linked");
    std::ofstream(root / "other" / "secret.txt") << "x";
    stdfs::create_symlink(root / "other" / "secret.txt", app / "src" / "alias.txt");
  }
  ~Tree() { stdfs::remove_all(root); }
  stdfs::path root, app;
};

TEST(FilePolicy, AllowsReadsInsideAndWritesInsideTheScope) {
  Tree t;
  Options o{t.app.string(), {"src/*.txt", "linked/*.txt"}};
  struct Case {
    std::string tool, detail;
    bool want;
  };
  const Case cases[] = {
      {"Edit", "src/main.txt", true},
      {"Edit", (t.app / "src/main.txt").string(), true},
      {"Edit", "src/pkg/x.txt", false},  // "*" does not cross "/"
      {"Read", "docs/readme.md", true},
      {"Write", "docs/readme.md", false},  // reads ignore the scope, writes do not
      {"Read", "../other/notes.txt", false},
      {"Read", "src/../docs/readme.md", false},
      {"Read", "/etc/hosts", false},
      {"Read", t.app.string(), false},
      {"Read", ".env", false},
      {"Read", "src/.cache/x", false},
      {"Read", "./src/main.txt", false},
      {"Edit", "src/a.txt\nsrc/b.txt", true},
      {"Edit", "src/a.txt\ndocs/b.txt", false},
      {"Edit", "src/a.txt\n", false},  // the last piece is empty
      {"Write", "src/new.txt", true},   // may not exist yet
      {"Write", "linked/new.txt", false},  // through a symbolic link folder
      {"Read", "linked/secret.txt", false},
      {"Read", "src/alias.txt", false},  // the file itself is a link
      {"Bash", "src/main.txt", false},
      {"Read", "   \n ", false},
      {"Read", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Allows(o, c.tool, c.detail), c.want) << c.tool << " " << c.detail;
  }
  // a.txt passes the text checks and a read skips the scope, so the answer rests on opening the
  // missing folder.
  EXPECT_FALSE(Allows(Options{(t.root / "missing").string(), {"*"}}, "Read", "a.txt"))
      << "an unreadable working directory denies";
}

TEST(FilePolicy, GlobsMatchWholePathsAndMalformedPatternsMatchNothing) {
  struct Case {
    std::string pattern, path;
    bool want;
  };
  // The unclosed "[" pattern is paired with its own text, so a literal match would return true and
  // fail the case.
  const Case cases[] = {
      {"src/*.txt", "src/a.txt", true},   {"src/*.txt", "src/a/b.txt", false}, {"src/?.txt", "src/a.txt", true},
      {"src/?.txt", "src/ab.txt", false}, {"src/[ab].txt", "src/b.txt", true}, {"src/[^ab].txt", "src/c.txt", true},
      {"src/[ab.txt", "src/[ab.txt", false}, {"src/\\", "src/\\", false},   {"*", "a/b", false},
      {"src/*", "src", false},            {"docs/readme.md", "docs/readme.md", true},
  };
  for (const auto& c : cases) EXPECT_EQ(globMatch(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace morvalix::runs::filepolicy
