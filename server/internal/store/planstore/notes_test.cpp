/*
 * Drives the note methods of Store from saving an integrated task, through listing and pending
 * checks, to marking a note merged. The database is a test one, the memory side is FakeProcedures,
 * and bus_ records the events that writes publish. Tests save through the store or put rows in
 * with add_note, then compare the returned value, the stored rows and note_events(). Many tests
 * loop over cases on one fixture, so rows and recorded calls carry over from case to case unless
 * the loop clears them.
 */
#include <gtest/gtest.h>
#include <functional>

#include <memory>

#include "server/internal/store/planstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::planstore {
namespace {

using testing::kCtx;

// Errors that only the fake returns, so finding one in a result shows that the store passed the
// fake's failure on.
inline constexpr Sentinel ErrBadEvidence{"qa evidence does not decode"};
inline constexpr Sentinel ErrLearn{"learn failed"};

timefmt::Time at(const std::string& text) { return *timefmt::parse_rfc3339(text); }

// The memory side: hands out the configured commands and records what it
// learned from, reading the note on the write it was given.
class FakeProcedures : public NoteProcedures {
 public:
  Result<ProcedureCommands> Capture(const std::string& task_id, const store::Plan& plan) override {
    // Recorded before the error check, so a failing call is still counted.
    captured.emplace_back(task_id, plan.id);
    if (capture_error) return fail(*capture_error);
    return commands;
  }
  Result<void> Learn(const Context& ctx, db::Tx& tx, std::int64_t note_id) override {
    // Optional because the column is NULL until the note is merged. The read goes through tx, so
    // it sees the merge update before it is committed; with the order of update and Learn swapped,
    // merged_on_its_write would be false.
    std::optional<std::string> merged_at;
    auto r = tx.QueryRow(ctx, "SELECT merged_at FROM plan_notes WHERE id = $1", {note_id}).Scan(merged_at);
    if (!r) return r;
    learned.push_back({note_id, merged_at.has_value()});
    if (learn_error) return fail(*learn_error);
    return {};
  }

  ProcedureCommands commands;
  // Null means success. The tests point these at a sentinel to make the next calls fail, and loops
  // set them again for each case.
  const Sentinel* capture_error = nullptr;
  const Sentinel* learn_error = nullptr;
  std::vector<std::pair<std::string, std::string>> captured;  // task id, plan id
  struct Learned {
    std::int64_t note_id;
    bool merged_on_its_write;
  };
  std::vector<Learned> learned;
};

class NotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_->SetMemoryWriter(bus_);
    // Beta has no path and Removed gets a removed_at below, which gives the pending query a NULL
    // path to turn into "" and a project to leave out.
    db_.exec("INSERT INTO projects(id, name, path) VALUES('pa', 'Alpha', '/a'), ('pb', 'Beta', NULL), "
             "('pr', 'Removed', '/r')");
    db_.exec("UPDATE projects SET removed_at = now() WHERE id = 'pr'");
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES('ta', 'pa', 'claude'), ('tb', 'pb', 'claude'), "
             "('tc', 'pa', 'claude'), ('td', 'pa', 'claude'), ('tr', 'pr', 'claude')");
    db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, plan) "
             R"(VALUES('p1', 'ta', 'pa', 'working', '{}', '{"tasks":[{"id":"T1"},{"id":"T2"}]}'))");
  }

  // Plan p1 in work on plan/p1, merging into main.
  static store::Plan plan() {
    store::Plan p;
    p.id = "p1";
    p.thread_id = "ta";
    p.project_id = "pa";
    p.status = "working";
    p.plan = R"({"tasks":[{"id":"T1"},{"id":"T2"}]})";
    p.team_snapshot = "{}";
    p.work = PlanWork{};
    p.work->status = "working";
    p.work->branch = "plan/p1";
    p.work->worktree = "/wt/p1";
    p.work->git_dir = "/git/p1";
    p.work->base_branch = "main";
    // Must not be empty: the failure test clears it to make the work save refuse the plan.
    p.work->checkpoint = "{}";
    p.tasks = std::vector<AgentTask>{AgentTask{.task_id = "T1", .status = "done", .worker_id = "w2"}};
    return p;
  }

  // The caller's branch, plan and project are not the store's to take.
  static PlanNote note(const std::string& task = "T1", const std::string& commit = "c1") {
    return PlanNote{.plan_id = "other", .project_id = "other", .task_id = task, .branch = "ignored",
                    .base_branch = "ignored", .title = "Add login", .summary = "login form", .review = "fine",
                    .commit_sha = commit, .changed_files = {"a.go", "b/c.go"}};
  }

  // A note straight into the table; returns its id.
  std::int64_t add_note(const std::optional<std::string>& plan_id, const std::string& project, const std::string& task,
                        const std::string& base_branch, const std::string& created_at = "2026-03-01T10:00:00.000000Z") {
    // The commit is built from the task, so T1 gives sha-T1, and two plans with a T1 note share
    // that text. merged_at is not set, so the note starts unmerged, and a plan_id of nullopt is
    // stored as NULL.
    db_.exec("INSERT INTO plan_notes(plan_id, project_id, task_id, branch, base_branch, title, summary, review, "
             "commit_sha, created_at) VALUES($1, $2, $3, 'b', $4, 't', 's', 'r', 'sha-' || $3, $5)",
             {plan_id, project, task, base_branch, created_at});
    // The new row has the highest id, so max(id) is the note just added.
    return db_.count("SELECT max(id) FROM plan_notes");
  }

  void add_plan(const std::string& id, const std::string& thread, const std::string& project,
                const std::string& status) {
    db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) VALUES($1, $2, $3, $4, '{}')",
             {id, thread, project, status});
  }

  // The note events published so far, as (note id, merged).
  std::vector<std::pair<std::int64_t, bool>> note_events() {
    std::vector<std::pair<std::int64_t, bool>> out;
    for (const auto& r : bus_->published) {
      if (r.type != "plan_notes.changed") continue;
      const auto& payload = r.envelope["payload"];
      // Takes only the first id of an event, which is enough here as each write touches one note.
      out.emplace_back(payload["note_ids"][0].get<std::int64_t>(), payload["merged"].get<bool>());
    }
    return out;
  }

  testing::TestDB db_;
  // Shared with the database through SetMemoryWriter, so the tests can still read what was
  // published.
  std::shared_ptr<testing::RecordingWriter> bus_ = std::make_shared<testing::RecordingWriter>();
  FakeProcedures procedures_;
  // Stays below db_ and procedures_: members are built in declaration order, and this initializer
  // uses both.
  Store store_{*db_, &procedures_};
};

