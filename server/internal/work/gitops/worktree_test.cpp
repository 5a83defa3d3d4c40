/*
 * Runs the naming, first-commit and worktree functions of the git layer against real repositories
 * in temporary folders, and checks both the returned records and what git and the disk show
 * afterwards. The name and Prepare tests build their own input, while the GitopsTrees tests share
 * a fixture whose repository mixes tracked, ignored and untracked dependency folders. Lane tests
 * first call Create and store its record in plan.work, because CreateLane starts from there. The
 * cleanup tests check what must survive as well as what must go.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/log/log.h"
#include "server/internal/work/gitops/gitops.h"
#include "server/internal/work/gitops/test_support.h"

namespace morvalix::work::gitops {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

// The project id is fixed, which is why expected tree paths lie under root + "/proj". Base commit
// and work record stay unset, and tests that need them fill them in.
store::Plan plan_with(std::string id, std::string summary_json) {
  store::Plan p;
  p.id = std::move(id);
  p.project_id = "proj";
  p.plan = std::move(summary_json);
  return p;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as empty, so
// comparing with non-empty text also proves that the file is there.
std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// git branch --list succeeds even when nothing matches, so the output decides and not the exit
// status.
bool branch_exists(const stdfs::path& repo, const std::string& branch) {
  return !trimmed(git(repo, {"branch", "--list", branch})).empty();
}

TEST(GitopsNames, PlanBranchAndLocation) {
  TempDir tmp;
  const std::string root = (tmp.path() / "trees").string();
  struct Case {
    std::string summary_json;
    std::string want_branch;
  };
  // The Cyrillic summary is not empty but yields no slug, hence the bare dash in "agent/-p1". The
  // 40-letter one is cut at its 24th letter, x. "twenty-three-letters-ab-cd" is cut right after
  // the dash at byte 24, and the joining dash makes it two. Empty or unreadable summaries fall
  // back to the plan id, which then appears twice.
  for (const Case& c : std::vector<Case>{
           {R"({"summary":"Fix the Login Button!"})", "agent/fix-the-login-button-p1"},
           {R"({"summary":"Привет мир"})", "agent/-p1"},
           {R"({"summary":"abcdefghijklmnopqrstuvwxyzabcdefghijklmn"})", "agent/abcdefghijklmnopqrstuvwx-p1"},
           {R"({"summary":"Twenty three letters ab cd"})", "agent/twenty-three-letters-ab--p1"},
           {R"({"summary":""})", "agent/p1-p1"},
           {"not json", "agent/p1-p1"},
           {"", "agent/p1-p1"},
       }) {
    auto loc = PlanLocation(root, plan_with("p1", c.summary_json));
    ASSERT_TRUE(loc) << loc.error().message();
    EXPECT_EQ(loc->branch, c.want_branch) << c.summary_json;
    EXPECT_EQ(loc->worktree, root + "/proj/p1");
  }
  // Nothing in the test made this folder: asking for a location already creates the project
  // folder, though not the tree.
  EXPECT_TRUE(stdfs::is_directory(root + "/proj"));
}

// Works on names alone, so the plan record is written by hand and no repository is needed.
TEST(GitopsNames, LaneLocation) {
  TempDir tmp;
  const std::string root = (tmp.path() / "trees").string();
  auto plan = plan_with("p1", R"({"summary":"Fix the Login Button!"})");
  plan.work = store::PlanWork{};
  plan.work->worktree = root + "/proj/p1";
  plan.work->branch = "agent/fix-the-login-button-p1";
  auto lane = LaneLocation(root, plan, "T2");
  ASSERT_TRUE(lane) << lane.error().message();
  EXPECT_EQ(lane->branch, "agent/fix-the-login-button-p1--t2");
  EXPECT_EQ(lane->worktree, root + "/proj/p1-T2");

  // Joined to "p1-" two of these, ".." and the empty id, would pass as ordinary names, so they
  // must be refused on their own.
  for (std::string bad : {"a/b", "..", ""}) {
    auto refused = LaneLocation(root, plan, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "unsafe_worktree_path");
  }
  // The tree name and task id are fine here; the refusal has to come from the project id on the
  // way to the path.
  plan.project_id = "..";
  EXPECT_FALSE(LaneLocation(root, plan, "T2"));
}

TEST(GitopsPrepare, FolderWithoutGitGetsRepositoryIgnoreFileAuthorAndCommit) {
  TempDir tmp;
  const auto folder = tmp.path() / "project";
  write_text(folder / "main.go", "package main\n");
  // A message of blanks counts as none, so the default subject is expected in the log below.
  auto r = Prepare(Context(), folder.string(), "  ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->created);
  EXPECT_EQ(read_text(folder / ".gitignore"), kDefaultGitignore);
  // Pins the length of the default text, so a change to it has to be made here as well.
  EXPECT_EQ(kDefaultGitignore.size(), 77u);
  EXPECT_EQ(trimmed(git(folder, {"rev-parse", "HEAD"})), r->head);
  EXPECT_EQ(trimmed(git(folder, {"log", "--format=%s|%an", "-1"})), "morvalix: başlangıç|morvalix");
  EXPECT_EQ(trimmed(git(folder, {"rev-list", "--count", "HEAD"})), "1");
  EXPECT_EQ(trimmed(git(folder, {"ls-files"})), ".gitignore\nmain.go");
  EXPECT_EQ(trimmed(git(folder, {"config", "--local", "user.name"})), "morvalix");

  // Once it has a commit nothing changes.
  write_text(folder / "new.txt", "x");
  auto again = Prepare(Context(), folder.string(), "second");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->created);
  // A folder that already has a commit is answered with its current HEAD, before anything is
  // staged or written.
  EXPECT_EQ(again->head, r->head);
  EXPECT_EQ(trimmed(git(folder, {"rev-list", "--count", "HEAD"})), "1");
}

TEST(GitopsPrepare, RepositoryWithoutCommitKeepsIgnoreFileAndOwnAuthor) {
  TempDir tmp;
  const auto folder = tmp.path() / "project";
  stdfs::create_directories(folder);
  git(folder, {"init", "-q"});
  // Only the name is set locally. Prepare fills in the missing email and must leave the name
  // alone, which the author in the log shows.
  git(folder, {"config", "user.name", "Own Name"});
  // Everything is ignored, the ignore file too: the commit is empty.
  write_text(folder / ".gitignore", "*\n");
  write_text(folder / "x.txt", "x");
  auto r = Prepare(Context(), folder.string(), "  Start here \n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->created);
  EXPECT_EQ(read_text(folder / ".gitignore"), "*\n");
  EXPECT_EQ(trimmed(git(folder, {"log", "--format=%s|%an", "-1"})), "Start here|Own Name");
  // With every file ignored the index stays empty, so the commit exists only because Prepare
  // allows an empty one.
  EXPECT_EQ(trimmed(git(folder, {"ls-tree", "-r", "--name-only", "HEAD"})), "");
}

TEST(GitopsPrepare, SecretFilesStayOutOfTheFirstCommit) {
  TempDir tmp;
  const auto folder = tmp.path() / "project";
  // The project's own ignore file keeps the default one from being written and names none of the
  // secrets, so only the unstaging step can hold them back.
  write_text(folder / ".gitignore", "dist/\n");
  for (const char* f : {".env", "config/.env.local", "id_rsa", ".env.example", "src/app.js", "certs/site.pem"}) {
    write_text(folder / f, "x\n");
  }
  std::vector<std::string> logged;
  log::set_sink([&](std::string_view line) { logged.emplace_back(line); });
  auto r = Prepare(Context(), folder.string(), "");
  // The sink refers to the local vector, so it is taken out before the first ASSERT, which could
  // leave the test early.
  log::set_sink(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(trimmed(git(folder, {"ls-tree", "-r", "--name-only", "HEAD"})), ".env.example\n.gitignore\nsrc/app.js");
  EXPECT_EQ(trimmed(git(folder, {"status", "--porcelain", "-uall"})),
            "?? .env\n?? certs/site.pem\n?? config/.env.local\n?? id_rsa");
  const auto left_out = std::ranges::find_if(logged, [](const std::string& l) { return l.find("prepare left out") != std::string::npos; });
  ASSERT_NE(left_out, logged.end());
  // The paths are joined in the order git lists the index, which is sorted by bytes.
  EXPECT_NE(left_out->find(".env,certs/site.pem,config/.env.local,id_rsa"), std::string::npos) << *left_out;
}

TEST(GitopsPrepare, SecretFileNames) {
  struct Case {
    std::string path;
    bool secret;
  };
  // Names are compared whole and suffixes include their dot: id_rsa.pub is not id_rsa, and
  // "monkey" ends in "key" but not in ".key". A file called just ".pem" still counts, and leading
  // folders make no difference.
  for (const Case& c : std::vector<Case>{{".env", true},
                                         {"a/.env.production", true},
                                         {".env.sample", false},
                                         {".envrc", true},
                                         {"home/.netrc", true},
                                         {".npmrc", true},
                                         {".pypirc", true},
                                         {".git-credentials", true},
                                         {"keys/id_ed25519", true},
                                         {"id_ecdsa", true},
                                         {"id_dsa", true},
                                         {"id_rsa.pub", false},
                                         {"tls/server.key", true},
                                         {"cert.p12", true},
                                         {"cert.pfx", true},
                                         {"ca.pem", true},
                                         {".pem", true},
                                         {"keyboard.js", false},
                                         {"monkey", false},
                                         {"docs/env.md", false}}) {
    EXPECT_EQ(secretFile(c.path), c.secret) << c.path;
  }
}

TEST(GitopsPrepare, UnreadableGitEntryIsNotReplaced) {
  TempDir tmp;
  const auto folder = tmp.path() / "project";
  // A .git file like those in linked worktrees, but pointing nowhere: git fails on it although the
  // entry exists, and Prepare must then stop instead of running init.
  write_text(folder / ".git", "gitdir: /nowhere\n");
  auto r = Prepare(Context(), folder.string(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(folder / ".git"), "gitdir: /nowhere\n");
  // Shows that the refusal comes before the first write to the folder.
  EXPECT_FALSE(stdfs::exists(folder / ".gitignore"));
}

// A repository with three package places: the top and web have ignored node_modules, while vendor
// has one that is partly tracked. The commit holding this layout is the plan's base, and no tree
// exists until a test calls Create.
class GitopsTrees : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = tmp.path() / "repo";
    root = (tmp.path() / "trees").string();
    make_repo(repo);
    // The trailing slashes make these patterns match folders only, which is the case clone_ignored
    // creates its probe folder for.
    write_text(repo / ".gitignore", "node_modules/\ntarget/\n");
    write_text(repo / "web" / "package.json", "{}\n");
    write_text(repo / "vendor" / "package.json", "{}\n");
    write_text(repo / "vendor" / "node_modules" / "kept.js", "tracked\n");
    // -f is needed because kept.js lies in an ignored folder.
    git(repo, {"add", "-f", ".gitignore", "web/package.json", "vendor/package.json", "vendor/node_modules/kept.js"});
    write_text(repo / "vendor" / "node_modules" / "extra.js", "untracked\n");
    git(repo, {"commit", "-q", "-m", "layout"});
    // Written after the commit and ignored, so these files can reach a new tree only by being
    // cloned.
    write_text(repo / "node_modules" / "dep" / "index.js", "module.exports = 1;\n");
    write_text(repo / "web" / "node_modules" / "w.js", "w\n");
    plan = plan_with("p1-a1", R"({"summary":"Fix the Login Button!"})");
    plan.base_commit = trimmed(git(repo, {"rev-parse", "HEAD"}));
  }
  TempDir tmp;
  stdfs::path repo;
  std::string root;
  store::Plan plan;
};

TEST_F(GitopsTrees, CreateMakesPlanTreeWithRecord) {
  // Makes the checkout dirty. The flag must be set, yet the new tree must show the committed
  // "hello".
  write_text(repo / "README.md", "changed by the user\n");
  auto w = Create(Context(), root, repo.string(), plan);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->worktree, root + "/proj/p1-a1");
  EXPECT_EQ(w->branch, "agent/fix-the-login-button-p1-a1");
  EXPECT_EQ(w->status, "working");
  EXPECT_EQ(w->base_branch, "main");
  EXPECT_TRUE(w->dirty_checkout);
  EXPECT_TRUE(w->commits.empty());
  EXPECT_EQ(w->git_dir, trimmed(git(w->worktree, {"rev-parse", "--absolute-git-dir"})));
  // The key is the source's own .git, not the tree's git_dir. The expected path is made canonical
  // because the temporary folder may be reached through a link.
  EXPECT_EQ(w->repo_key, stdfs::canonical(repo / ".git").string());
  EXPECT_EQ(trimmed(git(w->worktree, {"rev-parse", "HEAD"})), *plan.base_commit);
  EXPECT_EQ(read_text(stdfs::path(w->worktree) / "README.md"), "hello\n");
  // Ignored dependencies came along; tracked ones were checked out, not copied.
  EXPECT_EQ(read_text(stdfs::path(w->worktree) / "node_modules" / "dep" / "index.js"), "module.exports = 1;\n");
  // web is found through its tracked package.json. In vendor the checkout of kept.js already made
  // node_modules, so that folder is passed over and extra.js stays behind.
  EXPECT_TRUE(stdfs::exists(stdfs::path(w->worktree) / "web" / "node_modules" / "w.js"));
  EXPECT_TRUE(stdfs::exists(stdfs::path(w->worktree) / "vendor" / "node_modules" / "kept.js"));
  EXPECT_FALSE(stdfs::exists(stdfs::path(w->worktree) / "vendor" / "node_modules" / "extra.js"));

  // The same attempt again: the branch exists, so git refuses.
  EXPECT_FALSE(Create(Context(), root, repo.string(), plan));
}

// Two ways to the same error: a repository without a base commit in the plan, and a base commit
// with a folder that is no repository.
TEST_F(GitopsTrees, CreateNeedsRepositoryAndBaseCommit) {
  store::Plan no_base = plan;
  no_base.base_commit.reset();
  auto r = Create(Context(), root, repo.string(), no_base);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotGit));
  stdfs::create_directories(tmp.path() / "plain");
  auto p = Create(Context(), root, (tmp.path() / "plain").string(), plan);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(ErrNotGit));
  EXPECT_EQ(p.error().message(), "not_git_repo");
}

TEST_F(GitopsTrees, CreateLaneStartsFromPlanTreeHeadAndClonesDependencies) {
  auto w = Create(Context(), root, repo.string(), plan);
  ASSERT_TRUE(w) << w.error().message();
  plan.work = *w;
  // Moves the plan tree one commit past plan.base_commit, so the checks on base and plan.txt can
  // tell its HEAD from the plan's base.
  write_text(stdfs::path(w->worktree) / "plan.txt", "plan work\n");
  git(w->worktree, {"add", "plan.txt"});
  git(w->worktree, {"commit", "-q", "-m", "plan work"});
  const std::string head = trimmed(git(w->worktree, {"rev-parse", "HEAD"}));

  auto lane = CreateLane(Context(), root, plan, "T2-b7");
  ASSERT_TRUE(lane) << lane.error().message();
  EXPECT_EQ(lane->base, head);
  EXPECT_EQ(lane->work.worktree, root + "/proj/p1-a1-T2-b7");
  EXPECT_EQ(lane->work.branch, "agent/fix-the-login-button-p1-a1--t2-b7");
  EXPECT_EQ(lane->work.git_dir, trimmed(git(lane->work.worktree, {"rev-parse", "--absolute-git-dir"})));
  // The missing target folders and the checked-out vendor/node_modules are passed over and do not
  // spoil the result; the two cloned folders make it true.
  EXPECT_TRUE(lane->work.setup_ok);
  const stdfs::path lt = lane->work.worktree;
  EXPECT_EQ(read_text(lt / "plan.txt"), "plan work\n");
  EXPECT_TRUE(stdfs::exists(lt / "node_modules" / "dep" / "index.js"));
  EXPECT_TRUE(stdfs::exists(lt / "web" / "node_modules" / "w.js"));
  // The source has no target, so not even an empty probe folder may be left here.
  EXPECT_FALSE(stdfs::exists(lt / "target"));
  auto inside = WorkGit(Context(), lane->work, {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(*inside, lane->work.branch);
}

TEST_F(GitopsTrees, LaneWithoutDependenciesIsNotSetUp) {
  // Removed before Create, so the plan tree, which is the lane's clone source, has none either.
  // Nothing fails in this test; setup_ok is false because nothing was copied.
  stdfs::remove_all(repo / "node_modules");
  stdfs::remove_all(repo / "web" / "node_modules");
  auto w = Create(Context(), root, repo.string(), plan);
  ASSERT_TRUE(w) << w.error().message();
  plan.work = *w;
  auto lane = CreateLane(Context(), root, plan, "T1");
  ASSERT_TRUE(lane) << lane.error().message();
  EXPECT_FALSE(lane->work.setup_ok);
}

TEST_F(GitopsTrees, RelocateLaneMovesTreeAndRenamesBranch) {
  auto w = Create(Context(), root, repo.string(), plan);
  ASSERT_TRUE(w) << w.error().message();
  plan.work = *w;
  auto lane = CreateLane(Context(), root, plan, "T2-x");
  ASSERT_TRUE(lane) << lane.error().message();

  store::Plan moving;
  // RelocateLane builds the folder name from this id, so it has to equal the name of the plan's
  // tree for the lane to stay beside it.
  moving.id = "p1-a1";
  moving.project_id = "proj";
  moving.work = lane->work;
  auto moved = RelocateLane(Context(), root, moving, "T3-y");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->worktree, root + "/proj/p1-a1-T3-y");
  EXPECT_EQ(moved->branch, "agent/fix-the-login-button-p1-a1--t3-y");
  // git worktree move leaves the tree's administrative folder where it is, so the recorded git_dir
  // stays valid.
  EXPECT_EQ(moved->git_dir, lane->work.git_dir);
  EXPECT_FALSE(stdfs::exists(lane->work.worktree));
  auto head = WorkGit(Context(), *moved, {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(*head, moved->branch);
  EXPECT_FALSE(branch_exists(repo, lane->work.branch));
}

// The second call finds nothing to remove: git no longer lists the tree, the folder is missing,
// and show-ref exits with 1 for the branch. Each of these counts as done, so cleanup can be
// repeated.
TEST_F(GitopsTrees, CleanupCreatingRemovesTreeAndBranch) {
  auto w = Create(Context(), root, repo.string(), plan);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(branch_exists(repo, w->branch));
  auto r = CleanupCreating(Context(), repo.string(), root, *w);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(stdfs::exists(w->worktree));
  EXPECT_FALSE(branch_exists(repo, w->branch));
  // Nothing left to do is no error.
  EXPECT_TRUE(CleanupCreating(Context(), repo.string(), root, *w));
}

TEST_F(GitopsTrees, CleanupCreatingDeletesAFolderGitDoesNotKnow) {
  auto loc = PlanLocation(root, plan);
  ASSERT_TRUE(loc);
  // Looks like a creation that stopped halfway: a folder in the right place, with neither a git
  // registration nor the branch named in the record.
  write_text(stdfs::path(loc->worktree) / "half.txt", "x");
  auto r = CleanupCreating(Context(), repo.string(), root, *loc);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(stdfs::exists(loc->worktree));
}

TEST_F(GitopsTrees, CleanupCreatingRefusesPathsOtherThanATreesPlace) {
  auto w = Create(Context(), root, repo.string(), plan);
  ASSERT_TRUE(w) << w.error().message();
  struct Case {
    std::string worktree;
    std::string want;
  };
  // Outside the worktrees folder, the worktrees folder itself, one level too high, one level too
  // deep, and empty. Only <root>/<project>/<tree> is accepted, even though the fourth path lies
  // inside a real tree.
  for (const Case& c : std::vector<Case>{{repo.string(), "unsafe_worktree_path"},
                                         {root, "unsafe_worktree_path"},
                                         {root + "/proj", "unsafe_worktree_path"},
                                         {w->worktree + "/web", "unsafe_worktree_path"},
                                         {"", "unsafe_worktree_path"}}) {
    store::PlanWork bad;
    bad.worktree = c.worktree;
    bad.branch = "main";
    auto r = CleanupCreating(Context(), repo.string(), root, bad);
    ASSERT_FALSE(r) << c.worktree;
    EXPECT_EQ(r.error().message(), c.want) << c.worktree;
  }
  // The refusals must also come before any deletion: the source, the real tree and the branch
  // named in the bad records are all still there.
  EXPECT_TRUE(stdfs::exists(repo / "README.md"));
  EXPECT_TRUE(stdfs::exists(stdfs::path(w->worktree) / "README.md"));
  EXPECT_TRUE(branch_exists(repo, "main"));
}

TEST_F(GitopsTrees, CleanupCreatingNeverDeletesACheckout) {
  // A repository of its own where a tree would be: git refuses to remove
  // it as a worktree, and it is not deleted by hand either.
  auto loc = PlanLocation(root, plan);
  ASSERT_TRUE(loc);
  make_repo(loc->worktree);
  auto r = CleanupCreating(Context(), repo.string(), root, *loc);
  ASSERT_FALSE(r);
  // The error joins git's refusal with the ownership check's, and is() finds the second one inside
  // it.
  EXPECT_TRUE(r.error().is(ErrMainCheckoutPath)) << r.error().message();
  EXPECT_TRUE(stdfs::exists(stdfs::path(loc->worktree) / "README.md"));
}

}  // namespace
}  // namespace morvalix::work::gitops
