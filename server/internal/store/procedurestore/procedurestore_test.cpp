/*
 * Checks which commands are kept from a finished task, and how merged notes turn into procedure
 * records. The capture tests are pure: they build a plan in memory and compare the returned map.
 * The learning tests run on a real test database, where each step inserts a plan note, marks it
 * merged through the plan store and reads the memories table back as flat text. Records stay
 * between the steps of a test, so every expectation builds on the merges before it.
 */
#include "server/internal/store/procedurestore/procedurestore.h"

#include <gtest/gtest.h>

#include "server/internal/store/planstore/store.h"
#include "server/internal/store/memorystore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::procedurestore {
namespace {

using testing::kCtx;

// Task T0 always carries qa text that is not JSON, beside the T1 evidence under test. A successful
// capture for T1 therefore also shows that another task's bad evidence does not get in the way.
Plan planWith(const std::string& evidence, const std::string& checkpoint = "{}", const std::string& status = "done") {
  Plan p;
  p.id = "p1";
  p.work = PlanWork{};
  p.work->checkpoint = checkpoint;
  p.tasks = std::vector<AgentTask>{AgentTask{.task_id = "T0", .status = "done", .evidence = R"({"qa":"{oops"})"},
                                   AgentTask{.task_id = "T1", .status = status, .evidence = evidence}};
  return p;
}

// Four checks that must come out as two commands: the repeated "npm test" collapses into one, "git
// status" is left out, and the rest is sorted, so "CI=1 make build" comes first.
const std::string kPassed =
    R"({"qa":{"verdict":"pass","checks":[{"command":"npm test","exit_code":0,"result":"passed"},)"
    R"({"command":"git status","exit_code":0,"result":"passed"},{"command":"CI=1 make build","exit_code":0,"result":"passed"},)"
    R"({"command":"npm test","exit_code":0}]}})";

TEST(Capture, PassedQAGivesVerifyAndSetupCommands) {
  // Only "npm ci" may survive: "ls" is dropped although it exited with 0, and "make gen" has a
  // null exit code.
  const std::string setup = R"({"setup_commands":[{"command":"npm ci","exit_code":0},{"command":"ls","exit_code":0},)"
                            R"({"command":"make gen","exit_code":null}]})";
  struct Case {
    std::string name;
    Plan plan;
    // An empty map differs from a map with two empty lists. A passed QA without checks still gives
    // both keys, while a failed, blocked, unfinished or missing one gives no keys.
    planstore::ProcedureCommands want;
  } cases[] = {
      {"passed", planWith(kPassed, setup), {{"verify", {"CI=1 make build", "npm test"}}, {"setup", {"npm ci"}}}},
      {"qa as its JSON text", planWith(R"({"qa":"{\"verdict\":\"pass\",\"checks\":[]}"})"), {{"verify", {}}, {"setup", {}}}},
      {"failed", planWith(R"({"qa":{"verdict":"fail","checks":[{"command":"npm test","exit_code":0}]}})"), {}},
      {"blocked", planWith(R"({"qa":{"verdict":"blocked"}})"), {}},
      {"not done", planWith(kPassed, setup, "checking"), {}},
      {"no qa", planWith(R"({"dev_run_id":"r1"})"), {}},
  };
  for (auto& c : cases) {
    auto got = Capture("T1", c.plan);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A task id that the plan does not hold gives an empty map, not an error.
  auto none = Capture("T9", planWith(kPassed));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Capture, EvidenceOrCheckpointThatDoesNotDecodeFails) {
  EXPECT_FALSE(Capture("T0", planWith(kPassed))) << "qa text that is not JSON";
  EXPECT_FALSE(Capture("T1", planWith("not json")));
  // The QA evidence here is good, so the failure comes from the checkpoint alone.
  EXPECT_FALSE(Capture("T1", planWith(kPassed, "{broken")));
  EXPECT_FALSE(Capture("T1", planWith(R"({"qa":{"verdict":"pass","checks":"npm test"}})")));
}

class LearnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name, path) VALUES('pa', 'Alpha', '/a')");
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES('ta', 'pa', 'claude')");
    db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) "
             "VALUES('p1', 'ta', 'pa', 'verified', '{}')");
  }
  // A merged note with these commands, learnt from on its marking write.
  Result<void> merge(const std::string& task, const std::string& commands) {
    // Inserts one note and marks the highest id, which is the row just written.
    db_.exec("INSERT INTO plan_notes(plan_id, project_id, task_id, branch, base_branch, title, summary, review, "
             "commit_sha, procedure_commands) VALUES('p1', 'pa', $1, 'b', 'main', 't', 's', 'r', 'c', $2)",
             {task, commands});
    return plans_.MarkPlanNoteMerged(kCtx, db_.count("SELECT max(id) FROM plan_notes"), "tip");
  }
  // Gives one "status|reinforced_count|text" line per verify record, oldest first. Setup records
  // are not shown and need their own query; coalesce turns the NULL of an empty group into "".
  std::string procedures() {
    return db_.text("SELECT coalesce(group_concat(status || '|' || reinforced_count || '|' || text, char(10)), '') "
                    "FROM (SELECT * FROM memories WHERE kind = 'procedure' AND procedure_purpose = 'verify' "
                    "ORDER BY created_at, id)");
  }

  testing::TestDB db_;
  NoteProcedures procedures_;
  // Declared last because it is built from db_ and the address of procedures_, and members are
  // initialized in declaration order.
  planstore::Store plans_{*db_, &procedures_};
};

