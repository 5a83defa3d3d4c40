/*
 * Tests tree removal, listing and branch deletion on repositories made in a temporary folder. The
 * fixture sets up a repository and an empty project folder, and each test adds the worktrees,
 * branches, links or stray folders it needs. Results are checked in the returned values and also
 * on disk or in git's own listings, so a call that reports success without doing the work is
 * caught. The record parser is tested on literal bytes and needs no repository.
 */
#include <gtest/gtest.h>

#include "server/internal/work/gitops/gitops.h"
#include "server/internal/work/gitops/test_support.h"

namespace morvalix::work::gitops {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

// The repository lies beside the "trees" root, not under it, so its own path counts as outside the
// worktrees folder.
class GitopsRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = tmp.path() / "repo";
    make_repo(repo);
    root = (tmp.path() / "trees").string();
    proj = tmp.path() / "trees" / "proj";
    stdfs::create_directories(proj);
  }
  // "branch --list" prints nothing for a name without a match, so empty output means the branch is
  // gone.
  bool branch_exists(const std::string& b) { return !trimmed(git(repo, {"branch", "--list", b})).empty(); }
  std::string listed() { return git(repo, {"worktree", "list", "--porcelain"}); }

  TempDir tmp;
  stdfs::path repo;
  std::string root;
  stdfs::path proj;
};

