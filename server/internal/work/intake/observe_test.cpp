/*
 * Drives runner events through the service and checks what they leave in the store. The main test
 * seeds, for each table row, a plan with one lane T1 whose run is R1, binds that run to the plan,
 * feeds the events one after another through the synchronous Observe, and reads the plan and its
 * checkpoint back. One service and one fake runner are shared by all rows, so each row clears the
 * tables and the list of cancelled runs first. The remaining tests cover events that must change
 * nothing and the token arithmetic of usageDelta on its own.
 */
#include <gtest/gtest.h>

#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/engine/internal.h"

namespace morvalix::work {
namespace {

using testing::Engine;
using testing::Seed;
using testing::kCtx;

// One event to deliver. The default event_id lacks the "browser:" prefix, so a row that leaves it
// alone is subject to the rule that a seq not above the lane's stored one is dropped.
struct Ev {
  std::string type;
  std::uint64_t seq;
  std::string payload = "{}";
  std::string event_id = "e";
};

// The stored state expected after the events. The defaults describe a lane that no event has
// touched, so a row expecting no change can pass an empty Want.
struct Want {
  std::string plan_status = "working";
  std::string task_status = "developing";
  bool started = false;
  std::string blocked;  // category; empty: none
  std::string detail;
  std::int64_t usage = 0;
  // The stored seq only rises: a browser event with seq 2 on a lane at 4 is counted, yet the lane
  // stays at 4.
  std::int64_t seq = 0;
  std::vector<std::string> cancelled = {};
};

struct Case {
  const char* name;
  std::string lane;  // the lane T1 (JSON)
  std::vector<Ev> events;
  Want want;
  // Goes into the team snapshot's settings; usage is compared with a token limit only when one is
  // set.
  std::optional<std::int64_t> token_budget = std::nullopt;
};

TEST_F(Engine, ObservedEventsOfARoleRun) {
  const std::string developing = R"({"task_id":"T1","step":"developer","run_id":"R1"})";
  // With seq already at 4, an ordinary event needs seq 5 or more to be acted on.
  const std::string started = R"({"task_id":"T1","step":"developer","run_id":"R1","started":true,"seq":4})";
  // The lane waits on a permission while at step verify, which is why a resolved permission
  // returns the task to checking and not to developing.
  const std::string asking =
      R"({"task_id":"T1","step":"verify","run_id":"R1","started":true,"seq":4,"blocked":{"task_id":"T1",)"
      R"("category":"permission","detail":"rm?","options":["answer","stop"]}})";
  // Some expected numbers follow from the order of steps in the intake. A start failure before the
  // start returns without a save, so the stored seq stays 0 although the event carried 1. An
  // automatic approval returns before any plan is loaded, so seq stays 4. With a budget of 150, a
  // report of 200 is counted first, then blocks the plan and cancels R1, so usage still reads 200.
  const Case cases[] = {
      {"run started", developing, {{"run.started", 1}}, {.started = true, .seq = 1}},
      {"same seq twice acts once", developing,
       {{"usage.updated", 1, R"({"input_tokens":60,"output_tokens":40})"},
        {"usage.updated", 1, R"({"input_tokens":60,"output_tokens":40})"}},
       {.started = true, .usage = 100, .seq = 1}},
      {"a browser event with a lower seq still counts", started,
       {{"usage.updated", 2, R"({"input_tokens":5})", "browser:x"}}, {.started = true, .usage = 5, .seq = 4}},
      {"cumulative report below what was counted adds nothing",
       R"({"task_id":"T1","step":"developer","run_id":"R1","usage":120})",
       {{"usage.updated", 1, R"({"cumulative":true,"input_tokens":100})"}}, {.started = true, .usage = 120, .seq = 1}},
      {"negative counts are ignored", developing,
       {{"usage.updated", 1, R"({"input_tokens":-50,"output_tokens":30,"cached_input_tokens":20})"}},
       {.started = true, .usage = 50, .seq = 1}},
      {"start failure before the start changes nothing", developing,
       {{"run.failed", 1, R"({"code":"cli_not_found","detail":"no claude"})"}}, {}},
      {"start failure after the start blocks for the user", developing,
       {{"run.started", 1}, {"run.failed", 2, R"({"code":"cli_not_found","detail":"no claude"})"}},
       {.plan_status = "blocked", .task_status = "blocked", .started = true, .blocked = "environment",
        .detail = "cli_not_found: no claude", .seq = 2}},
      {"rate limits block for the quota", started, {{"run.failed", 5, R"({"code":"rate_limited"})"}},
       {.plan_status = "blocked", .task_status = "blocked", .started = true, .blocked = "quota",
        .detail = "rate_limited", .seq = 5}},
      {"auth failures block for the account", started, {{"run.failed", 5, R"({"code":"auth_failed"})"}},
       {.plan_status = "blocked", .task_status = "blocked", .started = true, .blocked = "auth", .detail = "auth_failed",
        .seq = 5}},
      {"a permission request blocks", developing,
       {{"permission.required", 1, R"({"request_id":"q1","summary":"rm?","tool":"bash"})"}},
       {.plan_status = "blocked", .task_status = "blocked", .started = true, .blocked = "permission",
        .detail = R"({"request_id":"q1","summary":"rm?","tool":"bash"})", .seq = 1}},
      {"the tool's own approval is ignored", asking,
       {{"permission.resolved", 5, R"({"by":"auto","request":{"id":"q1"}})"}},
       {.plan_status = "blocked", .task_status = "blocked", .started = true, .blocked = "permission", .detail = "rm?",
        .seq = 4}},
      {"the user's answer resumes checking", asking, {{"permission.resolved", 5, R"({"by":"user","request":"q1"})"}},
       {.task_status = "checking", .started = true, .seq = 5}},
      {"over the token budget blocks and cancels", developing,
       {{"usage.updated", 1, R"({"input_tokens":200})"}},
       {.plan_status = "blocked", .task_status = "blocked", .started = true, .blocked = "budget",
        .detail = "plan_budget_exhausted", .usage = 200, .seq = 1, .cancelled = {"R1"}},
       150},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    const std::string thread_id = "t" + std::to_string(n + 10);
    // Every case's run is R1: the plans of the cases before go, so that the
    // recovery below finds R1 on this case's plan only.
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    thread(thread_id, "pa");
    std::string checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T1":)" + c.lane + "}}";
    // The lane's JSON decides how plan and task are seeded, so that all of them agree on being
    // blocked before the first event.
    const bool blocked = c.lane.find("\"blocked\"") != std::string::npos;
    seed(Seed{.id = id, .thread = thread_id, .status = blocked ? "blocked" : "working",
              .tasks = {{.id = "T1", .status = blocked ? "blocked" : "developing",
                         .evidence = blocked ? R"({"blocked_reason":"permission","detail":"rm?"})" : "{}"}},
              .checkpoint = checkpoint,
              .team = testing::snapshot({testing::worker("w1", "lead"), testing::worker("w2", "developer")},
                                        c.token_budget)});
    // The seed carries no decision, so a blocked plan gets its open question here; the row where
    // the user answers can then show that it is removed.
    if (blocked) {
      auto p = stored(id);
      p.work->decision = store::WorkDecision{.task_id = "T1", .category = "permission", .detail = "rm?",
                                             .options = {"answer", "stop"}};
      ASSERT_TRUE(plans_.SaveWork(kCtx, p));
    }
    // The fake runner outlives a row, and a cancel left from an earlier one would fail the
    // comparison below.
    runs_.cancelled.clear();
    if (!svc_) svc();
    // Observe drops an event whose run has no pending plan, so R1 has to be bound to this plan
    // before the first event.
    running(*svc_, "R1", id);
    for (const auto& ev : c.events) {
      contract::Envelope e;
      e.event_id = ev.event_id;
      e.run_id = "R1";
      e.seq = ev.seq;
      e.type = ev.type;
      e.payload = ev.payload;
      // Observe handles the event before it returns, unlike ObserveAsync, so the store can be read
      // straight after the loop.
      svc_->Observe(e);
    }
    auto p = stored(id);
    auto pc = storedCheckpoint(id);
    const Checkpoint& lane = pc.lanes.at("T1");
    EXPECT_EQ(p.status, c.want.plan_status);
    EXPECT_EQ((*p.tasks)[0].status, c.want.task_status);
    EXPECT_EQ(lane.started, c.want.started);
    EXPECT_EQ(lane.blocked ? lane.blocked->category : "", c.want.blocked);
    // A block is recorded in the lane's checkpoint, the plan's decision and the task's evidence;
    // the three must name the same category, and must all be empty once it is lifted.
    if (!c.want.blocked.empty()) {
      EXPECT_EQ(lane.blocked->detail, c.want.detail);
      ASSERT_TRUE(p.work->decision);
      EXPECT_EQ(p.work->decision->category, c.want.blocked);
      EXPECT_EQ(p.work->decision->task_id, "T1");
      EXPECT_EQ(evidenceText((*p.tasks)[0].evidence, "blocked_reason"), c.want.blocked);
    } else {
      EXPECT_FALSE(p.work->decision);
      EXPECT_EQ(evidenceText((*p.tasks)[0].evidence, "blocked_reason"), "");
    }
    EXPECT_EQ(lane.usage, c.want.usage);
    // The plan's total starts at 0 even where the lane is seeded with 120 tokens. That row's
    // cumulative report of 100 adds max(100 - 120, 0) = 0, so the lane keeps 120 and the plan
    // stays at 120 - 120 = 0.
    EXPECT_EQ(p.work->tokens_used, c.want.usage - (c.lane.find("\"usage\":120") != std::string::npos ? 120 : 0));
    EXPECT_EQ(lane.seq, c.want.seq);
    EXPECT_EQ(runs_.cancelled, c.want.cancelled);
  }
}

// The checkpoint names R1 from the start, but that alone does not make the event count: the run
// must also be known to the service, and the service must still be open.
TEST_F(Engine, EventsOfUnknownRunsAndAfterCloseAreDropped) {
  seed(Seed{.tasks = {{.id = "T1", .status = "developing"}},
            .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1","run_id":"R1"}}})"});
  auto& s = svc();
  auto before = stored().work->checkpoint;
  contract::Envelope e;
  e.run_id = "R1";
  e.seq = 1;
  e.type = "run.started";
  s.Observe(e);  // not one of the engine's runs
  EXPECT_EQ(stored().work->checkpoint, before);
  running(s, "R1");
  // The recovery saved the checkpoint again, in the engine's own encoding.
  before = stored().work->checkpoint;
  // R1 is now bound and seq 1 is new to the lane, so only the closed service keeps the event from
  // being applied.
  s.Close();
  s.Observe(e);
  EXPECT_EQ(stored().work->checkpoint, before);
}

// A plain report is growth in itself, so the 120 already used plays no part in the first row; a
// cumulative one is reduced by it, as in 100 + 50 - 120 = 30. An object without counts gives 0,
// while a count of the wrong type or text that is not JSON gives no value.
TEST(UsageDelta, Reports) {
  struct Case {
    const char* payload;
    std::int64_t used;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {R"({"input_tokens":100})", 120, 100},
      {R"({"cumulative":true,"input_tokens":100})", 120, 0},
      {R"({"cumulative":true,"input_tokens":100,"output_tokens":50})", 120, 30},
      {R"({"input_tokens":-5,"output_tokens":7})", 0, 7},
      {R"({})", 0, 0},
      {R"({"input_tokens":"many"})", 0, std::nullopt},
      {"not json", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usageDelta(c.payload, c.used), c.want) << c.payload;
}

}  // namespace
}  // namespace morvalix::work
