/*
 * Checks the repository views at two levels: the pure parsers on hand-written git output, and the
 * whole operations on real repositories in temporary folders. The fixture gives each of its tests
 * a fresh repository without commits; a test adds the first commit or a bare origin when it needs
 * them, since behaviour before the first commit is tested too. Set-up goes through the test helper
 * `git`, while the functions under test start git themselves with an empty stop token unless
 * stopping is the point. The last test repeats the operations over a checkout with a hostile
 * configuration.
 */
#include "server/internal/repo/repo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/text/text.h"
#include "server/internal/projects/hostile_repo.h"
#include "server/internal/projects/test_repo.h"

namespace morvalix::repo {
namespace {

using projects::testing::git;
using projects::testing::TempDir;
using projects::testing::write_text;
namespace fsys = std::filesystem;

// Ends every part with a NUL, the last one too, as git does under `-z`. A rename therefore takes
// two parts: its record and then the old path.
std::string z(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    out += p;
    out += '\0';
  }
  return out;
}

TEST(RepoPaths, LocalPathsAndCommitIDs) {
  // Serves both loops below; in the second, `path` holds a commit id.
  struct Case {
    std::string_view path;
    bool want;
  };
  // A ".." is fine as long as the depth never falls below the folder: "src/a/../b.txt" goes 1, 2,
  // 1, 2, whereas "a/../../x" goes 1, 0, -1 and is refused.
  for (const Case& c : {Case{"a.txt", true}, {"src/a/../b.txt", true}, {"a b", true}, {"", false},
                        {"/etc/x", false}, {"../x", false}, {"a/../../x", false}, {"..", false},
                        {":(glob)*", false}, {":x", false}}) {
    EXPECT_EQ(localPath(c.path), c.want) << c.path;
  }
  // An id is 4 to 64 lowercase hex digits: 64 characters pass, 65 fail, and so do 3. The leading
  // "-" must fail because git could take such an argument for an option.
  for (const Case& c : {Case{"abcd", true}, {std::string_view("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), true},
                        {"abc", false}, {"ABCD", false}, {"abcg", false}, {"-abc", false},
                        {std::string_view("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"), false}}) {
    EXPECT_EQ(commitID(c.path), c.want) << c.path;
  }
}

TEST(RepoParse, PorcelainV2) {
  // In the two status letters the first is the index side and the second the working tree, with
  // "." for no change. A record starting with "2" takes the next NUL-ended field as its source, so
  // "old" and "orig" are no records of their own.
  const std::string out = z({"# branch.oid 1111", "# branch.head main", "# branch.upstream origin/main",
                             "# branch.ab +2 -3", "1 M. N... 100644 100644 100644 aa bb with blank.txt",
                             "1 .D N... 100644 100644 000000 aa bb gone", "2 R. N... 100644 100644 100644 aa bb R100 new",
                             "old", "2 RM N... 100644 100644 100644 aa bb R90 moved", "orig",
                             "u UU N... 100644 100644 100644 100644 aa bb cc both", "? fresh dir/x", "! ignored",
                             "2 R. N... 100644 100644 100644 aa bb R100 last"});
  const Status s = parseStatus(out);
  EXPECT_EQ(s.head, "1111");
  EXPECT_EQ(s.branch, "main");
  EXPECT_EQ(s.upstream, "origin/main");
  EXPECT_EQ(s.ahead, 2);
  EXPECT_EQ(s.behind, 3);
  // "last" is absent: its record is the final one and the field with its source never comes, so
  // the cut-off rename is dropped rather than reported without a source.
  EXPECT_EQ(s.staged, (std::vector<Change>{{.path = "with blank.txt", .kind = "M"},
                                           {.path = "new", .from = "old", .kind = "R"},
                                           {.path = "moved", .from = "orig", .kind = "R"}}));
  // "RM" yields an entry on each side, but only the staged one keeps `from`. The unmerged file
  // appears once, here and not among the staged, and the ignored entry nowhere.
  EXPECT_EQ(s.unstaged, (std::vector<Change>{{.path = "gone", .kind = "D"},
                                             {.path = "moved", .kind = "M"},
                                             {.path = "both", .kind = "U"},
                                             {.path = "fresh dir/x", .kind = "A"}}));

  // The words git puts in brackets stand for a missing value and become empty strings; counts that
  // are no numbers leave 0.
  const Status initial = parseStatus(z({"# branch.oid (initial)", "# branch.head (detached)", "# branch.ab x y"}));
  EXPECT_EQ(initial.head, "");
  EXPECT_EQ(initial.branch, "");
  EXPECT_EQ(initial.ahead, 0);
  EXPECT_TRUE(parseStatus("").staged.empty());
}

TEST(RepoParse, NumstatCommitsAndBodies) {
  // An empty path after the second tab marks a rename, whose old and new paths follow as separate
  // fields; the counts go under the new one. "short" has no tabs and is passed over, which leaves
  // the keys a.txt, logo.png and to.
  const auto counts = parseNumstat(z({"3\t1\ta.txt", "-\t-\tlogo.png", "5\t0\t", "from", "to", "short", "1\t1\ta.txt"}));
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts.at("a.txt").added, 1);  // a later entry wins
  EXPECT_TRUE(counts.at("logo.png").binary);
  EXPECT_EQ(counts.at("to").added, 5);
  EXPECT_FALSE(counts.at("to").binary);

  // The literal is split after some separators because "A" and "1" are hex digits and would
  // otherwise be read as part of the \x1f escape. Leading newlines and the blanks around the plan
  // must be trimmed.
  EXPECT_EQ(parseCommit("\n\nabc\x1fsubject\x1f" "Ann\x1f" "1767225600\x1f p1 \x1ft1,t2"),
            (Commit{"abc", "subject", "Ann", 1767225600, "p1", "t1,t2"}));
  // A record that ends early keeps the defaults for the fields it lacks.
  EXPECT_EQ(parseCommit("abc\x1fonly"), (Commit{"abc", "only", "", 0, "", ""}));
  EXPECT_EQ(withoutAppTrailers("\nBody line\n\nMorvalix-Plan: p1\nMorvalix-Task: t1\n"), "Body line");

  // Cut inside a three-byte character, with a stray byte earlier.
  const std::string cut = cutUTF8("a\xff" "b\xe2\x82\xac\xe2\x82\xac", 7);
  // Seven bytes reach just past the first byte of the second character. That lone byte and the
  // stray 0xff are both dropped, so 5 bytes remain.
  EXPECT_EQ(cut, "ab\xe2\x82\xac");
  EXPECT_TRUE(text::valid_utf8(cut));
}

// A repository with an identity, one commit of a.txt and a bare "origin".
class RepoViews : public ::testing::Test {
 protected:
  // The identity is for CommitStaged, which commits through the code under test; commits made by
  // the helper carry the helper's own identity.
  void SetUp() override {
    git(tmp.path(), {"init", "-q", "work"});
    git(work, {"config", "user.name", "Ann"});
    git(work, {"config", "user.email", "ann@example.com"});
  }
  // Later expectations count on exactly these two lines, such as the 2 added lines of the root
  // commit.
  void first_commit() {
    write_text(work / "a.txt", "one\ntwo\n");
    git(work, {"add", "a.txt"});
    git(work, {"commit", "-q", "-m", "first"});
  }
  // Adds the remote but no upstream, so that the first Push has to set it.
  void add_origin() {
    git(tmp.path(), {"init", "-q", "--bare", "origin.git"});
    git(work, {"remote", "add", "origin", (tmp.path() / "origin.git").string()});
  }
  // Fatal assertions need a function returning void, so a failure is only recorded here and an
  // empty Status lets the test go on.
  Status status() {
    auto s = ReadStatus({}, dir());
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : Status{};
  }
  std::string dir() const { return work.string(); }

  // Must stay declared before `work`, whose initialiser calls `tmp.path()`; members are
  // initialised in order of declaration.
  TempDir tmp;
  fsys::path work = tmp.path() / "work";
};

TEST_F(RepoViews, StatusOfRenamesUntrackedFilesAndCleanTrees) {
  Status initial = status();
  EXPECT_EQ(initial.head, "");
  EXPECT_EQ(initial.branch, "main");
  first_commit();
  Status clean = status();
  EXPECT_EQ(clean.head.size(), 40u);
  EXPECT_TRUE(clean.staged.empty());
  EXPECT_TRUE(clean.unstaged.empty());
  json::Writer w;
  write_json(w, clean);
  // Empty lists must be written as [], not left out or null.
  EXPECT_NE(w.str().find("\"staged\":[],\"unstaged\":[]"), std::string::npos) << w.str();

  // The move goes into the index at once, while the write after it touches the working tree alone.
  // So b.txt shows up twice: a staged rename without line changes and an unstaged edit with one
  // added line.
  git(work, {"mv", "a.txt", "b.txt"});
  write_text(work / "b.txt", "one\ntwo\nthree\n");
  // The last line has no newline and still counts, hence 3 added lines below.
  write_text(work / "new.txt", "x\ny\nz");
  // The explicit length keeps the NUL in the string; without it the text would end after "a".
  write_text(work / "bin.dat", std::string("a\0b", 3));
  write_text(work / "big.txt", std::string(300 * 1024, 'x') + "\n");
  Status s = status();
  EXPECT_EQ(s.staged, (std::vector<Change>{{.path = "b.txt", .from = "a.txt", .kind = "R"}}));
  ASSERT_EQ(s.unstaged.size(), 4u);
  EXPECT_EQ(s.unstaged[0], (Change{.path = "b.txt", .kind = "M", .added = 1}));
  EXPECT_EQ(s.unstaged[1], (Change{.path = "big.txt", .kind = "A"}));  // over 256 KiB: not counted
  EXPECT_EQ(s.unstaged[2], (Change{.path = "bin.dat", .kind = "A", .binary = true}));
  EXPECT_EQ(s.unstaged[3], (Change{.path = "new.txt", .kind = "A", .added = 3}));
}

TEST_F(RepoViews, UntrackedFilesAreCountedOnlyInSmallTrees) {
  first_commit();
  // Exactly kMaxCountedEntries files, the largest number that still gets line counts. They are
  // expected one by one, not as a single entry for the folder.
  for (int i = 0; i < 200; ++i) write_text(work / "many" / ("f" + std::to_string(i)), "1\n2\n");
  Status at200 = status();
  ASSERT_EQ(at200.unstaged.size(), 200u);
  EXPECT_TRUE(std::ranges::all_of(at200.unstaged, [](const Change& c) { return c.added == 2; }));
  write_text(work / "many" / "extra", "1\n");
  Status at201 = status();
  ASSERT_EQ(at201.unstaged.size(), 201u);
  // The limit is all or nothing: one file more and even the files counted a moment ago report 0.
  EXPECT_TRUE(std::ranges::all_of(at201.unstaged, [](const Change& c) { return c.added == 0; }));
}

TEST_F(RepoViews, DiffsOfTheTreeTheIndexAndACommit) {
  first_commit();
  // The last two have a good path, so it is the commit id that must be refused: one in capitals,
  // one too short.
  for (const DiffQuery& q : {DiffQuery{}, DiffQuery{"/etc/x"}, DiffQuery{"../x"}, DiffQuery{":(glob)*"},
                             DiffQuery{"a.txt", false, "ABCD"}, DiffQuery{"a.txt", false, "abc"}}) {
    auto p = Diff({}, dir(), q);
    ASSERT_FALSE(p) << q.path;
    EXPECT_TRUE(p.error().is(ErrPath)) << q.path;
  }
  write_text(work / "f", "1\n2\n3\n");
  auto added = Diff({}, dir(), {"f"});
  ASSERT_TRUE(added) << added.error().message();
  // Being untracked, the file has no entry git could compare with, so its patch is expected
  // against /dev/null, without a "new file mode" line.
  EXPECT_EQ(added->text, "--- /dev/null\n+++ b/f\n@@ -0,0 +1,3 @@\n+1\n+2\n+3\n");
  write_text(work / "bin", std::string("x\0y", 3));
  EXPECT_EQ(Diff({}, dir(), {"bin"})->text, "Binary files /dev/null and b/bin differ\n");
  git(work, {"add", "f"});
  auto staged = Diff({}, dir(), {"f", true});
  ASSERT_TRUE(staged);
  // Once the file is in the index its patch carries git's extended header, which the untracked
  // form above lacks.
  EXPECT_NE(staged->text.find("new file mode"), std::string::npos) << staged->text;
  // An unchanged file is a success with an empty patch, not an error.
  EXPECT_EQ(Diff({}, dir(), {"f"})->text, "");  // nothing left in the tree

  write_text(work / "a.txt", "one\nchanged\n");
  auto tree = Diff({}, dir(), {"a.txt"});
  EXPECT_NE(tree->text.find("+changed\n"), std::string::npos);
  const std::string head = status().head;
  auto shown = Diff({}, dir(), {"a.txt", true, head});  // the commit wins over staged
  ASSERT_TRUE(shown) << shown.error().message();
  // Only the commit adds "two"; the tree's edit removes that line and the index holds no change to
  // a.txt, so finding it proves which diff was shown.
  EXPECT_NE(shown->text.find("+two\n"), std::string::npos) << shown->text;

  // 2 MiB of three-byte characters: cut to 1 MiB, whole characters only.
  std::string big;
  while (big.size() < (2u << 20)) big += "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\n";
  write_text(work / "a.txt", big);
  auto cut = Diff({}, dir(), {"a.txt"});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  EXPECT_LE(cut->text.size(), kMaxPatch);
  // A cut inside a three-byte character loses at most two bytes, so the text must come this close
  // to the limit.
  EXPECT_GT(cut->text.size(), kMaxPatch - 4);
  EXPECT_TRUE(text::valid_utf8(cut->text));
}

TEST_F(RepoViews, LogAndDetailWithTheSystemsTrailers) {
  // No commits yet is a success with an empty page, unlike the folder at the end of this test that
  // is no repository and gives an error.
  auto empty = Log({}, dir(), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  first_commit();
  // Drops the line "two", which gives the 1 deleted line expected of a.txt below.
  write_text(work / "a.txt", "one\n");
  write_text(work / "c.txt", "c\n");
  git(work, {"add", "."});
  git(work, {"commit", "-q", "-m", "Second\n\nWhy it changed.\n\nMorvalix-Plan: p1\nMorvalix-Task: t1\nMorvalix-Task: t2"});
  // A negative skip counts as 0, so both commits come back.
  auto log = Log({}, dir(), -5);
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].subject, "Second");
  EXPECT_EQ((*log)[0].plan, "p1");
  // Repeated task trailers are joined with a comma in the order of the message.
  EXPECT_EQ((*log)[0].task, "t1,t2");
  EXPECT_EQ((*log)[0].author, "Test");  // the set-up helper's identity
  EXPECT_EQ((*log)[0].time, 1767225600);
  EXPECT_EQ((*log)[1].plan, "");
  EXPECT_EQ(Log({}, dir(), 1)->size(), 1u);

  auto d = Detail({}, dir(), (*log)[0].sha);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->commit, (*log)[0]);
  // The body leaves out the subject as well as the trailers and the blank lines around them.
  EXPECT_EQ(d->body, "Why it changed.");
  EXPECT_EQ(d->files, (std::vector<Change>{{.path = "a.txt", .kind = "M", .deleted = 1},
                                           {.path = "c.txt", .kind = "A", .added = 1}}));
  // An abbreviated id is enough. The first commit has no parent, and its files must still be
  // listed, as added.
  auto root = Detail({}, dir(), (*log)[1].sha.substr(0, 8));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->files, (std::vector<Change>{{.path = "a.txt", .kind = "A", .added = 2}}));
  EXPECT_TRUE(Detail({}, dir(), "XYZ").error().is(ErrPath));
  // Well-formed, so it passes the id check and fails only when git finds no such commit.
  EXPECT_FALSE(Detail({}, dir(), "abcdef12").has_value());

  TempDir plain;
  EXPECT_FALSE(Log({}, plain.str(), 0));
}

