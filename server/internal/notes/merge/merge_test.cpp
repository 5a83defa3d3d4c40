/*
 * Runs the merge checker against a real git repository and a test database. The fixture gives main
 * one commit and plan/p1 one commit more, so a note on first_ can be marked at once and a note on
 * work_ only after merge_work(). Tests insert notes, call Check and read the outcome in two
 * places: the merged_at_commit column and the ids that the marking write handed to Learn. The
 * AncestryError and ObjectName tests at the end call the helper functions directly and need no
 * database.
 */
#include "server/internal/notes/merge/merge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "server/internal/projects/test_repo.h"
#include "server/internal/store/threadstore/testdb.h"
#include "server/internal/work/gitops/gitops.h"

namespace morvalix::notes::merge {
namespace {

namespace fs = std::filesystem;
using projects::testing::git;
using projects::testing::TempDir;
using projects::testing::write_text;
using store::testing::kCtx;

// Counts the notes the memory would learn from, on the marking write.
class CountingProcedures : public store::planstore::NoteProcedures {
 public:
  Result<store::planstore::ProcedureCommands> Capture(const std::string&, const store::Plan&) override {
    return store::planstore::ProcedureCommands{};
  }
  // The lock is needed because the concurrent test runs four checks at once against this one
  // object.
  Result<void> Learn(const Context&, store::db::Tx&, std::int64_t note_id) override {
    std::lock_guard lock(mu);
    learned.push_back(note_id);
    return {};
  }
  std::mutex mu;
  std::vector<std::int64_t> learned;
};

class CheckerTest : public ::testing::Test {
 protected:
  // Leaves main checked out, so a later merge lands on main and head() reads main's tip. The
  // project goes in before the plan because the plan row refers to the thread that project()
  // creates.
  void SetUp() override {
    repo_ = tmp_.path() / "repo";
    fs::create_directories(repo_);
    git(repo_, {"init", "-q", "-b", "main"});
    write_text(repo_ / "a.txt", "a\n");
    git(repo_, {"add", "a.txt"});
    git(repo_, {"commit", "-q", "-m", "first"});
    first_ = head();
    git(repo_, {"checkout", "-q", "-b", "plan/p1"});
    write_text(repo_ / "b.txt", "b\n");
    git(repo_, {"add", "b.txt"});
    git(repo_, {"commit", "-q", "-m", "work"});
    work_ = head();
    git(repo_, {"checkout", "-q", "main"});
    project("pa", repo_.string());
    plan("p1", "pa", "working");
  }

