/*
 * Exercises the git layer against real git in throwaway repositories and checks its path rules
 * with tables of inputs. The fixtures build the state: GitopsRunner makes one repository per test,
 * and GitopsTreeIdentity adds a linked tree on an agent branch to it. Tests then call the runner,
 * path or identity functions and compare output, exact error text or files left on disk. The
 * four-argument git and the capitalised Git are under test, while the two-argument git(folder,
 * args) is a setup helper. Some tests change the process environment or start a thread, and must
 * undo that before an assertion can return early.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "server/internal/work/gitops/gitops.h"
#include "server/internal/work/gitops/test_support.h"

namespace morvalix::work::gitops {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace stdfs = std::filesystem;

// Every test gets its own temporary folder and repository, so commits, hooks and detached heads
// made by one test cannot reach another.
class GitopsRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = tmp.path() / "repo";
    make_repo(repo);
  }
  TempDir tmp;
  stdfs::path repo;
};

// Only a single final line feed goes: "abc\n\n" comes back as "abc\n", and the space in "a b \n"
// stays.
TEST_F(GitopsRunner, RemovesOneTrailingLineFeed) {
  struct Case {
    std::string blob;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"abc", "abc"}, {"abc\n", "abc"}, {"abc\n\n", "abc\n"}, {"a b \n", "a b "}}) {
    write_text(repo / "blob", c.blob);
    // Storing the text as a blob lets cat-file print exactly those bytes, with no line feed added
    // by git itself.
    std::string id = trimmed(git(repo, {"hash-object", "-w", "blob"}));
    auto out = Git(Context(), repo.string(), {"cat-file", "blob", id});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want) << "blob " << ::testing::PrintToString(c.blob);
  }
}

TEST_F(GitopsRunner, InheritedGitVariablesStayOutExtraEntriesGetIn) {
  ::setenv("GIT_COMMITTER_NAME", "Inherited", 1);
  ::setenv("GIT_DIR", (tmp.path() / "nowhere").c_str(), 1);
  auto plain = Git(Context(), repo.string(), {"var", "GIT_COMMITTER_IDENT"});
  auto extra = git(Context(), repo.string(), {"GIT_COMMITTER_NAME=Extra"}, {"var", "GIT_COMMITTER_IDENT"});
  ::unsetenv("GIT_COMMITTER_NAME");
  ::unsetenv("GIT_DIR");
  // Assertions wait until both variables are unset, because a failing ASSERT returns at once and
  // would leave them set for later tests in this process.
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->starts_with("User <user@example.com>")) << *plain;
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_TRUE(extra->starts_with("Extra <user@example.com>")) << *extra;
}

// The hook exits with success, so the commit would pass even if it ran; the marker file is the
// only evidence either way.
TEST_F(GitopsRunner, RepositoryHooksNeverRun) {
  const auto marker = tmp.path() / "hook-ran";
  write_text(repo / ".git" / "hooks" / "pre-commit", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  // Git skips a hook that is not executable, so without this the test would pass for the wrong
  // reason.
  stdfs::permissions(repo / ".git" / "hooks" / "pre-commit", stdfs::perms::owner_all);
  auto out = git(Context(), repo.string(), {"GIT_AUTHOR_NAME=a", "GIT_COMMITTER_NAME=a"},
                 {"commit", "--allow-empty", "-m", "x"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(stdfs::exists(marker));
}

TEST_F(GitopsRunner, FailureNamesCommandAndKeepsExitStatusAndOutput) {
  auto out = Git(Context(), repo.string(), {"rev-parse", "--verify", "no-such-ref"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("git rev-parse: exit status 128: fatal:")) << out.error().message();
  EXPECT_TRUE(exited_with(out.error(), 128));
  EXPECT_FALSE(exited_with(out.error(), 1));
  const auto* f = out.error().detail<GitFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->output().find("fatal: Needed a single revision"), std::string::npos);

  // With --quiet a missing branch is answered by status 1 and no message, which callers must be
  // able to tell from a real failure such as 128.
  auto branch = Git(Context(), repo.string(), {"show-ref", "--verify", "--quiet", "refs/heads/none"});
  ASSERT_FALSE(branch);
  EXPECT_TRUE(exited_with(branch.error(), 1));
}

TEST_F(GitopsRunner, RefusesEmptyArgumentsAndFolder) {
  EXPECT_FALSE(Git(Context(), repo.string(), {}));
  EXPECT_FALSE(Git(Context(), "", {"status"}));
}

TEST_F(GitopsRunner, HangingCommandIsKilledAtTheDeadline) {
  // The editor of a commit without message keeps git waiting.
  auto ctx = Context().with_timeout(300ms);
  auto started = std::chrono::steady_clock::now();
  // Git hands the editor string to a shell and appends the message file's name. The closing ":"
  // takes that argument, so sleep sees only 20.
  auto out = git(ctx, repo.string(), {"GIT_EDITOR=sleep 20; :"}, {"commit", "--allow-empty"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(ErrDeadlineExceeded)) << out.error().message();
  EXPECT_FALSE(exited_with(out.error(), 1));
  // Five seconds lies between the 300 ms deadline and the 20 s sleep, so this fails if the runner
  // waits for the editor to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(GitopsRunner, CancelledContextStopsCommand) {
  auto [ctx, cancel] = Context().with_cancel();
  // The command blocks this thread, so the cancellation has to come from another one.
  std::thread later([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto started = std::chrono::steady_clock::now();
  auto out = git(ctx, repo.string(), {"GIT_EDITOR=sleep 20; :"}, {"commit", "--allow-empty"});
  // Join before any ASSERT: returning with a joinable std::thread would terminate the whole test
  // program.
  later.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(ErrCanceled)) << out.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(GitopsPaths, Component) {
  struct Case {
    std::string in;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"p1", true}, {"p1-T2", true}, {".hidden", true}, {"", false}, {".", false},
                                         {"..", false}, {"/abs", false}, {"a/b", false}, {"a\\b", false}}) {
    EXPECT_EQ(component(c.in), c.want) << c.in;
  }
}

TEST(GitopsPaths, CleanPath) {
  struct Case {
    std::string in, want;
  };
  // In "/a/./b/../c" the "." drops out and ".." cancels "b", giving "/a/c". At the root ".." has
  // nowhere to go and vanishes, but a relative path keeps the one it cannot resolve: "a/../../b"
  // becomes "../b".
  for (const Case& c : std::vector<Case>{{"", "."}, {"/", "/"}, {"/a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
                                         {"/../a", "/a"}, {"a/../../b", "../b"}, {"./a/", "a"}}) {
    EXPECT_EQ(clean_path(c.in), c.want) << c.in;
  }
}

TEST(GitopsPaths, NulPaths) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one. The last row
  // shows that a final item without its NUL still counts.
  for (const Case& c : std::vector<Case>{{""s, {}},
                                         {"a\0"s, {"a"}},
                                         {"a\0\0b\0"s, {"a", "b"}},
                                         {"\0\0"s, {}},
                                         {"dir/x y\0z"s, {"dir/x y", "z"}}}) {
    EXPECT_EQ(nulPaths(c.in), c.want);
  }
}

TEST(GitopsPaths, SafePath) {
  TempDir tmp;
  const stdfs::path root = tmp.path() / "trees";
  stdfs::create_directories(root / "proj" / "tree");
  stdfs::create_directories(tmp.path() / "elsewhere");
  stdfs::create_directory_symlink(tmp.path() / "elsewhere", root / "proj" / "link");
  stdfs::create_directory_symlink(root, tmp.path() / "trees-link");
  struct Case {
    std::string root, target;
    std::optional<std::string> want;  // the refusal's text
  };
  const std::string r = root.string();
  // The row with r + "x/proj" shares the root's leading characters but is a sibling folder, so
  // containment must be judged by whole elements. Missing entries are accepted. As the check
  // climbs to the file system's root, the accepted rows also need a temporary folder whose own
  // path holds no link.
  for (const Case& c : std::vector<Case>{
           {r, r, std::nullopt},
           {r, r + "/proj/tree", std::nullopt},
           {r, r + "/proj/missing/deeper", std::nullopt},
           {r + "/", r + "//proj/./tree/", std::nullopt},
           {r, r + "/proj/../../x", "unsafe_worktree_path"},
           {r, tmp.str(), "unsafe_worktree_path"},
           {r, r + "x/proj", "unsafe_worktree_path"},
           {r, "proj/tree", "unsafe_worktree_path"},
           {r, r + "/proj/link", "symlink_worktree_path"},
           {r, r + "/proj/link/inner", "symlink_worktree_path"},
           // A link above the worktrees folder counts too.
           {tmp.str() + "/trees-link", tmp.str() + "/trees-link/proj/tree", "symlink_worktree_path"},
       }) {
    auto got = SafePath(c.root, c.target);
    if (!c.want) {
      EXPECT_TRUE(got) << c.target << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.target;
      EXPECT_EQ(got.error().message(), *c.want) << c.target;
    }
  }
}

TEST(GitopsPaths, WorkPathRefusesAndCreatesNothing) {
  TempDir tmp;
  const std::string root = (tmp.path() / "trees").string();
  struct Case {
    std::string root, project, name;
  };
  for (const Case& c : std::vector<Case>{{root, ".", "t"},
                                         {root, "..", "t"},
                                         {root, "p", "a/b"},
                                         {root, "p", ""},
                                         {"trees", "p", "t"},
                                         {root, "p/q", "t"}}) {
    auto got = workPath(c.root, c.project, c.name);
    ASSERT_FALSE(got) << c.project << " " << c.name;
    EXPECT_EQ(got.error().message(), "unsafe_worktree_path");
  }
  // No refused call may leave a folder behind, so the checks must come before the project folder
  // is created.
  EXPECT_FALSE(stdfs::exists(root));

  auto ok = workPath(root, "proj", "p1-a");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, root + "/proj/p1-a");
  EXPECT_TRUE(stdfs::is_directory(root + "/proj"));
  // Only the project folder is made; the tree's own path must still be free.
  EXPECT_FALSE(stdfs::exists(*ok));
  // The mask drops bits outside 0777, such as an inherited set-group-ID bit, before comparing with
  // 0700.
  EXPECT_EQ(stdfs::status(root + "/proj").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
}

class GitopsTreeIdentity : public GitopsRunner {
 protected:
  void SetUp() override {
    // The base fixture goes first, since add_tree needs its repository.
    GitopsRunner::SetUp();
    stdfs::create_directories(tmp.path() / "trees" / "proj");
    work = add_tree(repo, tmp.path() / "trees" / "proj" / "p1-a", "agent/fix-p1-a");
  }
  store::PlanWork work;
};

TEST_F(GitopsTreeIdentity, RunsInTheTreeOnItsBranch) {
  auto out = WorkGit(Context(), work, {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "agent/fix-p1-a");
  auto top = WorkGit(Context(), work, {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, work.worktree);
}

TEST_F(GitopsTreeIdentity, FailureNamesTheGitDirOption) {
  auto out = WorkGit(Context(), work, {"rev-parse", "--verify", "nothing-here"});
  ASSERT_FALSE(out);
  // WorkGit puts --git-dir ahead of the subcommand, so the first argument, which the error text
  // quotes, is that option and not "rev-parse".
  EXPECT_TRUE(out.error().message().starts_with("git --git-dir=" + work.git_dir + ": exit status 128"))
      << out.error().message();
}

TEST_F(GitopsTreeIdentity, RefusesChangedTrees) {
  struct Case {
    std::string name;
    std::function<void(store::PlanWork&)> change;
    std::string want;
  };
  std::vector<Case> cases = {
      {"git file points elsewhere",
       [&](store::PlanWork& w) { write_text(stdfs::path(w.worktree) / ".git", "gitdir: " + (repo / ".git").string() + "\n"); },
       "worktree_metadata_changed"},
      {"record names another git dir", [&](store::PlanWork& w) { w.git_dir = (repo / ".git").string(); },
       "worktree_metadata_changed"},
      {"switched branch", [&](store::PlanWork& w) { git(w.worktree, {"switch", "-q", "-c", "other"}); },
       "worktree_branch_changed"},
      {"detached", [&](store::PlanWork& w) { git(w.worktree, {"switch", "-q", "--detach"}); }, "worktree_branch_changed"},
      {"through a link",
       [&](store::PlanWork& w) {
         // The tree, its ".git" and its branch stay correct here; only the route to them changes,
         // and that alone must be refused.
         stdfs::create_directory_symlink(tmp.path() / "trees", tmp.path() / "trees-link");
         w.worktree = (tmp.path() / "trees-link" / "proj" / "p1-a").string();
       },
       "symlink_worktree_path"},
      {"relative tree", [&](store::PlanWork& w) { w.worktree = "trees/proj/p1-a"; }, "unsafe_worktree_path"},
  };
  int n = 0;
  for (auto& c : cases) {
    // Each case spoils its tree, so each gets a new one, t0 on agent/t0, then t1 on agent/t1. Git
    // would also refuse to check out one branch in two trees.
    auto w = add_tree(repo, tmp.path() / "trees" / "proj" / ("t" + std::to_string(n)), "agent/t" + std::to_string(n));
    ++n;
    c.change(w);
    auto out = WorkGit(Context(), w, {"status"});
    ASSERT_FALSE(out) << c.name;
    // The bare text, without the "git ..." prefix of a failed command, shows that the identity
    // check refused.
    EXPECT_EQ(out.error().message(), c.want) << c.name;
  }
}

TEST_F(GitopsTreeIdentity, RepoKeyIsSharedByTreeAndCheckout) {
  auto tree_key = RepoKey(Context(), work);
  ASSERT_TRUE(tree_key) << tree_key.error().message();
  auto checkout_key = SourceRepoKey(Context(), repo.string());
  ASSERT_TRUE(checkout_key) << checkout_key.error().message();
  EXPECT_EQ(*tree_key, *checkout_key);
  // A linked tree has a git folder of its own inside the repository's, so the key must be the
  // common folder, with links resolved.
  EXPECT_EQ(*tree_key, stdfs::canonical(repo / ".git").string());
}

TEST_F(GitopsRunner, SourceBranchOnBranchAndDetached) {
  auto b = sourceBranch(Context(), repo.string());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, "main");
  git(repo, {"switch", "-q", "--detach"});
  auto d = sourceBranch(Context(), repo.string());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, "");
  // The temporary folder is the repository's parent and no repository itself, so this must be an
  // error, distinct from the empty name of a detached HEAD.
  EXPECT_FALSE(sourceBranch(Context(), tmp.str()));
}

}  // namespace
}  // namespace morvalix::work::gitops