TEST_F(RepoViews, StageUnstageCommitPushPull) {
  write_text(work / "a.txt", "a\n");
  write_text(work / "b.txt", "b\n");
  // Neither paths nor `all` is refused instead of being taken as everything.
  EXPECT_TRUE(Stage({}, dir(), {}, false).error().is(ErrPath));
  // One bad path fails the whole call, although a.txt is fine.
  EXPECT_TRUE(Stage({}, dir(), {"a.txt", ":(glob)*"}, false).error().is(ErrPath));
  // With `all` the list is not looked at: no file named "ignored" exists, yet the call succeeds.
  ASSERT_TRUE(Stage({}, dir(), {"ignored"}, true));
  EXPECT_EQ(status().staged.size(), 2u);
  // Before the first commit: out of the index without a HEAD to restore from.
  auto un = Unstage({}, dir(), {"b.txt"}, false);
  ASSERT_TRUE(un) << un.error().message();
  EXPECT_EQ(status().staged, (std::vector<Change>{{.path = "a.txt", .kind = "A", .added = 1}}));

  EXPECT_TRUE(CommitStaged({}, dir(), " \n\t").error().is(ErrEmptyMessage));
  ASSERT_TRUE(CommitStaged({}, dir(), "  first  "));
  // Passed on untrimmed: git's own clean-up keeps the leading blanks.
  EXPECT_EQ(git(work, {"log", "-1", "--format=%B"}), "  first\n\n");
  ASSERT_TRUE(Stage({}, dir(), {"b.txt"}, false));
  // Now there is a HEAD, so this covers the other way of unstaging than the call before the first
  // commit.
  ASSERT_TRUE(Unstage({}, dir(), {}, true));
  EXPECT_TRUE(status().staged.empty());

  add_origin();
  // No upstream is set yet, so HEAD must go to origin and origin/main become the upstream, which
  // the status below confirms.
  auto pushed = Push({}, dir());
  ASSERT_TRUE(pushed) << pushed.error().message();
  Status up = status();
  EXPECT_EQ(up.upstream, "origin/main");
  EXPECT_EQ(up.ahead, 0);

  // Another clone moves origin on: pull fast-forwards; a local commit
  // then makes the next push a rejected one.
  git(tmp.path(), {"clone", "-q", (tmp.path() / "origin.git").string(), "other"});
  write_text(tmp.path() / "other" / "o.txt", "o\n");
  git(tmp.path() / "other", {"add", "o.txt"});
  git(tmp.path() / "other", {"commit", "-q", "-m", "other"});
  git(tmp.path() / "other", {"push", "-q"});
  ASSERT_TRUE(Pull({}, dir()));
  EXPECT_TRUE(fsys::exists(work / "o.txt"));
  write_text(tmp.path() / "other" / "o.txt", "o2\n");
  git(tmp.path() / "other", {"commit", "-q", "-a", "-m", "again"});
  git(tmp.path() / "other", {"push", "-q"});
  ASSERT_TRUE(Stage({}, dir(), {"b.txt"}, false));
  ASSERT_TRUE(CommitStaged({}, dir(), "mine"));
  auto rejected = Push({}, dir());
  ASSERT_FALSE(rejected);
  // The error names the git command that failed, so a caller can show it as it is.
  EXPECT_NE(rejected.error().message().find("git push:"), std::string::npos) << rejected.error().message();
  EXPECT_FALSE(Pull({}, dir()));  // diverged: no fast-forward
}

