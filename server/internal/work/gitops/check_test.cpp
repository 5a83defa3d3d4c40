/*
 * Tests the scope rules at two levels: the pure matching functions on tables and generated input,
 * then Check, Changes and Commit on real git repositories in a temporary directory. The matcher is
 * also compared with a slow recursive reference whose answers are easy to verify by reading. For
 * the repository tests, the fixture builds one repository with a base commit, and lane adds a
 * separate tree to it, so cases do not see each other's edits. Results are read back through git
 * where possible, rather than taken only from the returned values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "server/internal/work/gitops/gitops.h"
#include "server/internal/work/gitops/test_support.h"

namespace morvalix::work::gitops {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

TEST(GitopsScope, Allowed) {
  struct Case {
    std::vector<std::string> scope;
    std::string path;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {{"src"}, "src/a/b.go", true},
           {{"src"}, "srcx/a.go", false},
           {{"src"}, "src", true},
           {{"src/a.go"}, "src/a.go", true},
           {{"src/a.go"}, "src/a.go.bak", false},
           {{"src/**/*.ts"}, "src/x.ts", true},
           {{"src/**/*.ts"}, "src/a/b/x.ts", true},
           {{"src/**/*.ts"}, "src/a/x.js", false},
           {{"src/**"}, "src/a/b", true},
           {{"**/*_test.go"}, "x_test.go", true},
           {{"src/*.go"}, "src/a/b.go", false},
           {{"src/?.go"}, "src/a.go", true},
           {{"src/?.go"}, "src/ab.go", false},
           {{"src/[ab].go"}, "src/b.go", true},
           {{"src/[^ab].go"}, "src/b.go", false},
           {{"src/[^ab].go"}, "src/c.go", true},
           {{"src/[a-c]x"}, "src/bx", true},
           {{"src/\\*.go"}, "src/*.go", true},
           {{"src/\\*.go"}, "src/a.go", false},
           {{"src/[.go"}, "src/[.go", false},
           {{"src/[]a].go"}, "src/a.go", false},
           {{"."}, "anything/at/all", true},
           {{"docs", "src"}, "src/a", true},
           {{}, "src/a", false},
           {{"src/*a*b"}, "src/xaab", true},
           {{"src/*a*b"}, "src/xaba", false},
           {{"src/a*"}, "src/a", true},
           {{"*é*.py"}, "xéy.py", true},
           {{"[é]*"}, "éa", true},
           {{"**/**/x"}, "x", true},
           {{"a/**/b/**/c"}, "a/q/b/r/s/c", true},
           {{"a/**/b/**/c"}, "a/q/r/s/c", false},
           {{"*_*_*_*_*.py"}, std::string(250, '_') + ".py", true},
           {{"*_*_*_*_*.py"}, std::string(250, '_') + ".pyc", false},
           {{"*a*a*a*a*a*b"}, std::string(80, 'a'), false},
           {{"*a*a*a*a*a*b"}, std::string(80, 'a') + "b", true},
           {{"**/**/**/**/**/z"}, "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/y", false},
       }) {
    EXPECT_EQ(Allowed(c.scope, c.path), c.want) << ::testing::PrintToString(c.scope) << " " << c.path;
  }
}

// The former matcher tried every split of every star and of every "**"; the
// linear one must give the same answers. Kept here as the reference.
bool reference_element(std::string_view p, std::string_view s) {
  // Works on bytes and knows only literals, "?" and "*", with no classes or escapes. The generated
  // patterns must keep to that subset for the comparison to mean anything.
  if (p.empty()) return s.empty();
  if (p[0] == '*') {
    // The bound is inclusive so that the star can also take the whole rest; k = 0 lets it take
    // nothing.
    for (std::size_t k = 0; k <= s.size(); ++k) {
      if (reference_element(p.substr(1), s.substr(k))) return true;
    }
    return false;
  }
  if (s.empty()) return false;
  if (p[0] == '?' || p[0] == s[0]) return reference_element(p.substr(1), s.substr(1));
  return false;
}

