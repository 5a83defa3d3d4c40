#include "server/internal/store/lessonstore/lessonstore.h"

#include <gtest/gtest.h>

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::lessonstore {
namespace {

using testing::kCtx;

std::string qa(const std::string& verdict, const std::string& run, const std::string& summary = "") {
  return R"({"dev_run_id":"dev-)" + run + R"(","qa":{"verdict":")" + verdict + R"(","run_id":")" + run +
         R"(","summary":")" + summary + R"("}})";
}

class LessonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name, path) VALUES('pa', 'Alpha', '/a')");
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES('ta', 'pa', 'claude')");
    db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) "
             "VALUES('p1', 'ta', 'pa', 'verified', '{}')");
  }
  // A done task whose attempts had these evidences, oldest first, with its merged note.
  std::int64_t task(const std::string& id, const std::vector<std::string>& attempts) {
    db_.exec("INSERT INTO agent_tasks(plan_id, task_id, status, round, worker_id, commits, evidence) "
             "VALUES('p1', $1, 'done', 1, 'w2', '[]', $2)",
             {id, attempts.back()});
    for (const auto& e : attempts) {
      db_.exec("INSERT INTO agent_task_history(plan_id, task_id, snapshot) VALUES('p1', $1, json_object('evidence', "
               "json($2)))",
               {id, e});
    }
    db_.exec("INSERT INTO plan_notes(plan_id, project_id, task_id, branch, base_branch, title, summary, review, "
             "commit_sha, merged_at) VALUES('p1', 'pa', $1, 'b', 'main', 't', 's', 'r', 'c', now())",
             {id});
    return db_.count("SELECT max(id) FROM plan_notes");
  }
  Result<void> learn(std::int64_t note) {
    return db_->Write(kCtx, [&](const Context& c, db::Tx& tx) { return Learn(c, tx, note); });
  }
  Result<void> outcome(const std::vector<AgentTask>& tasks) {
    return db_->Write(kCtx, [&](const Context& c, db::Tx& tx) { return Outcome(c, tx, tasks); });
  }
  Result<void> outcome(const AgentTask& t) { return outcome(std::vector<AgentTask>{t}); }
  // A lesson with its citation by run at its current revision.
  std::string cited_lesson(const std::string& text, const std::vector<std::string>& runs) {
    db_.exec("INSERT INTO memories(scope, project_id, kind, lesson, text, status, origin) "
             "VALUES('project', 'pa', 'procedure', 1, $1, 'auto', 'auto')",
             {text});
    const std::string id = db_.text("SELECT id FROM memories WHERE text = $1", {text});
    for (const auto& run : runs) {
      db_.exec("INSERT INTO memory_usage_signals(memory_id, run_id, via, role, revision) "
               "SELECT $1, $2, 'cited', 'qa', revision FROM memories WHERE id = $1",
               {id, run});
    }
    return id;
  }
  std::string counts() {
    return db_.text("SELECT group_concat(text || ':' || helpful || '/' || harmful, ',') FROM "
                    "(SELECT * FROM memories WHERE lesson = 1 ORDER BY text)");
  }
  std::string lessons() {
    return db_.text("SELECT coalesce(group_concat(json_array(text, stated_by, source_run_id, helpful, harmful, kind, "
                    "status), char(10)), '') FROM (SELECT * FROM memories WHERE lesson = 1 ORDER BY id)");
  }
  testing::TestDB db_;
};

TEST_F(LessonTest, AFailedThenPassedTaskTeachesItsLatestFailure) {
  ASSERT_TRUE(learn(task("T1", {qa("pass", "q0")})));
  EXPECT_EQ(lessons(), "") << "passed at once: nothing to learn";

  const auto note = task("T2", {qa("fail", "q1", "old failure"), qa("fail", "q2", "flaky test in cache layer"),
                                qa("pass", "q3")});
  ASSERT_TRUE(learn(note));
  EXPECT_EQ(lessons(), R"(["flaky test in cache layer","assistant","q2",1,0,"procedure","auto"])");
  ASSERT_TRUE(learn(note));
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_lesson_sources"), 1) << "a task teaches once";

  ASSERT_TRUE(learn(task("T3", {qa("fail", "q4", "Flaky  test in cache layer"), qa("pass", "q5")})));
  EXPECT_EQ(lessons(), R"(["flaky test in cache layer","assistant","q2",2,0,"procedure","auto"])")
      << "the same text after normalising";
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_lesson_sources"), 2);
}

TEST_F(LessonTest, LongSummariesAreCutAndEmptyOrSecretOnesTeachNothing) {
  std::string long_text;
  for (int i = 0; i < 500; ++i) long_text += "ğ";
  ASSERT_TRUE(learn(task("T1", {qa("fail", "q1", long_text), qa("pass", "q2")})));
  EXPECT_EQ(db_.count("SELECT length(text) FROM memories WHERE lesson = 1"), 300);
  ASSERT_TRUE(learn(task("T2", {qa("fail", "q3", "   "), qa("pass", "q4")})));
  ASSERT_TRUE(learn(task("T3", {qa("fail", "q5", "token ghp_0123456789abcdefghijklmnopqrstuvwxyzAB"), qa("pass", "q6")})));
  EXPECT_EQ(db_.count("SELECT count(*) FROM memories WHERE lesson = 1"), 1);
}