TEST_F(RepoViews, FilesFromGitOrAWalk) {
  first_commit();
  write_text(work / ".gitignore", "out/\n");
  write_text(work / "out" / "x", "");
  write_text(work / "new.txt", "");
  // Not one sorted list: the untracked files come first, then the tracked ones. out/x is ignored
  // and stays out.
  EXPECT_EQ(Files({}, dir()).paths, (std::vector<std::string>{".gitignore", "new.txt", "a.txt"}));

  TempDir plain;
  const fsys::path p = plain.path();
  write_text(p / "a" / "b.txt", "");
  // The walk must skip .git and node_modules at any depth, not just at the top.
  write_text(p / "a" / ".git" / "config", "");
  write_text(p / "node_modules" / "m" / "i.js", "");
  write_text(p / "x" / "node_modules" / "y", "");
  write_text(p / "c.txt", "");
  // Links are listed by name but not entered; otherwise the walk would leave the folder.
  fsys::create_directory_symlink("/etc", p / "etc");
  ASSERT_EQ(::mkfifo((p / "pipe").c_str(), 0600), 0);
  write_text(p / "locked" / "hidden", "");
  ::chmod((p / "locked").c_str(), 0);
  FileList walked;
  // A process that may override file permissions, such as root, could read the locked folder
  // anyway, so the walk runs without that right. The folder is passed over and the rest still
  // listed.
  ASSERT_TRUE(projects::testing::run_without_dac_override([&] { walked = Files({}, plain.str()); }));
  EXPECT_EQ(walked.paths, (std::vector<std::string>{"a/b.txt", "c.txt", "etc", "pipe"}));
  EXPECT_FALSE(walked.truncated);

  std::stop_source stopped;
  // Requested before the call, so the walk must end before it adds a path.
  stopped.request_stop();
  EXPECT_TRUE(Files(stopped.get_token(), plain.str()).paths.empty());
  EXPECT_TRUE(Files({}, (p / "missing").string()).paths.empty());
}