bool reference_path(std::vector<std::string_view> pat, std::vector<std::string_view> path) {
  if (pat.empty()) return path.empty();
  if (pat.front() == "**") {
    // Either "**" is dropped, or it takes one path element and stays in front. The vectors are
    // copied at each step, which is affordable for the three elements used here.
    if (reference_path({pat.begin() + 1, pat.end()}, path)) return true;
    return !path.empty() && reference_path(pat, {path.begin() + 1, path.end()});
  }
  if (path.empty() || !reference_element(pat.front(), path.front())) return false;
  return reference_path({pat.begin() + 1, pat.end()}, {path.begin() + 1, path.end()});
}

// A separate copy of the splitting rule, since the one under test has internal linkage in its own
// file. It must keep empty elements in the same way.
std::vector<std::string_view> elements(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0;;) {
    std::size_t j = s.find('/', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

TEST(GitopsScope, MatchesLikeTheBacktrackingForm) {
  // Small alphabets make many near misses; patterns and paths of up to three
  // elements over "a", "b", "*", "?" and "**".
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    // Takes the high bits, because the low bits of a generator with a power-of-two modulus repeat
    // after short periods.
    return (seed >> 16) % n;
  };
  auto word = [&](std::string_view alphabet, std::size_t max) {
    std::string w;
    for (std::size_t n = next(static_cast<std::uint32_t>(max)) + 1; n > 0; --n) w += alphabet[next(alphabet.size())];
    return w;
  };
  int compared = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string pattern, path;
    for (std::size_t e = next(3) + 1; e > 0; --e) {
      if (!pattern.empty()) pattern += '/';
      // About one element in five is "**" outright. word may also produce it by chance, which is
      // harmless because both matchers test for the same whole element.
      pattern += next(5) == 0 ? std::string("**") : word("ab*?", 6);
    }
    for (std::size_t e = next(3) + 1; e > 0; --e) {
      if (!path.empty()) path += '/';
      path += word("ab", 7);
    }
    // A pattern without glob characters also admits paths below it; the
    // reference knows only the glob rule.
    if (pattern.find_first_of("*?") == std::string::npos) continue;
    ++compared;
    EXPECT_EQ(Allowed({pattern}, path), reference_path(elements(pattern), elements(path))) << pattern << " " << path;
  }
  // Keeps the test from passing on too little: if the skip above dropped a quarter of the 4000
  // rounds or more, this would fail.
  EXPECT_GT(compared, 3000);
}

TEST(GitopsScope, RootLockAndTaskScope) {
  // The lock file is expected at the root even when the manifest is nested, and the manifest's
  // file name must match in full, so "webpackage.json" brings in nothing.
  EXPECT_TRUE(RootLock({"web/package.json"}, "package-lock.json"));
  EXPECT_TRUE(RootLock({"Cargo.toml"}, "Cargo.lock"));
  EXPECT_FALSE(RootLock({"web/package.json"}, "web/package-lock.json"));
  EXPECT_FALSE(RootLock({"webpackage.json"}, "package-lock.json"));
  EXPECT_FALSE(RootLock({"src"}, "go.sum"));

  contract::Task task;
  task.write_scope = {"src", "web/package.json", "go.mod"};
  // The task's three entries come first, then five lock files for package.json and one for go.mod,
  // nine in all.
  EXPECT_EQ(TaskScope(task, nullptr),
            (std::vector<std::string>{"src", "web/package.json", "go.mod", "pnpm-lock.yaml", "package-lock.json",
                                      "yarn.lock", "bun.lock", "bun.lockb", "go.sum"}));
  store::Worker narrow;
  narrow.write_scope = std::vector<std::string>{"src", "*.lock"};
  // "*.lock" admits yarn.lock and bun.lock only; "bun.lockb" and "go.sum" do not end that way. The
  // entries web/package.json and go.mod stay although this worker's scope does not cover them.
  EXPECT_EQ(TaskScope(task, &narrow),
            (std::vector<std::string>{"src", "web/package.json", "go.mod", "yarn.lock", "bun.lock"}));
  store::Worker open;
  open.write_scope = std::vector<std::string>{};
  // A present but empty list counts as no limit, so all nine entries remain, as with no worker at
  // all.
  EXPECT_EQ(TaskScope(task, &open).size(), 9u);
}

