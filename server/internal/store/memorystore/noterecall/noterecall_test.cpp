/*
 * Runs the recall against a real test database, with notes written through the plan store instead
 * of by direct inserts. A small helper saves a note and by default marks it merged, and the tests
 * compare the returned ids and match flags with the ids it handed back. Between them the tests
 * cover the cap on unrelated notes, the order of the groups, the staff scope, and the dropping and
 * redacting of notes.
 */
#include "server/internal/store/memorystore/noterecall/noterecall.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "server/internal/store/planstore/store.h"
#include "server/internal/store/staff_context.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::memorystore::noterecall {
namespace {

using store::testing::kCtx;
using store::testing::RecordingWriter;
using store::testing::TestDB;

// Notes are made as the work engine makes them: saved with the integrated
// task, then marked merged, on a migrated database with the server's SQL
// functions. Project pa has plans p1 and p2 on plain threads and ps on staff
// agent sa's thread ts; pe has no notes at all.
class NoteRecallTest : public ::testing::Test {
 protected:
  // Rows go in parents first, because later ones name the ids of earlier ones: projects, staff
  // agents, threads, runs, then plans.
  void SetUp() override {
    db_->SetMemoryWriter(writer_);
    db_.exec("INSERT INTO projects(id, name, path) VALUES('pa', 'Alpha', '/a'), ('pe', 'Empty', '/e'), "
             "('pu', 'Unrelated', '/u')");
    db_.exec("INSERT INTO staff_agents(id, project_id, name, provider) VALUES('sa', 'pa', 'Sam', 'claude'), "
             "('sb', 'pa', 'Bo', 'claude')");
    db_.exec("INSERT INTO threads(id, project_id, provider, title) VALUES('ta', 'pa', 'claude', 'a'), "
             "('ta2', 'pa', 'claude', 'a2'), ('tu', 'pu', 'claude', 'u')");
    db_.exec("INSERT INTO threads(id, project_id, provider, title, staff_agent_id) "
             "VALUES('ts', 'pa', 'claude', 's', 'sa')");
    // The run that a note's evidence and an archived memory both name in the withdrawal test.
    db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider, actor_role) "
             "VALUES('dev1', 'ta', 'dev1', 'claude', 'developer')");
    plan("p1", "ta", "pa");
    plan("p2", "ta2", "pa");
    plan("ps", "ts", "pa");
    plan("pu1", "tu", "pu");
  }

  // Also remembers the plan's thread and project, which add() needs to fill in the plan it saves.
  // A plan not made here makes add() throw at the lookup.
  void plan(const std::string& id, const std::string& thread, const std::string& project) {
    db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, plan) "
             "VALUES($1, $2, $3, 'working', '{}', '{}')",
             {id, thread, project});
    plans_[id] = {thread, project};
  }

  // The defaults describe a merged note of plan p1, so a test names just what differs. Designated
  // initializers must follow this order of fields.
  struct Note {
    std::string plan = "p1";
    std::string task;
    std::string title;
    std::string summary;
    std::string review = "looks fine";
    std::vector<std::string> changed = {};
    bool merged = true;
    std::string dev_run = "";
  };
  // Saves the note with its integrated task (and merges it); its id.
  std::int64_t add(const Note& n) {
    store::Plan p;
    p.id = n.plan;
    p.thread_id = plans_.at(n.plan).first;
    p.project_id = plans_.at(n.plan).second;
    p.status = "working";
    p.team_snapshot = "{}";
    p.work = PlanWork{};
    p.work->status = "working";
    p.work->branch = "agent/" + n.plan;
    p.work->base_branch = "main";
    p.work->checkpoint = "{}";
    // With dev_run "dev1" the evidence is {"dev_run_id":"dev1"}; without a run it is an empty
    // object.
    const std::string evidence = n.dev_run.empty() ? "{}" : R"({"dev_run_id":")" + n.dev_run + R"("})";
    p.tasks = std::vector<AgentTask>{AgentTask{.task_id = n.task, .status = "done", .worker_id = "w2",
                                               .evidence = evidence}};
    PlanNote note{.task_id = n.task, .title = n.title, .summary = n.summary, .review = n.review,
                  .commit_sha = "c-" + n.task, .changed_files = n.changed};
    auto saved = store_.SaveIntegratedTask(kCtx, p, note);
    EXPECT_TRUE(saved) << saved.error().message();
    // Takes the highest id as that of the note just saved, which holds because a test adds its
    // notes one after another.
    const std::int64_t id = db_.count("SELECT max(id) FROM plan_notes");
    if (n.merged) {
      auto merged = store_.MarkPlanNoteMerged(kCtx, id, "tip-" + n.task);
      EXPECT_TRUE(merged) << merged.error().message();
    }
    return id;
  }

  // A failed recall is reported as a test failure and gives an empty list, so the checks after it
  // still run.
  std::vector<PlanNote> notes(const Query& q, const Context& ctx = kCtx) {
    auto got = Notes(ctx, *db_, q);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<PlanNote>{};
  }
  static std::vector<std::int64_t> ids(const std::vector<PlanNote>& ns) {
    std::vector<std::int64_t> out;
    for (const auto& n : ns) out.push_back(n.id);
    return out;
  }
  // The ids marked as related, kept in the order the recall returned them.
  static std::vector<std::int64_t> matched(const std::vector<PlanNote>& ns) {
    std::vector<std::int64_t> out;
    for (const auto& n : ns)
      if (n.context_matched) out.push_back(n.id);
    return out;
  }

  TestDB db_;
  std::shared_ptr<RecordingWriter> writer_ = std::make_shared<RecordingWriter>();
  // Built from db_, so it has to be declared after it: members are initialised in the order of
  // declaration.
  planstore::Store store_{*db_};
  std::map<std::string, std::pair<std::string, std::string>> plans_;
};

