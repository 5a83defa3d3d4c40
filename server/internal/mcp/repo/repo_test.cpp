/*
 * Runs the two repository tools through their definitions' Handle against a temporary directory
 * tree. Each test that touches files builds its own Tree, with a working directory, a subfolder
 * and a file outside the working directory, and makes calls whose scope points there. The checks
 * cover the lexical path rule, refused arguments against file system errors, the byte and entry
 * limits, and how links and a pipe are treated.
 */
#include "server/internal/mcp/repo/repo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/jsonread/parse.h"

namespace morvalix::mcp::repo {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// The file "secret" sits beside the working directory, not in it, so a test can aim a link at
// something outside the scope. The destructor removes the whole tree.
struct Tree {
  Tree() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/mcprepo-XXXXXX";
    top = ::mkdtemp(tmpl);
    cwd = top / "work";
    fsys::create_directories(cwd / "sub");
    std::ofstream(top / "secret") << "outside";
  }
  ~Tree() { fsys::remove_all(top); }
  // The stream is a temporary, so the file is flushed and closed before the next statement reads
  // it.
  void write(const fsys::path& rel, const std::string& data) const { std::ofstream(cwd / rel) << data; }
  tool::Call call(bool repo_read = true) const {
    tool::Call c;
    c.Scope.RunID = "run";
    c.Scope.Cwd = cwd.string();
    c.Scope.RepoRead = repo_read;
    return c;
  }
  fsys::path top, cwd;
};

// Nothing is escaped, so path must not contain quotes or backslashes.
std::string args(const std::string& path) { return "{\"path\":\"" + path + "\"}"; }

morvalix::Result<tool::Result> call(const tool::Definition& d, const tool::Call& c, std::string_view raw) {
  return d.Handle(Context::Background(), c, raw);
}

// Errors and odd results come back as text too, so a failed comparison prints what actually
// happened.
std::string text_of(const morvalix::Result<tool::Result>& r) {
  if (!r) return "error: " + r.error().message();
  if (r->Content.size() != 1 || r->Content[0].Type != "text") return "not one text item";
  return r->Content[0].Text;
}