// Holds the repository and the base commit against which the tests compare their trees.
class GitopsScopeCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = tmp.path() / "repo";
    make_repo(repo);
    write_text(repo / "src" / "a.go", "package a\n");
    write_text(repo / "pkg" / "x_test.go", "package pkg\n");
    write_text(repo / "web" / "package.json", "{}\n");
    // Committed with the rest, so that each tree made from this commit ignores log files.
    write_text(repo / ".gitignore", "*.log\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "files"});
    // Taken after the commit, so the files written above exist at base; a test file must exist
    // there to be reported as changed or deleted.
    base = trimmed(git(repo, {"rev-parse", "HEAD"}));
    stdfs::create_directories(tmp.path() / "trees" / "proj");
  }

  // The name goes into both the directory and the branch, so it must differ for each call within a
  // test. In the snapshot "dev" has no write scope and is limited by the task alone, while "docs"
  // may write only below docs.
  store::Plan lane(const std::string& name) {
    store::Plan p;
    p.id = "p1";
    p.project_id = "proj";
    p.team_snapshot = R"({"workers":[{"id":"dev","role":"developer"},{"id":"docs","role":"developer","write_scope":["docs"]}],"settings":{}})";
    p.work = add_tree(repo, tmp.path() / "trees" / "proj" / name, "agent/x-p1--" + name);
    return p;
  }

  TempDir tmp;
  stdfs::path repo;
  std::string base;
};

TEST_F(GitopsScopeCheck, Cases) {
  struct Case {
    std::string name;
    std::vector<std::string> scope;
    std::string assignee;
    std::function<void(const stdfs::path&)> change;
    TaskEvidence want;
    std::vector<std::string> tests;
  };
  // A refusal names the offending path in its detail. "new test" expects no changed tests, because
  // tests/new.go does not exist at base and so no earlier test was altered.
  std::vector<Case> cases = {
      {"inside", {"src"}, "dev", [](const stdfs::path& t) { write_text(t / "src" / "a" / "b.go", "x"); }, {"ok", ""}, {}},
      {"beside", {"src"}, "dev", [](const stdfs::path& t) { write_text(t / "srcx" / "a.go", "x"); },
       {"outside_scope", "srcx/a.go"}, {}},
      {"env file", {"."}, "dev", [](const stdfs::path& t) { write_text(t / ".env.local", "K=v"); },
       {"outside_scope", ".env.local"}, {}},
      {"nested env", {"."}, "dev", [](const stdfs::path& t) { write_text(t / "config" / ".env", "K=v"); },
       {"outside_scope", "config/.env"}, {}},
      {"ignored files do not count", {"src"}, "dev", [](const stdfs::path& t) { write_text(t / "debug.log", "x"); },
       {"ok", ""}, {}},
      {"worker scope", {"src"}, "docs", [](const stdfs::path& t) { write_text(t / "src" / "a.go", "changed"); },
       {"outside_scope", "src/a.go"}, {}},
      {"root lock", {"web/package.json"}, "dev",
       [](const stdfs::path& t) {
         write_text(t / "web" / "package.json", "{\"a\":1}\n");
         // Only the root lock rule admits this file; the scope lists just web/package.json.
         write_text(t / "package-lock.json", "{}\n");
       },
       {"ok", ""}, {}},
      {"deleted test", {"."}, "dev", [](const stdfs::path& t) { stdfs::remove(t / "pkg" / "x_test.go"); },
       {"test_deleted", "pkg/x_test.go"}, {}},
      {"changed test", {"."}, "dev", [](const stdfs::path& t) { write_text(t / "pkg" / "x_test.go", "package pkg // more\n"); },
       {"ok", ""}, {"pkg/x_test.go"}},
      {"new test", {"."}, "dev", [](const stdfs::path& t) { write_text(t / "tests" / "new.go", "x"); }, {"ok", ""}, {}},
      {"link", {"."}, "dev", [](const stdfs::path& t) { stdfs::create_symlink("/etc/passwd", t / "lnk"); },
       {"outside_scope", "lnk"}, {}},
      {"staged", {"src"}, "dev",
       [](const stdfs::path& t) {
         write_text(t / "docs" / "n.md", "x");
         // Once staged, the file is no longer untracked, so the diffs have to find it and not the
         // listing of untracked files.
         git(t, {"add", "docs/n.md"});
       },
       {"outside_scope", "docs/n.md"}, {}},
      {"moved file", {"lib"}, "dev", [](const stdfs::path& t) {
         stdfs::create_directories(t / "lib");
         // lib/a.go is in scope and passes. The refusal comes from the old name, which is listed
         // because rename detection is off.
         git(t, {"mv", "src/a.go", "lib/a.go"});
       },
       {"outside_scope", "src/a.go"}, {}},
  };
  int n = 0;
  for (auto& c : cases) {
    auto plan = lane("t" + std::to_string(n++));
    c.change(plan.work->worktree);
    contract::Task task;
    task.id = "T1";
    task.write_scope = c.scope;
    task.assignee = c.assignee;
    auto got = Check(Context(), plan, task, base);
    // Refused cases must succeed here too, since a violation is carried in the evidence and not as
    // an error.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->evidence, c.want) << c.name << ": " << got->evidence.scope << " " << got->evidence.detail;
    EXPECT_EQ(got->changed_tests, c.tests) << c.name;
  }
}