TEST_F(RepoViews, OpenAndReadStayInsideAndReadBoundedText) {
  const fsys::path outside = tmp.path() / "secret";
  write_text(outside, "secret\n");
  // é is valid UTF-8 and stays, while the two invalid bytes after it are expected back as a single
  // U+FFFD. Read replaces such bytes; cutUTF8 drops them.
  write_text(work / "in" / "t.txt", "caf\xc3\xa9 \xff\xfe ok\n");
  // One link leaves by an absolute target and the next by a relative one; `rel` stays inside and
  // must be followed.
  fsys::create_symlink(outside, work / "abs");
  fsys::create_symlink("../secret", work / "up");
  fsys::create_symlink("in/t.txt", work / "rel");
  // Opening a pipe for reading normally waits for a writer. None ever comes here, so Read has to
  // refuse it without waiting.
  ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0600), 0);
  for (const char* bad : {"in", "abs", "up", "fifo", "missing", "", "/etc/passwd", "../secret", ":x"}) {
    auto r = Read(dir(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrPath)) << bad << ": " << r.error().message();
  }
  auto rel = Read(dir(), "rel");
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->text, "caf\xc3\xa9 \xef\xbf\xbd ok\n");
  // The path is the one asked for, not the link's target in/t.txt.
  EXPECT_EQ(rel->path, "rel");

  write_text(work / "big.txt", std::string(2u << 20, 'b'));
  auto big = Read(dir(), "big.txt");
  ASSERT_TRUE(big);
  // The size is that of the whole file, 2 MiB, even though the text stops at 1 MiB.
  EXPECT_EQ(big->size, 2 << 20);
  EXPECT_EQ(big->text.size(), kMaxFileRead);
  EXPECT_TRUE(big->truncated);
  write_text(work / "nul.bin", "abc" + std::string(1, '\0') + "def");
  auto bin = Read(dir(), "nul.bin");
  EXPECT_TRUE(bin->binary);
  EXPECT_EQ(bin->text, "");

  auto gone = Open((tmp.path() / "nowhere").string(), "a");
  ASSERT_FALSE(gone);
  // A missing project folder must stay distinguishable from a bad path within it.
  EXPECT_FALSE(gone.error().is(ErrPath));
}