TEST(RepoLocal, LexicalRule) {
  struct Case {
    const char* path;
    bool local;
  };
  // What counts is the path after cleaning: "a/../b" becomes "b" and passes, while "a/b/../../.."
  // climbs one step more than it descends, becomes ".." and is refused.
  const Case cases[] = {
      {".", true},          {"a", true},         {"a/b.txt", true},    {"a/../b", true}, {"a//b/./c", true},
      {"sub/..", true},     {"", false},         {"/etc/passwd", false}, {"..", false},  {"../x", false},
      {"a/../../x", false}, {"./../x", false},   {"a/b/../../..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Local(c.path), c.local) << c.path;
}

TEST(RepoTools, DefinitionsAndSchema) {
  EXPECT_EQ(Read().Name, "repo_read");
  EXPECT_EQ(List().Name, "repo_list");
  // Compared as dumped text, so the order of members has to match as well.
  EXPECT_EQ(Read().InputSchema.dump(), List().InputSchema.dump());
  EXPECT_EQ(Read().InputSchema["required"][0], "path");
  EXPECT_EQ(Read().InputSchema["additionalProperties"], false);
}

TEST(RepoTools, RefusedArgumentsAreInvalidBeforeAnyOpen) {
  Tree t;
  // The working directory is gone: a refusal that opened anything would
  // report the missing folder instead of invalid arguments.
  tool::Call c = t.call();
  c.Scope.Cwd = (t.top / "gone").string();
  for (const tool::Definition* d : {&Read(), &List()}) {
    // The first five are well-formed arguments with a refused path; the other four have the wrong
    // shape, the wrong type or no path at all.
    for (const std::string& raw : {args(""), args("/etc/passwd"), args("../x"), args("a/../../x"), args(".."),
                                  std::string("null"), std::string("[1]"), std::string("{\"path\":3}"),
                                  std::string("{}")}) {
      auto r = call(*d, c, raw);
      ASSERT_FALSE(r) << d->Name << " " << raw;
      EXPECT_TRUE(r.error().is(tool::ErrInvalid)) << d->Name << " " << raw << ": " << r.error().message();
    }
    // Without the flag even a good path is refused.
    auto r = call(*d, t.call(false), args("."));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(tool::ErrInvalid)) << d->Name;
    // A valid path in a missing folder is the tool's error, not the arguments'.
    auto gone = call(*d, c, args("."));
    ASSERT_FALSE(gone);
    // Shows that the refusals above came before the open: the same missing folder yields a
    // different error once the path is acceptable.
    EXPECT_FALSE(gone.error().is(tool::ErrInvalid)) << d->Name;
  }
}

TEST(RepoRead, ReadsTheFirst64KiB) {
  Tree t;
  // 102400 bytes, well past the limit of 65536, while "exact" sits right on it; both must come
  // back with 65536 bytes.
  t.write("big", std::string(100 * 1024, 'b'));
  t.write("exact", std::string(kMaxReadBytes, 'e'));
  t.write("sub/f.txt", "one\ntwo\n");
  auto big = call(Read(), t.call(), args("big"));
  ASSERT_TRUE(big);
  // A cut file is still a success, and nothing in the result marks the cut.
  EXPECT_FALSE(big->IsError);
  EXPECT_EQ(text_of(big), std::string(kMaxReadBytes, 'b'));
  EXPECT_EQ(text_of(call(Read(), t.call(), args("exact"))), std::string(kMaxReadBytes, 'e'));
  EXPECT_EQ(text_of(call(Read(), t.call(), args("sub/../sub/f.txt"))), "one\ntwo\n");
  // Extra members are ignored.
  EXPECT_EQ(text_of(call(Read(), t.call(), "{\"path\":\"sub/f.txt\",\"limit\":3}")), "one\ntwo\n");
}

TEST(RepoRead, LinksAndSpecialFiles) {
  Tree t;
  t.write("sub/f.txt", "inside");
  fsys::create_symlink("sub/f.txt", t.cwd / "rel");
  // The target lies inside the working directory, yet an absolute link is expected to be refused;
  // only the relative link above is followed.
  fsys::create_symlink(t.cwd / "sub" / "f.txt", t.cwd / "abs");
  fsys::create_symlink("../secret", t.cwd / "up");
  // Opening a pipe for reading normally waits for a writer, and none ever comes here. The two
  // second limit below catches an open that hangs.
  ASSERT_EQ(::mkfifo((t.cwd / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(text_of(call(Read(), t.call(), args("rel"))), "inside");
  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"abs", "escapes from parent"}, {"up", "escapes from parent"}, {"sub", "Is a directory"},
      {"missing", "No such file"},    {"pipe", "not a regular file"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = call(Read(), t.call(), args(c.path));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.path;
    ASSERT_FALSE(r) << c.path;
    EXPECT_FALSE(r.error().is(tool::ErrInvalid)) << c.path;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.path << ": " << r.error().message();
  }
}

TEST(RepoList, EntriesCapAndTypes) {
  Tree t;
  fsys::create_directories(t.cwd / "many");
  fsys::create_directories(t.cwd / "empty");
  // 600 files against a limit of 500, so the listing has to stop early.
  for (int i = 0; i < 600; ++i) std::ofstream(t.cwd / "many" / ("f" + std::to_string(i))) << "";
  fsys::create_symlink("sub", t.cwd / "dirlink");
  t.write("file", "x");

  auto many = jsonread::parse(text_of(call(List(), t.call(), args("many"))));
  ASSERT_TRUE(many);
  ASSERT_TRUE(many->is_array());
  EXPECT_EQ(many->size(), kMaxEntries);
  // Which 500 names come back depends on the directory order, so the test checks only that they
  // are all different.
  std::set<std::string> unique;
  for (const auto& n : *many) unique.insert(n.get<std::string>());
  EXPECT_EQ(unique.size(), kMaxEntries);

  EXPECT_EQ(text_of(call(List(), t.call(), args("empty"))), "[]");

  auto top = jsonread::parse(text_of(call(List(), t.call(), args("."))));
  ASSERT_TRUE(top);
  std::set<std::string> names;
  for (const auto& n : *top) names.insert(n.get<std::string>());
  // Folders carry a trailing slash; "dirlink" points at a folder but is a link, so it has none. A
  // set is used because the listing is not sorted.
  EXPECT_EQ(names, (std::set<std::string>{"many/", "empty/", "sub/", "dirlink", "file"}));

  auto file = call(List(), t.call(), args("file"));
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().message().find("Not a directory"), std::string::npos) << file.error().message();
  // A link to the parent must be refused for folders just as it is for files.
  fsys::create_symlink("..", t.cwd / "updir");
  auto up = call(List(), t.call(), args("updir"));
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().message().find("escapes from parent"), std::string::npos) << up.error().message();
}

}  // namespace
}  // namespace morvalix::mcp::repo