TEST_F(NotesTest, SaveIntegratedTaskRecordsTheNoteWithTheWorkState) {
  // Given as verify, setup but expected back as setup, verify, so the stored text does not follow
  // the order written here. Within a kind the order does count: npm ci stays before make gen.
  procedures_.commands = {{"verify", {"make test"}}, {"setup", {"npm ci", "make gen"}}};
  auto p = plan();
  auto r = store_.SaveIntegratedTask(kCtx, p, note());
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(procedures_.captured, (std::vector<std::pair<std::string, std::string>>{{"T1", "p1"}}));
  EXPECT_EQ(db_.text("SELECT branch FROM agent_plan_work WHERE plan_id = 'p1'"), "plan/p1");
  EXPECT_EQ(db_.count("SELECT count(*) FROM agent_tasks WHERE plan_id = 'p1' AND status = 'done'"), 1);
  // json() embeds the two stored texts as JSON instead of quoted strings, so one comparison covers
  // the whole note. p1, pa, plan/p1 and main come from the plan, not from the "other" and
  // "ignored" values in note().
  EXPECT_EQ(db_.text("SELECT json_array(plan_id, project_id, task_id, branch, base_branch, title, summary, review, "
                     "commit_sha, json(changed_files), json(procedure_commands)) FROM plan_notes"),
            R"(["p1","pa","T1","plan/p1","main","Add login","login form","fine","c1",["a.go","b/c.go"],)"
            R"({"setup":["npm ci","make gen"],"verify":["make test"]}])");
  const auto id = db_.count("SELECT id FROM plan_notes");
  EXPECT_EQ(note_events(), (std::vector<std::pair<std::int64_t, bool>>{{id, false}}));
  // One record in total: saving the work state and the tasks along with the note publishes nothing
  // more.
  ASSERT_EQ(bus_->published.size(), 1u);
  EXPECT_EQ(bus_->published[0].envelope["thread_id"], "ta");
}

