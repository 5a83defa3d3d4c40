/*
 * Runs the merge check, the merge into the checkout and the recovery after a crash on real
 * repositories in temporary folders, and judges them by what git reports afterwards. Each test
 * starts from a Scene, changes the checkout, calls CheckMerge, MergeCheckout or RecoverMerge, and
 * compares HEAD, the index, leftovers in the git folder or the error text. The recovery tests kill
 * no server: crash_state builds the lock, folder and record by hand, so it has to stay in step
 * with what MergeIndex::prepare writes and read_record expects.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/internal/work/gitops/gitops.h"
#include "server/internal/work/gitops/test_support.h"

namespace morvalix::work::gitops {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

// A checkout on main and a plan tree whose branch changes a.txt, adds the
// generated gen/out.js (ignored on main) and the folder newdir.
struct Scene {
  // The name becomes the repository's folder, which lets a test choose a path that is awkward to
  // quote.
  explicit Scene(const std::string& name = "repo") {
    repo = tmp.path() / name;
    make_repo(repo);
    write_text(repo / "a.txt", "a\n");
    write_text(repo / "b.txt", "b\n");
    write_text(repo / ".gitignore", "gen/\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "base"});
    stdfs::create_directories(tmp.path() / "trees" / "proj");
    work = add_tree(repo, tmp.path() / "trees" / "proj" / "p1", "agent/x-p1");
    // CheckMerge answers base_unknown for an empty base, so the other cases depend on this being
    // set.
    work.base_branch = "main";
    const stdfs::path t = work.worktree;
    write_text(t / "a.txt", "a from plan\n");
    write_text(t / "gen" / "out.js", "generated\n");
    write_text(t / "newdir" / "x.txt", "x\n");
    // The plan tree inherits .gitignore from main, so gen/out.js is only added by force.
    git(t, {"add", "-f", "a.txt", "gen/out.js", "newdir/x.txt"});
    git(t, {"commit", "-q", "-m", "plan work"});
    // temp_directory_path reads TMPDIR, so the trial's folder lands in this otherwise empty
    // folder, where CheckCases can see whether it was removed. The variable belongs to the whole
    // process, so the Scene made last decides it.
    tmpdir = tmp.path() / "tmp";
    stdfs::create_directories(tmpdir);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
  }
  ~Scene() { ::unsetenv("TMPDIR"); }

  std::string head() { return trimmed(git(repo, {"rev-parse", "HEAD"})); }

  TempDir tmp;
  stdfs::path repo;
  stdfs::path tmpdir;
  store::PlanWork work;
};

// Inheriting from Scene gives each test a new repository and lets its body use repo and work
// directly.
class GitopsMerging : public ::testing::Test, public Scene {};

TEST_F(GitopsMerging, CheckCases) {
  struct Case {
    std::string name;
    std::function<void(Scene&, store::PlanWork&)> setup;
    std::string want;  // JSON of the check
  };
  // The answer is compared as whole JSON text, so the order of members and the omission of empty
  // ones are part of what is tested.
  std::vector<Case> cases = {
      {"clean", [](Scene&, store::PlanWork&) {}, R"({"ok":true,"branch":"main"})"},
      {"base unknown", [](Scene&, store::PlanWork& w) { w.base_branch.clear(); }, R"({"ok":false,"reason":"base_unknown"})"},
      {"detached", [](Scene& m, store::PlanWork&) { git(m.repo, {"switch", "-q", "--detach"}); },
       R"({"ok":false,"reason":"checkout_detached","detail":{"expected":"main"}})"},
      {"branch with the base's commits",
       [](Scene& m, store::PlanWork&) {
         // The new branch starts at the tip of main, so the plan brings only its own commit: both
         // counts in only_plan_commits are 1.
         git(m.repo, {"switch", "-q", "-c", "feature"});
         git(m.repo, {"commit", "-q", "--allow-empty", "-m", "user work"});
       },
       R"({"ok":true,"branch":"feature"})"},
      {"branch without the base's commits",
       [](Scene& m, store::PlanWork&) { git(m.repo, {"switch", "-q", "-c", "old", "HEAD~1"}); },
       R"({"ok":false,"reason":"checkout_branch_mismatch","detail":{"current":"old","expected":"main"}})"},
      {"base branch gone",
       [](Scene& m, store::PlanWork&) {
         // This branch has all of main's commits, yet once main is deleted there is nothing to
         // compare with, and the check refuses.
         git(m.repo, {"switch", "-q", "-c", "renamed"});
         git(m.repo, {"branch", "-D", "main"});
       },
       R"({"ok":false,"reason":"checkout_branch_mismatch","detail":{"current":"renamed","expected":"main"}})"},
      {"merge in progress",
       [](Scene& m, store::PlanWork&) { write_text(m.repo / ".git" / "MERGE_HEAD", m.head() + "\n"); },
       R"({"ok":false,"reason":"checkout_merge_in_progress","detail":{}})"},
      {"user changed a merged file", [](Scene& m, store::PlanWork&) { write_text(m.repo / "a.txt", "mine\n"); },
       R"({"ok":false,"reason":"checkout_dirty","detail":{"files":["a.txt"]},"branch":"main"})"},
      {"user staged a merged file",
       [](Scene& m, store::PlanWork&) {
         // After the add, the working file equals the index, so only the diff against HEAD can
         // reveal this change.
         write_text(m.repo / "a.txt", "mine\n");
         git(m.repo, {"add", "a.txt"});
       },
       R"({"ok":false,"reason":"checkout_dirty","detail":{"files":["a.txt"]},"branch":"main"})"},
      {"user changed another file", [](Scene& m, store::PlanWork&) { write_text(m.repo / "b.txt", "mine\n"); },
       R"({"ok":true,"branch":"main"})"},
      {"ignored file where the merge adds one",
       [](Scene& m, store::PlanWork&) { write_text(m.repo / "gen" / "out.js", "local build\n"); },
       R"({"ok":false,"reason":"checkout_dirty","detail":{"files":["gen/out.js"]},"branch":"main"})"},
      {"untracked file where the merge adds one",
       [](Scene& m, store::PlanWork&) { write_text(m.repo / "newdir" / "x.txt", "mine\n"); },
       R"({"ok":false,"reason":"checkout_dirty","detail":{"files":["newdir/x.txt"]},"branch":"main"})"},
      {"untracked file where the merge adds a folder",
       [](Scene& m, store::PlanWork&) { write_text(m.repo / "newdir", "a file\n"); },
       R"({"ok":false,"reason":"checkout_dirty","detail":{"files":["newdir"]},"branch":"main"})"},
      {"untracked files beside the merged ones",
       [](Scene& m, store::PlanWork&) {
         // The second folder shares its first letters with newdir but is not below it; a
         // comparison by bare prefix would refuse here.
         write_text(m.repo / "notes.txt", "mine\n");
         write_text(m.repo / "newdirx" / "y.txt", "mine\n");
       },
       R"({"ok":true,"branch":"main"})"},
      {"conflict",
       [](Scene& m, store::PlanWork&) {
         // The user's edit is committed, which leaves no uncommitted work and makes the conflict
         // the only thing to report.
         write_text(m.repo / "a.txt", "a from user\n");
         git(m.repo, {"commit", "-q", "-am", "user a"});
       },
       R"({"ok":false,"reason":"merge_conflict","detail":{"files":["a.txt"]},"branch":"main"})"},
      {"conflict and dirty file",
       [](Scene& m, store::PlanWork&) {
         write_text(m.repo / "a.txt", "a from user\n");
         git(m.repo, {"commit", "-q", "-am", "user a"});
         // With a further edit on top of the conflicting commit, both refusals apply, and the
         // dirty file has to win.
         write_text(m.repo / "a.txt", "more\n");
       },
       R"({"ok":false,"reason":"checkout_dirty","detail":{"files":["a.txt"]},"branch":"main"})"},
  };
  for (auto& c : cases) {
    // A new repository for each case keeps one setup from reaching the next.
    Scene m;
    // The setup gets a copy of the plan's record, so clearing its base branch does not alter the
    // Scene.
    store::PlanWork w = m.work;
    c.setup(m, w);
    // Counted after the setup, whose commits add loose objects of their own; from here on only the
    // check could add any.
    const std::string objects_before = git(m.repo, {"count-objects"});
    auto got = CheckMerge(Context(), m.repo.string(), w);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(to_json(*got), c.want) << c.name;
    // Nothing written into the checkout's store, nothing left in the temporary folder.
    EXPECT_EQ(git(m.repo, {"count-objects"}), objects_before) << c.name;
    EXPECT_TRUE(stdfs::is_empty(m.tmpdir)) << c.name;
  }
}

TEST(GitopsMergeCheck, CheckoutPathWithQuotesAndSpaces) {
  // The checkout's object folder reaches git quoted: unquoted, the colon
  // would split it into two alternate folders.
  Scene m("my \"repo\": \\ here");
  write_text(m.repo / "b.txt", "mine\n");
  // A path quoted wrongly would leave the trial without the checkout's objects, and git's failure
  // would come back as an error instead of an answer.
  auto got = CheckMerge(Context(), m.repo.string(), m.work);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(to_json(*got), R"({"ok":true,"branch":"main"})");
}

TEST_F(GitopsMerging, MergeMakesMergeCommitAsTheUser) {
  const std::string before = head();
  auto merged = MergeCheckout(Context(), repo.string(), work.branch, "Merge the plan");
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(*merged, head());
  // The order of the parents counts: the old HEAD comes first and the plan's tip second, and
  // recovery tells a finished merge by looking at HEAD^1 and HEAD^2.
  EXPECT_EQ(trimmed(git(repo, {"log", "-1", "--format=%P|%s|%an|%cn"})),
            before + " " + trimmed(git(repo, {"rev-parse", work.branch})) + "|Merge the plan|User|User");
  EXPECT_EQ(trimmed(git(repo, {"show", "HEAD:a.txt"})), "a from plan");
  EXPECT_EQ(trimmed(git(repo, {"status", "--porcelain"})), "");
}

TEST_F(GitopsMerging, StagedChangesOfTheUserSurviveOutsideTheCommit) {
  // One change is staged and another is not, since they take different ways through the merge: the
  // first waits in the saved index, the second stays in the working file.
  write_text(repo / "b.txt", "b staged\n");
  git(repo, {"add", "b.txt"});
  write_text(repo / "README.md", "unstaged\n");
  auto merged = MergeCheckout(Context(), repo.string(), work.branch, "Merge");
  ASSERT_TRUE(merged) << merged.error().message();
  // The merge ran on an index equal to HEAD, so the staged text did not get into the commit.
  EXPECT_EQ(trimmed(git(repo, {"show", "HEAD:b.txt"})), "b");
  EXPECT_EQ(trimmed(git(repo, {"show", "HEAD:a.txt"})), "a from plan");
  // Had the saved index stayed on the old HEAD, the plan's files would be listed here too, as
  // staged reversals of the merge.
  EXPECT_EQ(trimmed(git(repo, {"diff", "--cached", "--name-only", "HEAD"})), "b.txt");
  EXPECT_EQ(trimmed(git(repo, {"diff", "--name-only"})), "README.md");
  EXPECT_FALSE(stdfs::exists(repo / ".git" / "index.lock"));
  for (const auto& e : stdfs::directory_iterator(repo / ".git")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("merge-index-")) << e.path();
  }
}

TEST_F(GitopsMerging, FailedMergeIsAbortedAndKeepsTheUsersIndex) {
  // The plan changes the same line of a.txt, so the merge is bound to conflict.
  write_text(repo / "a.txt", "a from user\n");
  git(repo, {"commit", "-q", "-am", "user a"});
  write_text(repo / "b.txt", "b staged\n");
  // Something staged makes the merge run on the temporary index, so the abort has to work on that
  // index too.
  git(repo, {"add", "b.txt"});
  const std::string before = head();
  auto merged = MergeCheckout(Context(), repo.string(), work.branch, "Merge");
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().message().starts_with("git merge: exit status 1")) << merged.error().message();
  EXPECT_EQ(head(), before);
  EXPECT_FALSE(stdfs::exists(repo / ".git" / "MERGE_HEAD"));
  EXPECT_FALSE(stdfs::exists(repo / ".git" / "index.lock"));
  EXPECT_EQ(trimmed(git(repo, {"diff", "--cached", "--name-only", "HEAD"})), "b.txt");
  // The name :a.txt resolves only to an entry without a conflict; an index left half merged would
  // make this command fail.
  EXPECT_EQ(trimmed(git(repo, {"show", ":a.txt"})), "a from user");
}

TEST_F(GitopsMerging, StagedIndexThatCannotFollowTheMergeIsKeptAndTheIndexMatchesTheMerge) {
  // The user staged a change to a file the merge changes too and put the
  // working file back: the merge itself goes through, but the staged index
  // cannot be moved onto the merge commit.
  write_text(repo / "a.txt", "a staged\n");
  git(repo, {"add", "a.txt"});
  write_text(repo / "a.txt", "a\n");
  // Called without CheckMerge, which would have refused a.txt as dirty before the merge began.
  auto merged = MergeCheckout(Context(), repo.string(), work.branch, "Merge");
  ASSERT_FALSE(merged);
  const std::string msg = merged.error().message();
  const auto at = msg.find("morvalix-staged-index-");
  ASSERT_NE(at, std::string::npos) << msg;
  // The merge commit stands and the index describes it, so the next commit
  // cannot take the merge back.
  EXPECT_NE(trimmed(git(repo, {"log", "-1", "--format=%P"})).find(' '), std::string::npos);
  // Empty because finish, after both tries to move the saved index failed, installed an index read
  // from the new HEAD.
  EXPECT_EQ(trimmed(git(repo, {"diff", "--cached", "--name-only", "HEAD"})), "");
  EXPECT_FALSE(stdfs::exists(repo / ".git" / "index.lock"));
  // The kept file still holds what the user staged.
  std::string kept;
  for (const auto& e : stdfs::directory_iterator(repo / ".git")) {
    if (e.path().filename().string().starts_with("morvalix-staged-index-")) kept = e.path().string();
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(msg.find(kept), std::string::npos) << msg;
  // The kept file is a complete index, so putting it in place of the current one brings the staged
  // content back.
  stdfs::copy_file(kept, repo / ".git" / "index", stdfs::copy_options::overwrite_existing);
  EXPECT_EQ(trimmed(git(repo, {"show", ":a.txt"})), "a staged");
}

TEST_F(GitopsMerging, DriversTheRepositoryNamesNeverRun) {
  // Filter, textconv, external diff and merge drivers named by the
  // repository's own configuration each leave a marker when they run.
  write_text(repo / "c.md", "user\n");
  // Staged so that the merge below also goes through the saved index and its move to the new HEAD.
  git(repo, {"add", "c.md"});
  const stdfs::path markers = tmp.path() / "markers";
  stdfs::create_directories(markers);
  auto touch = [&](const std::string& name) { return "touch " + (markers / name).string(); };
  // The cat passes the content through, so a filter that ran would change no result and only its
  // marker would give it away.
  git(repo, {"config", "filter.x.clean", touch("clean") + "; cat"});
  git(repo, {"config", "filter.x.smudge", touch("smudge") + "; cat"});
  git(repo, {"config", "filter.x.required", "true"});
  git(repo, {"config", "diff.y.textconv", touch("textconv") + "; cat"});
  git(repo, {"config", "diff.y.command", touch("diffcmd")});
  git(repo, {"config", "diff.external", touch("external")});
  git(repo, {"config", "merge.z.driver", touch("merge") + "; false"});
  // Attributes in the git folder apply without being committed. The pattern covers the text files
  // that the plan changes but not the staged c.md.
  write_text(repo / ".git" / "info" / "attributes", "*.txt filter=x diff=y merge=z\n");

  // The task commit and the review diff in the plan tree.
  const stdfs::path t = work.worktree;
  write_text(t / "b.txt", "b from plan\n");
  store::Plan plan;
  plan.id = "p1";
  plan.work = work;
  contract::Task task;
  task.id = "T1";
  task.title = "Change b";
  // Adding a file is when git would run the clean filter.
  auto committed = Commit(Context(), plan, task, "");
  ASSERT_TRUE(committed) << committed.error().message();
  auto diff = WorkGit(Context(), work, {"diff", "main", "--"});
  ASSERT_TRUE(diff) << diff.error().message();
  // The configured diff command prints nothing, so finding the changed line also shows that git's
  // built-in diff produced the text.
  EXPECT_NE(diff->find("+b from plan"), std::string::npos) << *diff;

  // The check and the merge into the checkout, with a change the user
  // staged beside them (staged by plain git, before the drivers exist).
  auto check = CheckMerge(Context(), repo.string(), work);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_TRUE(check->ok) << to_json(*check);
  auto merged = MergeCheckout(Context(), repo.string(), work.branch, "Merge");
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(trimmed(git(repo, {"show", "HEAD:b.txt"})), "b from plan");

  std::vector<std::string> ran;
  for (const auto& e : stdfs::directory_iterator(markers)) ran.push_back(e.path().filename().string());
  // Comparing the names instead of a count makes a failure say which drivers ran.
  EXPECT_EQ(ran, std::vector<std::string>{});
}

TEST_F(GitopsMerging, HeldIndexLockRefusesTheMerge) {
  write_text(repo / "b.txt", "b staged\n");
  // Without a staged change MergeCheckout would not take the lock itself, and the refusal tested
  // here would not be reached.
  git(repo, {"add", "b.txt"});
  write_text(repo / ".git" / "index.lock", "someone else");
  const std::string before = head();
  auto merged = MergeCheckout(Context(), repo.string(), work.branch, "Merge");
  ASSERT_FALSE(merged);
  // The lock is put in place with link, which fails when the name already exists, and that error
  // names the lock's path.
  EXPECT_NE(merged.error().message().find("index.lock"), std::string::npos) << merged.error().message();
  EXPECT_EQ(head(), before);
  // The other process's lock is not ours to remove.
  EXPECT_TRUE(stdfs::exists(repo / ".git" / "index.lock"));
}

TEST_F(GitopsMerging, UserWithoutIdentityGetsTheAgent) {
  // Removing the repository's own identity is not enough: git also reads the user's global
  // settings, so HOME and XDG_CONFIG_HOME move to an empty folder as well.
  git(repo, {"config", "--unset", "user.name"});
  git(repo, {"config", "--unset", "user.email"});
  const char* home = ::getenv("HOME");
  // Copied at once, because the text getenv points to may change with the setenv below.
  const std::string saved = home != nullptr ? home : "";
  ::setenv("HOME", tmpdir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", tmpdir.c_str(), 1);
  auto merged = MergeCheckout(Context(), repo.string(), work.branch, "Merge");
  ::setenv("HOME", saved.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // Checked only after the environment is put back, since a failing ASSERT leaves the test
  // immediately.
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(trimmed(git(repo, {"log", "-1", "--format=%an <%ae>|%cn"})), "morvalix <agent@morvalix.invalid>|morvalix");
}

}  // namespace
}  // namespace morvalix::work::gitops

namespace morvalix::work::gitops {
namespace {

// What a merge leaves in the git folder when the server dies under it: the
// user's index held in index.lock, and beside it the merge's folder with the
// record of that lock and the temporary index the merge runs on.
struct Crashed {
  stdfs::path folder;
  // HEAD before the merge, which recovery compares with the first parent of the present HEAD.
  std::string base;
};

Crashed crash_state(const stdfs::path& repo) {
  Crashed c;
  c.base = trimmed(git(repo, {"rev-parse", "HEAD"}));
  // RecoverMerge finds such folders by the prefix "merge-index-"; the rest of the name is free.
  c.folder = repo / ".git" / "merge-index-test";
  stdfs::create_directories(c.folder);
  const stdfs::path lock = c.folder / "lock";
  stdfs::copy_file(repo / ".git" / "index", lock);
  struct stat st {};
  ::stat(lock.c_str(), &st);
  // The same three lines that record_text writes: base commit, device and inode.
  write_text(c.folder / "record", c.base + "\n" + std::to_string(st.st_dev) + "\n" + std::to_string(st.st_ino) + "\n");
  // A hard link shares the inode just recorded. A copy would get a new one, and recovery would
  // leave it alone as another process's lock.
  EXPECT_EQ(::link(lock.c_str(), (repo / ".git" / "index.lock").c_str()), 0);
  ::unlink(lock.c_str());
  return c;
}

std::string with_index(const stdfs::path& repo, const stdfs::path& index, std::vector<std::string> args) {
  // The test helper drops GIT_ variables; this one runs git on an index of
  // its own, as the merge does.
  projects::ExecRequest req{"git", {"-C", repo.string()}, {}};
  req.args.insert(req.args.end(), args.begin(), args.end());
  for (auto& e : projects::current_environment()) {
    // Variables such as GIT_DIR, inherited from a git command that started the tests, would
    // otherwise point this run at another repository.
    if (!e.starts_with("GIT_")) req.env.push_back(e);
  }
  req.env.push_back("GIT_INDEX_FILE=" + index.string());
  for (const char* id : {"GIT_AUTHOR_NAME=T", "GIT_AUTHOR_EMAIL=t@e", "GIT_COMMITTER_NAME=T", "GIT_COMMITTER_EMAIL=t@e"}) {
    req.env.emplace_back(id);
  }
  auto r = projects::run_program({}, std::chrono::seconds(30), req);
  // Returns the output whether or not git succeeded, as one test needs a merge that fails; callers
  // have to check the repository's state themselves.
  return r.out + r.err;
}

class GitopsMergeRecovery : public ::testing::Test, public Scene {
 protected:
  void SetUp() override {
    // The plan does not touch this file, so its staged entry can be carried onto the merge without
    // a clash.
    write_text(repo / "staged.txt", "mine\n");
    git(repo, {"add", "staged.txt"});
  }
  std::string staged() { return trimmed(git(repo, {"diff", "--cached", "--name-only", "HEAD"})); }
  bool gone(const stdfs::path& p) { return !stdfs::exists(p); }
};

TEST_F(GitopsMergeRecovery, MergeCommittedBeforeTheIndexWasPutBack) {
  const Crashed c = crash_state(repo);
  with_index(repo, c.folder / "index", {"read-tree", "HEAD"});
  // The commit is made on the temporary index while index.lock still holds the saved one, which is
  // the state just before finish would run.
  with_index(repo, c.folder / "index", {"merge", "-q", "--no-ff", "--no-edit", "-m", "merge", work.branch});
  const std::string merged = head();
  // Guards the setup, since with_index does not report a failed merge.
  ASSERT_NE(merged, c.base);

  auto r = RecoverMerge(Context(), repo.string(), work.branch);
  ASSERT_TRUE(r) << r.error().message();
  // Merged means that the tip of the plan branch is an ancestor of HEAD.
  EXPECT_TRUE(r->merged);
  EXPECT_EQ(r->head, merged);
  EXPECT_TRUE(gone(repo / ".git" / "index.lock"));
  EXPECT_TRUE(gone(c.folder));
  // The user's change is still staged, on top of the merge (nothing of the
  // plan shows as staged, which would revert it in the next commit).
  EXPECT_EQ(staged(), "staged.txt");
}

TEST_F(GitopsMergeRecovery, MergeNeverMadeLeavesTheIndexAsItWas) {
  // HEAD is still the base commit and has no second parent, so recovery only drops the lock; the
  // index file was never replaced.
  const Crashed c = crash_state(repo);
  with_index(repo, c.folder / "index", {"read-tree", "HEAD"});
  auto r = RecoverMerge(Context(), repo.string(), work.branch);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->merged);
  EXPECT_EQ(r->head, c.base);
  EXPECT_TRUE(gone(repo / ".git" / "index.lock"));
  EXPECT_TRUE(gone(c.folder));
  EXPECT_EQ(staged(), "staged.txt");
}

TEST_F(GitopsMergeRecovery, MergeStoppedHalfWayIsAborted) {
  // Both sides change a.txt: the merge stops with a conflict.
  write_text(repo / "a.txt", "a from main\n");
  // Naming the path commits a.txt alone and leaves staged.txt staged for the checks at the end.
  git(repo, {"commit", "-q", "-m", "main a", "--", "a.txt"});
  const Crashed c = crash_state(repo);
  with_index(repo, c.folder / "index", {"read-tree", "HEAD"});
  with_index(repo, c.folder / "index", {"merge", "-q", "--no-ff", "--no-edit", work.branch});
  // Recovery aborts only a merge whose MERGE_HEAD equals the plan branch's tip, so the setup must
  // have left one.
  ASSERT_TRUE(stdfs::exists(repo / ".git" / "MERGE_HEAD"));

  auto r = RecoverMerge(Context(), repo.string(), work.branch);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->merged);
  EXPECT_EQ(r->head, c.base);
  EXPECT_TRUE(gone(repo / ".git" / "MERGE_HEAD"));
  EXPECT_TRUE(gone(repo / ".git" / "index.lock"));
  // Read from the user's own index, which never saw the conflict: the abort worked on the index in
  // the merge's folder.
  EXPECT_EQ(trimmed(git(repo, {"show", ":a.txt"})), "a from main");
  EXPECT_EQ(staged(), "staged.txt");
}

TEST_F(GitopsMergeRecovery, SomeoneElsesLockStays) {
  const Crashed c = crash_state(repo);
  // The lock was released and another git process holds one of its own now.
  // Theirs is made while ours still exists, so it cannot reuse our inode.
  write_text(repo / ".git" / "theirs.lock", "theirs");
  // The rename puts a file with another inode at index.lock, so it no longer matches the record
  // and recovery does not adopt it.
  stdfs::rename(repo / ".git" / "theirs.lock", repo / ".git" / "index.lock");
  auto r = RecoverMerge(Context(), repo.string(), work.branch);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->merged);
  EXPECT_TRUE(stdfs::exists(repo / ".git" / "index.lock"));
  // The folder is this merge's own whoever holds the lock, so it is removed all the same.
  EXPECT_TRUE(gone(c.folder));
  stdfs::remove(repo / ".git" / "index.lock");
}

}  // namespace
}  // namespace morvalix::work::gitops