TEST_F(GitopsScopeCheck, ChangesListsEveryKindOfChange) {
  auto plan = lane("changes");
  const stdfs::path t = plan.work->worktree;
  // From here on, one change of each kind: an edit, a deletion, an untracked file, a staged file
  // and an ignored one. All but the last must be listed.
  write_text(t / "src" / "a.go", "edited\n");
  stdfs::remove(t / "README.md");
  write_text(t / "new.txt", "n");
  write_text(t / "staged.txt", "s");
  git(t, {"add", "staged.txt"});
  write_text(t / "skip.log", "ignored");
  auto got = Changes(Context(), *plan.work, base);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::set<std::string>{"README.md", "new.txt", "src/a.go", "staged.txt"}));
  // A base that looks like an option must be refused before any git command gets it.
  EXPECT_FALSE(Changes(Context(), *plan.work, "--output=/tmp/x"));
}

TEST_F(GitopsScopeCheck, TreeIdentityRefusalIsAnError) {
  auto plan = lane("moved");
  // Only the branch changes; commit and files stay the same, so the refusal can come from nothing
  // but the branch the plan recorded.
  git(plan.work->worktree, {"switch", "-q", "-c", "elsewhere"});
  contract::Task task;
  task.write_scope = {"."};
  auto got = Check(Context(), plan, task, base);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "worktree_branch_changed");
}

TEST_F(GitopsScopeCheck, CommitAsAgentWithTrailers) {
  auto plan = lane("commit");
  const stdfs::path t = plan.work->worktree;
  write_text(t / "src" / "b.go", "package a\n");
  contract::Task task;
  task.id = "T1";
  task.title = "Add b";

  struct Case {
    std::string message;
    std::string want;
  };
  // A real message is trimmed and gets the two trailers. An empty or blank one is replaced by the
  // fallback made of task id, title and plan id, with no trailers.
  for (const Case& c : std::vector<Case>{{"  Add the b file\n", "Add the b file\n\nMorvalix-Plan: p1\nMorvalix-Task: T1"},
                                         {"", "T1: Add b [plan p1]"},
                                         {"   ", "T1: Add b [plan p1]"}}) {
    // Each round commits to the same tree, so the second and third have nothing to stage and
    // succeed only because empty commits are allowed.
    auto got = Commit(Context(), plan, task, c.message);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->sha, trimmed(git(t, {"rev-parse", "HEAD"})));
    EXPECT_EQ(got->task_id, "T1");
    EXPECT_EQ(got->message, c.want);
    EXPECT_EQ(trimmed(git(t, {"log", "-1", "--format=%B"})), c.want);
    // Author and committer are compared separately, as git records them separately; the final N is
    // git's mark for a commit without a signature.
    EXPECT_EQ(trimmed(git(t, {"log", "-1", "--format=%an <%ae>|%cn <%ce>|%G?"})),
              "morvalix <agent@morvalix.invalid>|morvalix <agent@morvalix.invalid>|N");
  }
  // The first commit took the new file; the later ones were empty.
  EXPECT_EQ(trimmed(git(t, {"show", "--format=", "--name-only", "HEAD~2"})), "src/b.go");
  // Counts only what was added on top of base: one commit for each of the three messages, with the
  // empty ones included.
  EXPECT_EQ(trimmed(git(t, {"rev-list", "--count", base + "..HEAD"})), "3");
}

}  // namespace
}  // namespace morvalix::work::gitops