// Eight merged notes are made and none shares a word or path with the text, so the unrelated limit
// of five decides: made[7] down to made[3] come back and the three oldest are left out.
TEST_F(NoteRecallTest, WithoutRelatedNotesOnlyTheFiveNewestMergedComeBack) {
  EXPECT_TRUE(notes({.ProjectID = "pe", .PlanID = "p1", .Text = "anything"}).empty());
  std::vector<std::int64_t> made;
  for (int i = 1; i <= 8; ++i) {
    made.push_back(add({.plan = "pu1", .task = "T" + std::to_string(i), .title = "Colour tweak " + std::to_string(i),
                        .summary = "changed a shade", .changed = {"docs/c" + std::to_string(i) + ".md"}}));
  }
  // The plan and the word would both fit, but without a project nothing is returned.
  EXPECT_TRUE(notes({.ProjectID = "", .PlanID = "pu1", .Text = "colour"}).empty());
  auto got = notes({.ProjectID = "pu", .PlanID = "", .Text = "zebra crossing"});
  EXPECT_EQ(ids(got), (std::vector<std::int64_t>{made[7], made[6], made[5], made[4], made[3]}));
  EXPECT_TRUE(matched(got).empty());
}

// Covers the group order in one query: the word match has a rank above 0 and leads, the path match
// follows with rank 0, then the unrelated merged note, then the open notes with the newer one
// first.
TEST_F(NoteRecallTest, RelatedNotesFirstThenUnrelatedThenThePlansOpenNotes) {
  const auto by_path = add({.task = "T1", .title = "Route handler", .summary = "reworked the handler",
                            .changed = {"src/api/x.ts"}});
  const auto by_word = add({.task = "T2", .title = "Login form", .summary = "validation of the login form"});
  const auto other = add({.task = "T3", .title = "Readme", .summary = "typos"});
  const auto open1 = add({.task = "T4", .title = "Cache", .summary = "first open", .merged = false});
  const auto open2 = add({.task = "T5", .title = "Cache again", .summary = "second open", .merged = false});
  // Another plan's open note belongs to that plan only.
  add({.plan = "p2", .task = "T1", .title = "Login elsewhere", .summary = "login", .merged = false});

  // The text carries a word and a folder pattern on separate lines, so both ways of relating a
  // note are used at once.
  auto got = notes({.ProjectID = "pa", .PlanID = "p1", .Text = "login\nsrc/api/**"});
  EXPECT_EQ(ids(got), (std::vector<std::int64_t>{by_word, by_path, other, open2, open1}));
  EXPECT_EQ(matched(got), (std::vector<std::int64_t>{by_word, by_path}));

  // A changed file below the named folder relates the note with no shared word.
  got = notes({.ProjectID = "pa", .PlanID = "", .Text = "src/api/**"});
  // With no plan given the open notes stay out, and the path match is the one related note.
  EXPECT_EQ(matched(got), std::vector<std::int64_t>{by_path});
  EXPECT_EQ(got.front().id, by_path);
}

// Each dropped note also contains the word "login", so its absence comes from the filters and not
// from a failed match.
TEST_F(NoteRecallTest, InstructionsWithdrawnAndOtherStaffNotesAreDroppedAndSecretsRedacted) {
  // Joined from two pieces at run time, so the source text holds no whole token.
  const std::string secret = std::string("gh") + "p_" + "A1f7C8v4E5h8X5n1";
  const auto plain = add({.task = "T1", .title = "Login form", .summary = "login form added"});
  // Worded as a standing order to the agent, which is why it is missing from the expected lists.
  add({.task = "T2", .title = "Login rule", .summary = "Always run the login linter before you commit"});
  const auto leaked = add({.task = "T3", .title = "Login token", .summary = "login uses a token",
                           .review = "token " + secret + " was in the diff"});
  // Withdrawn through its run: the memory inserted next comes from the same run and is archived.
  add({.task = "T4", .title = "Login retry", .summary = "login retries", .dev_run = "dev1"});
  db_.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, source_run_id) "
           "VALUES('m1', 'project', 'pa', 'fact', 'login retries twice', 'archived', 'dev1')");
  // Plan ps runs on the thread of staff agent sa, so this note shows up for sa and not for sb or
  // for a context without a staff agent.
  const auto staff = add({.plan = "ps", .task = "T1", .title = "Login staff", .summary = "login for staff"});

  const Query q{.ProjectID = "pa", .PlanID = "p1", .Text = "login"};
  for (const auto& [who, want] : std::vector<std::pair<std::string, std::vector<std::int64_t>>>{
           {"", {plain, leaked}}, {"sb", {plain, leaked}}, {"sa", {plain, leaked, staff}}}) {
    SCOPED_TRACE("staff agent '" + who + "'");
    auto got = notes(q, who.empty() ? kCtx : WithStaffAgent(kCtx, who));
    auto sorted = ids(got);
    // Order by rank is not the subject here, so the ids are sorted to compare as a set.
    std::ranges::sort(sorted);
    EXPECT_EQ(sorted, want);
  }
  auto got = notes(q);
  auto it = std::ranges::find_if(got, [&](const PlanNote& n) { return n.id == leaked; });
  ASSERT_NE(it, got.end());
  EXPECT_EQ(it->review, "token [REDACTED] was in the diff");
  // Redaction touches the returned copy; the stored review keeps its text.
  EXPECT_EQ(db_.text("SELECT review FROM plan_notes WHERE id = $1", {leaked}), "token " + secret + " was in the diff");
}

}  // namespace
}  // namespace morvalix::store::memorystore::noterecall