  // Git ends its answer with a line feed. It is stripped because a 40-digit name plus the line
  // feed would be 41 characters, which objectName refuses.
  std::string head() {
    std::string out = git(repo_, {"rev-parse", "HEAD"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Adds the project's thread as well, under the id "t-" plus the project id; plan() builds the
  // same id to refer to it.
  void project(const std::string& id, const std::optional<std::string>& path) {
    db_.exec("INSERT INTO projects(id, name, path) VALUES($1, $1, $2)", {id, path});
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES('t-' || $1, $1, 'claude')", {id});
  }
  void plan(const std::string& id, const std::string& project, const std::string& status) {
    db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) "
             "VALUES($1, 't-' || $2, $2, $3, '{}')",
             {id, project, status});
  }
  // The new id is read back as the largest in the table, so notes must be inserted from one
  // thread.
  std::int64_t note(const std::string& plan, const std::string& project, const std::string& task,
                    const std::string& commit, const std::string& base = "main") {
    db_.exec("INSERT INTO plan_notes(plan_id, project_id, task_id, branch, base_branch, title, summary, review, "
             "commit_sha) VALUES($1, $2, $3, 'plan/p1', $4, 't', 's', 'r', $5)",
             {plan, project, task, base, commit});
    return db_.count("SELECT max(id) FROM plan_notes");
  }
  // The CASE has no ELSE, so a note without merged_at gives SQL NULL, which the tests see as
  // "<null>".
  std::string merged_at_commit(std::int64_t id) {
    return db_.text("SELECT CASE WHEN merged_at IS NOT NULL THEN merged_at_commit END FROM plan_notes WHERE id = $1",
                    {id});
  }
  // With --no-ff git makes a merge commit even where it could fast-forward. The tip then differs
  // from work_, which lets a test tell "marked at the tip" from "marked at the note's commit".
  void merge_work() { git(repo_, {"merge", "-q", "--no-ff", "-m", "merge", "plan/p1"}); }

  TempDir tmp_;
  fs::path repo_;
  std::string first_, work_;
  store::testing::TestDB db_;
  CountingProcedures procedures_;
  // Declaration order matters: the store uses db_ and procedures_, and the checker keeps a
  // reference to the store, so each must be built before its user and destroyed after it.
  store::planstore::Store plans_{*db_, &procedures_};
  Checker checker_{plans_};
};

TEST_F(CheckerTest, MarksANoteOnceItsCommitIsOnTheBaseBranch) {
  const auto id = note("p1", "pa", "T1", work_);
  // Git exits with status 1 here because work_ is not on main yet. The check still succeeds, since
  // that answer means "not yet" and is no failure.
  ASSERT_TRUE(checker_.Check(kCtx));
  EXPECT_EQ(merged_at_commit(id), "<null>") << "not merged yet: stays pending";
  EXPECT_TRUE(procedures_.learned.empty());

  merge_work();
  auto r = checker_.Check(kCtx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(merged_at_commit(id), head()) << "marked at the branch tip, not at the note's commit";
  ASSERT_TRUE(checker_.Check(kCtx));
  EXPECT_EQ(procedures_.learned, std::vector<std::int64_t>{id}) << "learnt once";
}

TEST_F(CheckerTest, NotesWithNothingToAskStayPendingWithoutError) {
  project("gone", (tmp_.path() / "deleted").string());
  plan("p2", "gone", "working");
  const auto gone = note("p2", "gone", "T1", work_);
  // A link to the real repository is not the project's folder.
  fs::create_symlink(repo_, tmp_.path() / "link");
  // The note on this project names first_, which main already holds. Were the link followed, the
  // note would be marked, so its staying pending shows that the link was refused.
  project("linked", (tmp_.path() / "link").string());
  plan("p3", "linked", "working");
  const auto linked = note("p3", "linked", "T1", first_);
  project("bare", std::nullopt);
  plan("p4", "bare", "working");
  const auto bare = note("p4", "bare", "T1", first_);
  const auto no_base = note("p1", "pa", "T1", first_, "");

  auto r = checker_.Check(kCtx);
  ASSERT_TRUE(r) << r.error().message();
  for (auto id : {gone, linked, bare, no_base}) EXPECT_EQ(merged_at_commit(id), "<null>") << id;
}

// Each bad note fails at a different step: the unknown branch at rev-parse, "HEAD~1" at objectName
// before git runs, and the forty a's at merge-base, because they look like a name but no such
// commit exists. The good note has the highest id, so it is reached only if the loop goes on after
// three failures.
TEST_F(CheckerTest, AFailingNoteIsReportedAndTheOthersAreStillMarked) {
  const auto unknown_branch = note("p1", "pa", "T1", first_, "deleted-branch");
  const auto bad_commit = note("p1", "pa", "T2", "HEAD~1");
  const auto unknown_commit = note("p1", "pa", "T3", std::string(40, 'a'));
  const auto fine = note("p1", "pa", "T4", first_);

  auto r = checker_.Check(kCtx);
  ASSERT_FALSE(r);
  const std::string msg = r.error().message();
  EXPECT_TRUE(msg.starts_with("plan note " + std::to_string(unknown_branch) + ": ")) << msg;
  EXPECT_NE(msg.find("\nplan note " + std::to_string(bad_commit) + ": "), std::string::npos) << msg;
  EXPECT_NE(msg.find("\nplan note " + std::to_string(unknown_commit) + ": "), std::string::npos) << msg;
  // The sentinel must still be found after the error was wrapped with the note's id and joined
  // with two others.
  EXPECT_TRUE(r.error().is(ErrInvalidCommit));
  EXPECT_EQ(merged_at_commit(fine), head());
  EXPECT_EQ(procedures_.learned, std::vector<std::int64_t>{fine});
}

// The two notes would give themselves away differently if they were checked: the missing branch
// would make Check fail, and first_ on main would get its note marked.
TEST_F(CheckerTest, NotesOfCancelledOrFailedPlansAreNeverChecked) {
  plan("pc", "pa", "cancelled");
  plan("pf", "pa", "failed");
  const auto cancelled = note("pc", "pa", "T1", first_, "no-such-branch");
  const auto failed = note("pf", "pa", "T1", first_);
  auto r = checker_.Check(kCtx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(merged_at_commit(cancelled), "<null>");
  EXPECT_EQ(merged_at_commit(failed), "<null>");
}

TEST_F(CheckerTest, ConcurrentChecksMarkAndLearnOnce) {
  merge_work();
  const auto a = note("p1", "pa", "T1", work_);
  const auto b = note("p1", "pa", "T2", first_);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(checker_.Check(kCtx)); });
  for (auto& t : threads) t.join();
  // Which thread marks which note first is open, so the ids are sorted before they are compared.
  std::ranges::sort(procedures_.learned);
  EXPECT_EQ(procedures_.learned, (std::vector<std::int64_t>{a, b}));
  // Four passes over two notes could make up to eight writes; two events show that only the
  // marking write of each note published one.
  EXPECT_EQ(db_.count("SELECT count(*) FROM events WHERE type = 'plan_notes.changed' "
                      "AND json_extract(envelope, '$.payload.merged')"),
            2);
}

// first_ is already on main, so the ended scope is the only thing that can keep this note pending.
TEST_F(CheckerTest, AnEndedScopeStopsBeforeTheNextNote) {
  const auto id = note("p1", "pa", "T1", first_);
  auto [ctx, cancel] = kCtx.with_cancel();
  cancel();
  EXPECT_FALSE(checker_.Check(ctx));
  EXPECT_EQ(merged_at_commit(id), "<null>");
}

// Both configured commands would create the marker file: the clean filter when git reads a changed
// work file, fsmonitor when git refreshes its index. The check must get its answer from refs and
// commits alone, so the note is marked and the marker stays absent.
TEST_F(CheckerTest, TheRepositorysOwnFilterNeverRuns) {
  const fs::path marker = tmp_.path() / "marker";
  git(repo_, {"config", "filter.mark.clean", "touch " + marker.string() + "; cat"});
  git(repo_, {"config", "core.fsmonitor", "touch " + marker.string()});
  write_text(repo_ / ".gitattributes", "* filter=mark\n");
  write_text(repo_ / "a.txt", "changed\n");
  const auto id = note("p1", "pa", "T1", first_);
  ASSERT_TRUE(checker_.Check(kCtx));
  EXPECT_EQ(merged_at_commit(id), head());
  EXPECT_FALSE(fs::exists(marker));
}

TEST(AncestryError, OnlyTheNotAnAncestorAnswerIsNone) {
  TempDir tmp;
  git(tmp.path(), {"init", "-q", "-b", "main"});
  write_text(tmp.path() / "a", "a");
  git(tmp.path(), {"add", "a"});
  git(tmp.path(), {"commit", "-q", "-m", "a"});
  write_text(tmp.path() / "a", "b");
  git(tmp.path(), {"commit", "-q", "-am", "b"});
  auto ask = [&](const std::string& commit, const std::string& rev) {
    return work::gitops::Git(kCtx, tmp.str(), {"merge-base", "--is-ancestor", commit, rev});
  };
  // HEAD~1 is the parent of HEAD, so the child is asked to be an ancestor of its own parent, which
  // git answers with exit status 1.
  auto not_ancestor = ask("HEAD", "HEAD~1");
  ASSERT_FALSE(not_ancestor);
  EXPECT_TRUE(ancestryError(not_ancestor.error()));
  auto unknown = ask(std::string(40, 'b'), "HEAD");
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(ancestryError(unknown.error())) << "an unknown commit is git's failure";
  EXPECT_FALSE(ancestryError(Error("not a process exit")));
}

// The lengths 39, 41 and 63 sit right beside the two accepted ones. "--output=x" with thirty zeros
// is exactly 40 characters, so it passes the length test and must be stopped by the digit test, as
// must 39 digits followed by "g".
TEST(ObjectName, OnlyFullHexNames) {
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {{std::string(40, 'a'), true},  {std::string(64, 'F'), true},   {std::string(39, 'a'), false},
               {std::string(41, 'a'), false}, {std::string(63, '0'), false},  {"--output=x" + std::string(30, '0'), false},
               {"HEAD", false},               {std::string(39, 'a') + "g", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(objectName(c.s), c.ok) << c.s;
}

}  // namespace
}  // namespace morvalix::notes::merge