TEST_F(NotesTest, SaveIntegratedTaskTwiceKeepsTheFirstNote) {
  auto p = plan();
  ASSERT_TRUE(store_.SaveIntegratedTask(kCtx, p, note("T1", "first")));
  // Changes the work state between the two saves, so the test can tell a skipped note insert from
  // a skipped save.
  p.work->runs_used = 5;
  auto r = store_.SaveIntegratedTask(kCtx, p, note("T1", "second"));
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(db_.count("SELECT count(*) FROM plan_notes"), 1);
  EXPECT_EQ(db_.text("SELECT commit_sha FROM plan_notes"), "first");
  EXPECT_EQ(db_.count("SELECT runs_used FROM agent_plan_work WHERE plan_id = 'p1'"), 5)
      << "the work state is saved even when the note is kept";
  EXPECT_EQ(note_events().size(), 1u) << "a kept note raises no second event";
}

TEST_F(NotesTest, SaveIntegratedTaskWithoutCommands) {
  struct Case {
    std::string name;
    bool wired;
  };
  for (const auto& c : std::vector<Case>{
           {"task not done or QA not passed: the capture gives nothing", true},
           {"no memory store wired", false},
       }) {
    // Both cases save T1 of p1. Without this the second insert would be dropped by ON CONFLICT and
    // the check would read the first case's row.
    db_.exec("DELETE FROM plan_notes");
    Store store(*db_, c.wired ? &procedures_ : nullptr);
    auto p = plan();
    auto r = store.SaveIntegratedTask(kCtx, p, note());
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(db_.text("SELECT procedure_commands FROM plan_notes"), "{}") << c.name;
  }
}

TEST_F(NotesTest, SaveIntegratedTaskFailuresWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(store::Plan&)> change;
    bool capture_fails;
    bool nested;
    const Sentinel* want;  // null: the database's own error
  };
  // The cases fail at different steps: a missing work state before Capture is called, a capture
  // error before the write opens, an empty checkpoint in the work save inside the write, and a
  // nested call when the write itself is asked for.
  for (const auto& c : std::vector<Case>{
           {"capture fails", [](store::Plan&) {}, true, false, &ErrBadEvidence},
           {"no work state", [](store::Plan& p) { p.work.reset(); }, false, false, &ErrNoWorkState},
           {"work save refused (no checkpoint)", [](store::Plan& p) { p.work->checkpoint.clear(); }, false, false,
            nullptr},
           {"inside another write", [](store::Plan&) {}, false, true, &db::ErrNestedWrite},
       }) {
    procedures_.capture_error = c.capture_fails ? &ErrBadEvidence : nullptr;
    auto p = plan();
    c.change(p);
    // Starts as success, so the ASSERT_FALSE below also fails if the nested call never runs.
    Result<void> r;
    if (c.nested) {
      // The outer write passes its own context on and returns success whatever the inner call
      // gave. It commits, so the zero counts below show that the refused call added nothing to it.
      auto outer = db_->Write(kCtx, [&](const Context& wctx, db::Tx&) -> Result<void> {
        r = store_.SaveIntegratedTask(wctx, p, note());
        return {};
      });
      ASSERT_TRUE(outer) << outer.error().message();
    } else {
      r = store_.SaveIntegratedTask(kCtx, p, note());
    }
    ASSERT_FALSE(r) << c.name;
    if (c.want) {
      EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
    }
    EXPECT_EQ(db_.count("SELECT count(*) FROM plan_notes"), 0) << c.name;
    EXPECT_EQ(db_.count("SELECT count(*) FROM agent_plan_work"), 0) << c.name;
    EXPECT_EQ(db_.count("SELECT count(*) FROM agent_tasks"), 0) << c.name;
    EXPECT_TRUE(note_events().empty()) << c.name;
  }
}

TEST_F(NotesTest, PendingPlanNotes) {
  add_plan("p2", "tb", "pb", "verified");
  add_plan("pc", "tc", "pa", "cancelled");
  add_plan("pf", "td", "pa", "failed");
  add_plan("pr", "tr", "pr", "working");
  // p1's work row says trunk, which wins over the note's main. p2's is empty, so NULLIF makes it
  // NULL and the note's own develop is used.
  db_.exec("INSERT INTO agent_plan_work(plan_id, worktree, branch, git_dir, status, base_branch) "
           "VALUES('p1', '/wt', 'plan/p1', '/g', 'working', 'trunk'), ('p2', '/wt2', 'plan/p2', '/g', 'verified', '')");

  const auto from_work = add_note("p1", "pa", "T1", "main");
  const auto own_base = add_note("p2", "pb", "T1", "develop");
  const auto merged = add_note("p1", "pa", "T2", "main");
  db_.exec("UPDATE plan_notes SET merged_at = now() WHERE id = $1", {merged});
  add_note("p1", "pa", "T3", "");           // no base branch
  add_note("pc", "pa", "T1", "main");       // cancelled plan
  add_note("pf", "pa", "T1", "main");       // failed plan
  add_note("pr", "pr", "T1", "main");       // removed project
  add_note(std::nullopt, "pa", "T9", "main");  // no plan

  auto got = store_.PendingPlanNotes(kCtx);
  ASSERT_TRUE(got) << got.error().message();
  // In id order. Of the eight notes only these two pass the joins and the WHERE; the second has an
  // empty path because Beta's is NULL.
  EXPECT_EQ(*got, (std::vector<PendingPlanNote>{{from_work, "sha-T1", "trunk", "/a"},
                                                {own_base, "sha-T1", "develop", ""}}));
}