// The count goes from 0 to 1 when T2 repeats the text, and stays 1 when T3 replaces it.
TEST_F(LearnTest, TheSameCommandsReinforceOneAutomaticRecord) {
  ASSERT_TRUE(merge("T1", R"({"verify":["CI=1 make build","npm test"],"setup":["npm ci"]})"));
  EXPECT_EQ(procedures(), "auto|0|Bu projede doğrulama: `CI=1 make build`, `npm test`");
  EXPECT_EQ(db_.text("SELECT json_array(scope, origin, source_thread_id, status) FROM memories "
                     "WHERE procedure_purpose = 'setup'"),
            R"(["project","auto","ta","auto"])");
  EXPECT_EQ(db_.count("SELECT count(*) FROM memories WHERE last_seen_at IS NULL AND kind = 'procedure'"), 0);
  ASSERT_TRUE(merge("T2", R"({"verify":["CI=1 make build","npm test"],"setup":[]})"));
  EXPECT_EQ(procedures(), "auto|1|Bu projede doğrulama: `CI=1 make build`, `npm test`");
  ASSERT_TRUE(merge("T3", R"({"verify":["make check"]})"));
  EXPECT_EQ(procedures(), "auto|1|Bu projede doğrulama: `make check`") << "an automatic record takes the new text";
  ASSERT_TRUE(merge("T4", "{}"));
  // One verify and one setup record remain: neither the empty setup list of T2 nor the empty map
  // of T4 adds or removes one.
  EXPECT_EQ(db_.count("SELECT count(*) FROM memories WHERE kind = 'procedure'"), 2);
}

TEST_F(LearnTest, AVerifiedRecordStaysAndOtherCommandsAreProposedBesideIt) {
  ASSERT_TRUE(merge("T1", R"({"verify":["npm test"]})"));
  // Verified by plain SQL, so only the status changes and the later merges meet a protected
  // record.
  db_.exec("UPDATE memories SET status = 'verified' WHERE kind = 'procedure'");
  ASSERT_TRUE(merge("T2", R"({"verify":["npm test"]})"));
  EXPECT_EQ(procedures(), "verified|0|Bu projede doğrulama: `npm test`") << "a protected record is not reinforced";
  ASSERT_TRUE(merge("T3", R"({"verify":["make check"]})"));
  // The second differing text overwrites the open proposal, so "make check" is gone and one
  // proposal is left. T5 then repeats that proposal's text and raises its count to 1.
  ASSERT_TRUE(merge("T4", R"({"verify":["make check2"]})"));
  EXPECT_EQ(procedures(), "verified|0|Bu projede doğrulama: `npm test`\n"
                          "proposed|0|Bu projede doğrulama: `make check2`");
  ASSERT_TRUE(merge("T5", R"({"verify":["make check2"]})"));
  EXPECT_EQ(procedures(), "verified|0|Bu projede doğrulama: `npm test`\n"
                          "proposed|1|Bu projede doğrulama: `make check2`");
}

TEST_F(LearnTest, ADeletedTextIsNotLearntAgainAndAnUnmergedNoteIsAnError) {
  ASSERT_TRUE(merge("T1", R"({"verify":["npm test"]})"));
  const std::string id = db_.text("SELECT id FROM memories WHERE kind = 'procedure'");
  memorystore::Store memories(*db_);
  // Deleted through the memory store and not by SQL, because learning has to know that the user
  // removed this text.
  ASSERT_TRUE(memories.DeleteMemory(kCtx, id));
  ASSERT_TRUE(merge("T2", R"({"verify":["npm test"]})"));
  EXPECT_EQ(procedures(), "");

  db_.exec("INSERT INTO plan_notes(plan_id, project_id, task_id, branch, base_branch, title, summary, review, "
           "commit_sha) VALUES('p1', 'pa', 'T9', 'b', 'main', 't', 's', 'r', 'c')");
  const auto pending = db_.count("SELECT max(id) FROM plan_notes");
  // Learn is called directly on a note that was never marked merged, which the merge helper cannot
  // produce.
  auto r = db_->Write(kCtx, [&](const Context& c, db::Tx& tx) { return Learn(c, tx, pending); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(db::ErrNoRows));
}

}  // namespace
}  // namespace morvalix::store::procedurestore