TEST_F(GitopsRemoval, OwnedTree) {
  stdfs::create_directories(proj / "plain");
  stdfs::create_directories(proj / "plain" / "deeper");
  stdfs::create_directories(proj / ".hidden");
  stdfs::create_directories(proj / "checkout" / ".git");
  // This folder's parent is the root itself, so it is one level too high to be a tree.
  stdfs::create_directories(tmp.path() / "trees" / "direct");
  write_text(proj / "file", "x");
  stdfs::create_directory_symlink(proj / "plain", proj / "link");
  stdfs::create_directories(tmp.path() / "other");
  // Here the project folder is the link and the tree inside it is real, which shows that SafePath
  // looks at the ancestors and not just at the last element.
  stdfs::create_directory_symlink(tmp.path() / "other", tmp.path() / "trees" / "linked");
  stdfs::create_directories(tmp.path() / "other" / "t");
  add_tree(repo, proj / "tree", "agent/x-p1");
  struct Case {
    std::string project, dir;
    std::string want;  // empty: owned
  };
  const std::string p = proj.string();
  // The first three rows show that the path is cleaned before it is compared. The ".." row has a
  // good tree path and fails on the project name alone. The last row folds back to the project
  // folder itself, whose parent is the root and not the project.
  for (const Case& c : std::vector<Case>{
           {"proj", p + "/tree", ""},
           {"proj", p + "/tree/", ""},
           {"proj", p + "//plain", ""},
           {"proj", p + "/plain/deeper", "unsafe_worktree_path"},
           {"proj", root + "/direct", "unsafe_worktree_path"},
           {"proj", p + "/.hidden", "unsafe_worktree_path"},
           {"proj", p + "/file", "unsafe_worktree_path"},
           {"proj", p + "/checkout", "main_checkout_path"},
           {"proj", p + "/link", "symlink_worktree_path"},
           {"linked", root + "/linked/t", "symlink_worktree_path"},
           {"..", p + "/tree", "unsafe_worktree_path"},
           {"proj", p + "/../proj/tree/../../proj", "unsafe_worktree_path"},
       }) {
    auto got = OwnedTree(Tree{root, c.project, c.dir});
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.dir << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.dir;
      EXPECT_EQ(got.error().message(), c.want) << c.dir;
    }
  }
  // The error code has to survive, because RemoveTree reads ENOENT as "already removed".
  auto missing = OwnedTree(Tree{root, "proj", p + "/gone"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST_F(GitopsRemoval, RemoveTreeThroughGit) {
  auto w = add_tree(repo, proj / "p1", "agent/x-p1");
  // The extra slashes must be gone before the path is checked and handed to git.
  auto r = RemoveTree(Context(), repo.string(), Tree{root, "proj", w.worktree + "//"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(stdfs::exists(w.worktree));
  // The registration has to go along with the folder.
  EXPECT_EQ(listed().find(w.worktree), std::string::npos);
}

TEST_F(GitopsRemoval, RemoveTreeGitRefusesFolderIsDeletedAndPruned) {
  // A tree whose registration git lost, and a folder git never knew.
  auto w = add_tree(repo, proj / "p1", "agent/x-p1");
  // Without its ".git" file the tree is refused by "worktree remove", which forces the fallback
  // that deletes the folder.
  stdfs::remove(stdfs::path(w.worktree) / ".git");
  stdfs::create_directories(proj / "stray" / "sub");
  for (const auto& dir : {w.worktree, (proj / "stray").string()}) {
    auto r = RemoveTree(Context(), repo.string(), Tree{root, "proj", dir});
    ASSERT_TRUE(r) << dir << ": " << r.error().message();
    EXPECT_FALSE(stdfs::exists(dir));
  }
  // Only the prune after the deletion can drop this entry, since git's own removal failed.
  EXPECT_EQ(listed().find(w.worktree), std::string::npos);
}

TEST_F(GitopsRemoval, RemoveTreeOfMissingPathRunsNoGit) {
  // A repository path git would fail in: any git call would be an error.
  auto r = RemoveTree(Context(), (tmp.path() / "no-repo").string(), Tree{root, "proj", (proj / "gone").string()});
  // A failed "worktree remove" would be swallowed, but the prune after it would report the bad
  // repository. Success therefore shows that the call returned before either.
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(GitopsRemoval, RemoveTreeRefusalNamesThePath) {
  stdfs::create_directories(proj / "checkout" / ".git");
  auto r = RemoveTree(Context(), repo.string(), Tree{root, "proj", (proj / "checkout").string() + "/"});
  ASSERT_FALSE(r);
  // The message carries the cleaned path, without the slash passed in, and wrapping keeps the code
  // at the end.
  EXPECT_EQ(r.error().message(), "remove worktree " + (proj / "checkout").string() + ": main_checkout_path");
  EXPECT_TRUE(r.error().is(ErrMainCheckoutPath));
  EXPECT_TRUE(stdfs::exists(proj / "checkout" / ".git"));
}

// Each extra tree breaks one condition of PlanLanes: T2 has a lane's path but another plan's
// branch, T3 has no branch, and p1-ab has a lane's branch but no dash after the plan's path. Only
// T1 meets both conditions.
TEST_F(GitopsRemoval, ListingPlanLanesAndPrefixTrees) {
  auto plan = add_tree(repo, proj / "p1-a", "agent/fix-p1-a");
  add_tree(repo, proj / "p1-a-T1-x", "agent/fix-p1-a--t1-x");
  add_tree(repo, proj / "p1-a-T2-y", "agent/other-p2--t2-y");
  git(repo, {"worktree", "add", "-q", "--detach", (proj / "p1-a-T3-z").string()});
  add_tree(repo, proj / "p1-ab", "agent/fix-p1-a--t4");

  auto lanes = PlanLanes(Context(), repo.string(), plan);
  ASSERT_TRUE(lanes) << lanes.error().message();
  ASSERT_EQ(lanes->size(), 1u);
  EXPECT_EQ((*lanes)[0].worktree, (proj / "p1-a-T1-x").string());
  EXPECT_EQ((*lanes)[0].branch, "agent/fix-p1-a--t1-x");

  auto trees = PrefixTrees(Context(), repo.string(), (proj / "p1-a").string());
  ASSERT_TRUE(trees) << trees.error().message();
  // PrefixTrees looks at paths alone, so T2 and the detached T3 are in, and so is the plan's own
  // tree. Only p1-ab stays out.
  EXPECT_EQ(*trees, (std::vector<std::string>{(proj / "p1-a").string(), (proj / "p1-a-T1-x").string(),
                                              (proj / "p1-a-T2-y").string(), (proj / "p1-a-T3-z").string()}));
  // A listing that fails must come back as an error, not as a plan without lanes.
  EXPECT_FALSE(PlanLanes(Context(), (tmp.path() / "no-repo").string(), plan));
}

TEST(GitopsListing, MergeLane) {
  using namespace std::string_literals;
  // The s suffix keeps the NULs inside the literal; a plain C string would end after the first
  // field.
  auto w = mergeLane("worktree /t/a\0HEAD 0123\0branch refs/heads/agent/x--t1\0"s);
  EXPECT_EQ(w.worktree, "/t/a");
  EXPECT_EQ(w.branch, "agent/x--t1");
  auto d = mergeLane("worktree /t/b\0HEAD 0123\0detached\0"s);
  EXPECT_EQ(d.worktree, "/t/b");
  EXPECT_EQ(d.branch, "");
}

TEST_F(GitopsRemoval, CleanupPlanMergeRemovesMergedTreesAndKeepsUnmergedBranches) {
  auto plan = add_tree(repo, proj / "p1-a", "agent/fix-p1-a");
  auto lane = add_tree(repo, proj / "p1-a-T1-x", "agent/fix-p1-a--t1-x");
  write_text(stdfs::path(lane.worktree) / "lane.txt", "lane\n");
  git(lane.worktree, {"add", "lane.txt"});
  git(lane.worktree, {"commit", "-q", "-m", "lane"});
  // The lane reaches the plan branch here, and MergeCheckout below brings the plan into the
  // checkout. That makes both branches merged in the eyes of "branch -d".
  git(plan.worktree, {"merge", "-q", "--no-ff", "-m", "lane in", lane.branch});
  // A second lane with work nobody merged.
  auto open = add_tree(repo, proj / "p1-a-T2-y", "agent/fix-p1-a--t2-y");
  // An empty commit is enough to give the branch a tip that the checkout's HEAD does not reach.
  git(open.worktree, {"commit", "-q", "--allow-empty", "-m", "unmerged"});
  auto merged = MergeCheckout(Context(), repo.string(), plan.branch, "Merge plan");
  ASSERT_TRUE(merged) << merged.error().message();

  auto warnings = CleanupPlanMerge(Context(), repo.string(), root, plan);
  // The single warning is the refused branch of the open lane. Its tree is removed all the same,
  // while its commit stays reachable through the branch.
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_TRUE(warnings[0].starts_with("git branch: exit status 1")) << warnings[0];
  for (const auto& w : {plan, lane, open}) EXPECT_FALSE(stdfs::exists(w.worktree)) << w.worktree;
  EXPECT_FALSE(branch_exists(plan.branch));
  EXPECT_FALSE(branch_exists(lane.branch));
  EXPECT_TRUE(branch_exists(open.branch));
  EXPECT_EQ(trimmed(git(repo, {"show", "HEAD:lane.txt"})), "lane");
}

TEST_F(GitopsRemoval, CleanupMergeWarnsAndGoesOn) {
  store::PlanWork outside;
  // The repository's parent is not a project folder under the root, so OwnedTree refuses it before
  // git or a deletion can touch it. The second warning shows that the branch step still runs after
  // that refusal.
  outside.worktree = repo.string();
  outside.branch = "no-such-branch";
  auto warnings = CleanupMerge(Context(), repo.string(), root, outside);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("remove worktree " + repo.string() + ": unsafe_worktree_path")) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("git branch:")) << warnings[1];
  EXPECT_TRUE(stdfs::exists(repo / "README.md"));
}

TEST_F(GitopsRemoval, AgentBranchesAndDeletePlanBranches) {
  // "agent/fix-p10" begins with the plan's name but is no lane of it, as "--" does not follow.
  for (std::string b : {"agent/fix-p1", "agent/fix-p1--t1", "agent/fix-p10", "agent/fix-p1--t2", "feature"}) {
    git(repo, {"branch", b});
  }
  auto all = AgentBranches(Context(), repo.string());
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, (std::vector<std::string>{"agent/fix-p1", "agent/fix-p1--t1", "agent/fix-p1--t2", "agent/fix-p10"}));

  // Even a branch named in the list stays when the plan branch is outside agent/.
  auto none = DeletePlanBranches(Context(), repo.string(), "feature", {"feature"});
  EXPECT_TRUE(none.deleted.empty());
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(branch_exists("feature"));

  // A branch that no longer exists fails alone; the others still go.
  auto got = DeletePlanBranches(Context(), repo.string(), "agent/fix-p1",
                                {"agent/fix-p1--gone", "agent/fix-p1", "agent/fix-p1--t1", "agent/fix-p10", "agent/fix-p1--t2"});
  // Deleted names keep the order of the input, and "agent/fix-p10" is passed over without an
  // error.
  EXPECT_EQ(got.deleted, (std::vector<std::string>{"agent/fix-p1", "agent/fix-p1--t1", "agent/fix-p1--t2"}));
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err->message().find("agent/fix-p1--gone"), std::string::npos) << got.err->message();
  auto left = AgentBranches(Context(), repo.string());
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector<std::string>{"agent/fix-p10"}));

  // With no agent branches git prints nothing, which must give an empty list and not a failure.
  make_repo(tmp.path() / "fresh");
  auto empty = AgentBranches(Context(), (tmp.path() / "fresh").string());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace morvalix::work::gitops