TEST_F(LessonTest, OutcomeScoresCurrentCitationsOncePerQARun) {
  ASSERT_TRUE(learn(task("T1", {qa("fail", "q1", "flaky cache"), qa("pass", "q2")})));
  ASSERT_TRUE(learn(task("T2", {qa("fail", "q3", "slow build"), qa("pass", "q4")})));
  ASSERT_TRUE(learn(task("T3", {qa("fail", "q5", "missing env"), qa("pass", "q6")})));
  const std::string cited = db_.text("SELECT id FROM memories WHERE text = 'flaky cache'");
  const std::string old_revision = db_.text("SELECT id FROM memories WHERE text = 'slow build'");
  const std::string file_state = db_.text("SELECT id FROM memories WHERE text = 'missing env'");
  // Cited by both the developer and the QA run: scored once.
  for (const std::string run : {"dev-r9", "r9"}) {
    db_.exec("INSERT INTO memory_usage_signals(memory_id, run_id, via, role, revision, file_state) "
             "SELECT $1, $2, 'cited', $3, revision, '' FROM memories WHERE id = $1",
             {cited, run, run == "r9" ? "qa" : "developer"});
  }
  db_.exec("INSERT INTO memory_usage_signals(memory_id, run_id, via, role, revision, file_state) "
           "SELECT $1, 'r9', 'cited', 'qa', revision - 1, '' FROM memories WHERE id = $1",
           {old_revision});
  db_.exec("INSERT INTO memory_usage_signals(memory_id, run_id, via, role, revision, file_state) "
           "SELECT $1, 'r9', 'cited', 'qa', revision, 'changed' FROM memories WHERE id = $1",
           {file_state});
  const std::string before = counts();
  AgentTask t{.task_id = "T9", .status = "done", .evidence = qa("pass", "r9")};
  ASSERT_TRUE(outcome(t));
  ASSERT_TRUE(outcome(t));
  EXPECT_EQ(counts(), "flaky cache:2/0,missing env:1/0,slow build:1/0") << before;
  t.evidence = qa("fail", "r10");
  db_.exec("INSERT INTO memory_usage_signals(memory_id, run_id, via, role, revision) "
           "SELECT $1, 'r10', 'cited', 'qa', revision FROM memories WHERE id = $1",
           {cited});
  ASSERT_TRUE(outcome(t));
  EXPECT_EQ(counts(), "flaky cache:2/1,missing env:1/0,slow build:1/0");
  for (const std::string e : {"not json", R"({"qa":{"verdict":"pass"}})", R"({"qa":{"verdict":"blocked","run_id":"r9"}})"}) {
    t.evidence = e;
    EXPECT_TRUE(outcome(t)) << e;
  }
  EXPECT_EQ(counts(), "flaky cache:2/1,missing env:1/0,slow build:1/0");

  // A record cited before it was made a lesson, and a citation withdrawn.
  db_.exec("INSERT INTO memories(id, scope, project_id, kind, text, status) "
           "VALUES('m-late', 'project', 'pa', 'procedure', 'late lesson', 'auto')");
  for (const std::string& id : {std::string("m-late"), cited}) {
    db_.exec("INSERT INTO memory_usage_signals(memory_id, run_id, via, role, revision) "
             "SELECT $1, 'r11', 'cited', 'qa', revision FROM memories WHERE id = $1",
             {id});
  }
  db_.exec("UPDATE memories SET lesson = 1 WHERE id = 'm-late'");
  db_.exec("DELETE FROM memory_usage_signals WHERE memory_id = $1 AND run_id = 'r11'", {cited});
  t.evidence = qa("pass", "r11");
  ASSERT_TRUE(outcome(t));
  EXPECT_EQ(counts(), "flaky cache:2/1,late lesson:1/0,missing env:1/0,slow build:1/0");
}

// A save scores all its tasks at once: each QA run counts once per lesson
// whichever tasks name it, and a task without a verdict leaves the others
// scored.
TEST_F(LessonTest, OutcomeScoresTheTasksOfOneSaveTogether) {
  cited_lesson("shared cache", {"dev-q1", "q1", "q2"});
  cited_lesson("slow build", {"q2"});
  cited_lesson("uncited", {});
  cited_lesson("written apart", {"q5", "q6"});
  const std::vector<AgentTask> tasks{
      {.task_id = "T1", .status = "done", .evidence = qa("pass", "q1")},
      {.task_id = "T2", .status = "done", .evidence = qa("fail", "q2")},
      {.task_id = "T3", .status = "developing", .evidence = "{}"},
      // A task saved again under another id with the same QA run.
      {.task_id = "T4", .status = "done", .evidence = qa("fail", "q2")},
      // The verdict kept as its JSON text, and a run id written with an escape.
      {.task_id = "T5", .status = "done", .evidence = R"({"qa":"{\"verdict\":\"pass\",\"run_id\":\"q5\"}"})"},
      {.task_id = "T6", .status = "done", .evidence = R"({"qa":{"verdict":"fail","run_id":"q\u0036"}})"},
  };
  ASSERT_TRUE(outcome(tasks));
  EXPECT_EQ(counts(), "shared cache:1/1,slow build:0/1,uncited:0/0,written apart:1/1");
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_lesson_outcomes"), 5);
  ASSERT_TRUE(outcome(tasks));
  EXPECT_EQ(counts(), "shared cache:1/1,slow build:0/1,uncited:0/0,written apart:1/1") << "saved again: scored already";
  ASSERT_TRUE(outcome(std::vector<AgentTask>{}));

  // A save of more tasks than one lookup takes scores the last ones too.
  cited_lesson("late in a big plan", {"b1", "b10"});
  std::vector<AgentTask> many;
  for (int i = 1; i <= 10; ++i) {
    many.push_back({.task_id = "B" + std::to_string(i), .status = "done", .evidence = qa("pass", "b" + std::to_string(i))});
  }
  ASSERT_TRUE(outcome(many));
  EXPECT_EQ(db_.text("SELECT helpful || '/' || harmful FROM memories WHERE text = 'late in a big plan'"), "2/0");
}

}  // namespace
}  // namespace morvalix::store::lessonstore