// The repository views over a checkout whose configuration names a program
// for every key git starts one from: none of them runs.
TEST(RepoHostile, NoOperationRunsWhatTheRepositoryNames) {
  TempDir tmp;
  projects::testing::HostileRepo repo(tmp.path(), tmp.path() / "work");
  const std::string dir = repo.work.string();
  git(tmp.path(), {"init", "-q", "--bare", "origin.git"});
  git(repo.work, {"remote", "add", "origin", (tmp.path() / "origin.git").string()});
  // Git starts these two for the remote's side of a push and of a fetch, so Push and Pull below
  // would run them if the configuration were obeyed.
  git(repo.work, {"config", "remote.origin.receivepack", repo.marker("l:origin.receivepack")});
  git(repo.work, {"config", "remote.origin.uploadpack", repo.marker("l:origin.uploadpack")});
  git(repo.work, {"config", "user.name", "Ann"});
  git(repo.work, {"config", "user.email", "ann@example.com"});
  write_text(repo.work / "a.txt", "one\nmine\n");
  write_text(repo.work / "n.txt", "new\n");
  // Emptied after the set-up, so that only what the operations below start can be found in it.
  write_text(repo.log, "");
  const char* saved = std::getenv("HOME");
  // Copied because the setenv below may invalidate the pointer from getenv.
  const std::string old_home = saved ? saved : "";
  ::setenv("HOME", repo.home.c_str(), 1);

  auto s = ReadStatus({}, dir);
  ASSERT_TRUE(s) << s.error().message();
  // Guards against an empty pass: the status must really have looked at the changed files.
  EXPECT_FALSE(s->unstaged.empty());
  ASSERT_TRUE(Diff({}, dir, {"a.txt"}));
  ASSERT_TRUE(Diff({}, dir, {"n.txt"}));
  (void)Files({}, dir);
  auto log = Log({}, dir, 0);
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_TRUE(Detail({}, dir, log->front().sha));
  ASSERT_TRUE(Stage({}, dir, {"a.txt", "n.txt"}, false));
  ASSERT_TRUE(Diff({}, dir, {"a.txt", true}));
  ASSERT_TRUE(Unstage({}, dir, {"n.txt"}, false));
  auto committed = CommitStaged({}, dir, "mine");
  ASSERT_TRUE(committed) << committed.error().message();
  // Push comes before Pull because it sets the upstream that Pull needs; origin is still empty
  // until then.
  auto pushed = Push({}, dir);
  EXPECT_TRUE(pushed) << pushed.error().message();
  auto pulled = Pull({}, dir);
  EXPECT_TRUE(pulled) << pulled.error().message();
  ::setenv("HOME", old_home.c_str(), 1);
  EXPECT_EQ(repo.ran(), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvalix::repo