TEST_F(NotesTest, MarkPlanNoteMerged) {
  const auto open = add_note("p1", "pa", "T1", "main");
  const auto no_base = add_note("p1", "pa", "T2", "");
  const auto failing = add_note("p1", "pa", "T3", "main");
  bus_->published.clear();

  struct Case {
    std::string name;
    std::int64_t id;
    bool learn_fails;
    bool want_merged;  // the note is merged after the call
    std::vector<FakeProcedures::Learned> want_learned;
    std::vector<std::pair<std::int64_t, bool>> want_events;
  };
  // The order matters: the second case needs the note that the first one merged. In the last case
  // Learn sees the note merged on its write, then its error rolls the update back, so the note
  // stays unmerged and no event goes out.
  for (const auto& c : std::vector<Case>{
           {"unmerged note: merged and learned from on the same write", open, false, true, {{open, true}},
            {{open, true}}},
           {"merged again: nothing changes, nothing learned", open, false, true, {}, {}},
           {"no base branch: never merged", no_base, false, false, {}, {}},
           {"unknown note", 999, false, false, {}, {}},
           {"learning fails: the note stays unmerged", failing, true, false, {{failing, true}}, {}},
       }) {
    procedures_.learned.clear();
    bus_->published.clear();
    procedures_.learn_error = c.learn_fails ? &ErrLearn : nullptr;
    // The outer SELECT gives one row even for id 999, where the inner one finds nothing and yields
    // NULL.
    const auto before = db_.text("SELECT (SELECT merged_at FROM plan_notes WHERE id = $1)", {c.id});
    // A different tip for each case, so a later call that overwrote the merge commit would show in
    // the last check of this test.
    auto r = store_.MarkPlanNoteMerged(kCtx, c.id, "tip-" + c.name);
    if (c.learn_fails) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(ErrLearn)) << r.error().message();
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    }
    EXPECT_EQ(procedures_.learned.size(), c.want_learned.size()) << c.name;
    // The size check above does not stop the test, so the loop ends at the shorter list to stay in
    // range.
    for (std::size_t i = 0; i < std::min(procedures_.learned.size(), c.want_learned.size()); ++i) {
      EXPECT_EQ(procedures_.learned[i].note_id, c.want_learned[i].note_id) << c.name;
      EXPECT_TRUE(procedures_.learned[i].merged_on_its_write) << c.name;
    }
    EXPECT_EQ(note_events(), c.want_events) << c.name;
    // No such row, so there is nothing to read back.
    if (c.id == 999) continue;
    const auto after = db_.text("SELECT merged_at FROM plan_notes WHERE id = $1", {c.id});
    EXPECT_EQ(after != "<null>", c.want_merged) << c.name;
    if (!c.want_learned.empty() && c.want_merged) {
      EXPECT_EQ(db_.text("SELECT merged_at_commit FROM plan_notes WHERE id = $1", {c.id}), "tip-" + c.name);
    } else if (before != "<null>") {
      EXPECT_EQ(after, before) << c.name << ": an earlier merge is kept";
    }
  }
  EXPECT_EQ(db_.text("SELECT merged_at_commit FROM plan_notes WHERE id = $1", {open}),
            "tip-unmerged note: merged and learned from on the same write");
}

TEST_F(NotesTest, MarkPlanNoteMergedInsideAnotherWrite) {
  const auto id = add_note("p1", "pa", "T1", "main");
  Result<void> r;
  // The refusal is kept in r while the outer write succeeds, so the NULL merged_at below comes
  // from the refused call and not from a rollback.
  auto outer = db_->Write(kCtx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    r = store_.MarkPlanNoteMerged(wctx, id, "tip");
    return {};
  });
  ASSERT_TRUE(outer) << outer.error().message();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(db::ErrNestedWrite)) << r.error().message();
  EXPECT_EQ(db_.text("SELECT merged_at FROM plan_notes WHERE id = $1", {id}), "<null>");
}

TEST_F(NotesTest, ListPlanNotes) {
  add_plan("p2", "tb", "pb", "working");
  add_plan("pr", "tr", "pr", "working");
  const auto oldest = add_note("p1", "pa", "T1", "main", "2026-03-01T09:00:00.000000Z");
  // Same created_at as the next note, so only the id can order them: newest first puts tie_high
  // before tie_low.
  const auto tie_low = add_note("p1", "pa", "T2", "main", "2026-03-01T10:00:00.000000Z");
  const auto tie_high = add_note("p1", "pa", "T3", "main", "2026-03-01T10:00:00.000000Z");
  add_note(std::nullopt, "pa", "T4", "main", "2026-03-01T11:00:00.000000Z");  // no plan: never listed
  add_note("p2", "pb", "T1", "main");                                          // another project
  // Its project is removed, yet the listing still returns it; only the pending query leaves
  // removed projects out.
  const auto removed = add_note("pr", "pr", "T1", "main");
  db_.exec("UPDATE plan_notes SET merged_at = '2026-03-02T08:00:00.000000Z', merged_at_commit = 'tip' WHERE id = $1",
           {tie_low});

  struct Case {
    std::string project;
    std::string merged;
    std::vector<std::int64_t> want;
  };
  // The filter is matched exactly. "yes" and "TRUE" fall to ELSE 0 in the query and give an empty
  // list, not an error.
  for (const auto& c : std::vector<Case>{
           {"pa", "", {tie_high, tie_low, oldest}},
           {"pa", "all", {tie_high, tie_low, oldest}},
           {"pa", "true", {tie_low}},
           {"pa", "false", {tie_high, oldest}},
           {"pa", "yes", {}},
           {"pa", "TRUE", {}},
           {"pr", "", {removed}},
       }) {
    auto got = store_.ListPlanNotes(kCtx, c.project, c.merged);
    ASSERT_TRUE(got) << c.project << "/" << c.merged << ": " << got.error().message();
    std::vector<std::int64_t> ids;
    for (const auto& n : *got) ids.push_back(n.id);
    EXPECT_EQ(ids, c.want) << c.project << "/" << c.merged;
  }

  auto got = store_.ListPlanNotes(kCtx, "pa", "true");
  ASSERT_TRUE(got && got->size() == 1u);
  const auto& n = (*got)[0];
  EXPECT_EQ(n.plan_id, "p1");
  EXPECT_EQ(n.project_id, "pa");
  EXPECT_EQ(n.task_id, "T2");
  EXPECT_EQ(n.branch, "b");
  EXPECT_EQ(n.base_branch, "main");
  EXPECT_EQ(n.commit_sha, "sha-T2");
  EXPECT_EQ(n.created_at, at("2026-03-01T10:00:00Z"));
  EXPECT_EQ(n.merged_at, at("2026-03-02T08:00:00Z"));
  EXPECT_EQ(n.merged_at_commit, "tip");
  EXPECT_EQ(n.thread_id, "ta");
  // add_note leaves the column to its default, which has to read back as an empty list.
  EXPECT_TRUE(n.changed_files.empty());
}

// Saves through the store instead of add_note, so the file list is checked on its way in and out,
// and NULL merge columns come back as nullopt.
TEST_F(NotesTest, ListPlanNotesOfAnIntegratedTask) {
  auto p = plan();
  ASSERT_TRUE(store_.SaveIntegratedTask(kCtx, p, note()));
  auto got = store_.ListPlanNotes(kCtx, "pa", "false");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].changed_files, (std::vector<std::string>{"a.go", "b/c.go"}));
  EXPECT_EQ((*got)[0].merged_at, std::nullopt);
  EXPECT_EQ((*got)[0].merged_at_commit, std::nullopt);
}

// The position lookup finds no row and its ErrNoRows becomes ErrProjectNotFound, which tells an
// unknown project from a known one whose list is empty.
TEST_F(NotesTest, ListPlanNotesOfAnUnknownProject) {
  auto got = store_.ListPlanNotes(kCtx, "nope", "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrProjectNotFound)) << got.error().message();
}

}  // namespace
}  // namespace morvalix::store::planstore
