/*
 * Drives the service through Tick and Receive, without threads or waiting, against fakes of its
 * store, engine and runner. The fakes record the calls they get, and the tests read those records
 * to see what was claimed, sent, completed or failed. Time passes by handing Tick a later moment,
 * while quota ages are measured from the real clock. A test first ticks to get a job dispatched,
 * takes its task id from the sent command and then answers under that id.
 */
#include "server/internal/memory/consolidate/consolidate.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "server/internal/store/db/sqlite/pool.h"

namespace morvalix::memory::consolidate {
namespace {

using namespace std::chrono_literals;
namespace sc = store::consolidation;

const Context kCtx = Context::Background();
// Taken from the real clock because quota() stamps its entries from it and the retry path reads it
// as well. With a fixed date the quotas would look far too old or lie in the future.
const timefmt::Time kNow = timefmt::now();

// The defaults, half used and observed ten minutes ago, make an eligible quota. The tests spoil
// one of the two values, such as 0.8 used or an age of 120 minutes.
store::ProviderQuota quota(std::string provider, double used = 0.5, std::chrono::minutes age = 10min) {
  store::ProviderQuota q;
  q.provider = std::move(provider);
  q.observed_at = timefmt::now() - age;
  q.windows.push_back({"five_hour", used, std::nullopt, std::nullopt});
  return q;
}

// The id is enough, since eligibility compares nothing else of a reported provider.
contract::Provider provider(std::string id) {
  contract::Provider p;
  p.id = std::move(id);
  return p;
}

// Can be copied, so a test resets it by assignment. The service holds a pointer to the fixture's
// member, which stays valid across that.
class FakeStore final : public Store {
 public:
  Result<std::optional<sc::Job>> Claim(const Context&, const sc::Claim& c) override {
    // Recorded before the outcome is known, so claims also holds attempts that failed or found
    // nothing due.
    claims.push_back(c);
    if (claim_error) return fail(*claim_error);
    // A success with an empty optional, not an error: the service goes on to the next project.
    if (!due.contains(c.Project)) return std::optional<sc::Job>();
    sc::Job j;
    j.ID = "job-" + c.Project;
    j.Project = c.Project;
    // Carries the owner token over, so a completed job can be matched with the task id that was
    // sent.
    j.Owner = c.Owner;
    j.Input.records.push_back(sc::ConsolidationRecord{"sig", "m1"});
    j.Watermark = 3;
    return std::optional<sc::Job>(j);
  }
  Result<bool> Heartbeat(const Context&, const std::string& owner, timefmt::Time) override {
    beats.push_back(owner);
    // False plays the case of another claimant having taken over the job.
    return keep_lease;
  }
  Result<void> Fail(const Context&, const sc::Job& job) override {
    failed.push_back(job);
    return {};
  }
  Result<std::vector<std::string>> Projects(const Context&) override { return projects; }
  Result<void> Complete(const Context&, const sc::Job& job,
                        const std::vector<contract::ServerConsolidationOp>& ops) override {
    // Recorded before the error is returned, so a refused attempt counts too.
    completed.emplace_back(job, ops);
    if (complete_error) return fail(*complete_error);
    return {};
  }

  std::vector<std::string> projects{"p1", "p2"};
  std::set<std::string> due{"p1", "p2"};
  std::optional<Error> claim_error, complete_error;
  bool keep_lease = true;
  std::vector<sc::Claim> claims;
  std::vector<std::string> beats;
  std::vector<sc::Job> failed;
  std::vector<std::pair<sc::Job, std::vector<contract::ServerConsolidationOp>>> completed;
};

class FakeEngine final : public Engine {
 public:
  Result<contract::MemorySuggest> MemoryKeyEngine(const Context&, const std::string& project) override {
    contract::MemorySuggest s;
    // A project without an entry runs on claude. An entry with an empty string is different: it
    // stands for a project with no provider.
    s.provider = engines.contains(project) ? engines[project] : "claude";
    s.model = "claude-opus-run";
    return s;
  }
  Result<store::MemorySettings> MemorySettings(const Context&) override { return settings; }
  Result<std::vector<store::ProviderQuota>> Quotas(const Context&) override { return quotas; }

  store::MemorySettings settings{true, 12000, "", ""};
  std::map<std::string, std::string> engines;
  std::vector<store::ProviderQuota> quotas{quota("claude"), quota("codex")};
};

class FakeRunner final : public Runner {
 public:
  Result<void> Dispatch(const Context&, const contract::MemorySuggest& c) override {
    // Recorded even when the runner is down, so sent counts attempts and not deliveries.
    sent.push_back(c);
    if (down) return fail("no runner connected");
    return {};
  }
  std::vector<contract::Provider> Providers() override { return providers; }

  bool down = false;
  std::vector<contract::Provider> providers{provider("claude"), provider("codex")};
  std::vector<contract::MemorySuggest> sent;
};

class Consolidate : public ::testing::Test {
 protected:
  // new_id returns the same text each time, which makes task ids predictable but also gives two
  // jobs of one service the same id. idle is left at zero, so the constructor's default applies. A
  // Service holds a mutex and cannot be moved; returning it works because the object is built
  // directly in the caller's variable.
  Service make() {
    Options o;
    o.store = &store;
    o.engine = &engine;
    o.runner = &runner;
    o.new_id = [] { return std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ"); };
    return Service(std::move(o));
  }
  // Without an error and without operations this is a successful answer that changes nothing.
  contract::ServerMemorySuggestions answer(std::string task, std::string error = "") {
    contract::ServerMemorySuggestions f;
    f.kind = "memory.suggestions";
    f.task_id = std::move(task);
    f.error = std::move(error);
    return f;
  }

  FakeStore store;
  FakeEngine engine;
  FakeRunner runner;
};

TEST_F(Consolidate, OnlyAnEligibleProviderGetsTheFirstDueProject) {
  const auto stale = quota("claude", 0.5, 120min);
  struct Case {
    // In p1_engine "-" stands for no provider. p2 has no engine entry in these cases and so runs
    // on claude, which is why a stale or unreported claude leaves nothing to send for either
    // project.
    const char* name;
    std::vector<store::ProviderQuota> quotas;
    std::vector<contract::Provider> providers;
    std::string p1_engine;
    std::string want;  // the project dispatched, or ""
  } cases[] = {
      {"both eligible: the first project only", {quota("claude")}, {provider("claude")}, "claude", "p1"},
      {"p1's provider at 0.8: p2", {quota("claude"), quota("codex", 0.8)}, {provider("claude"), provider("codex")},
       "codex", "p2"},
      {"a quota older than an hour", {stale}, {provider("claude")}, "claude", ""},
      {"a provider the runner does not report", {quota("claude")}, {}, "claude", ""},
      {"no provider (no thread, no setting)", {quota("claude")}, {provider("claude")}, "-", "p2"},
  };
  for (const auto& c : cases) {
    FakeStore s;
    store = s;
    engine.quotas = c.quotas;
    // Turns "-" into an entry with an empty string; leaving the entry out would give p1 claude
    // instead.
    engine.engines = {{"p1", c.p1_engine == "-" ? "" : c.p1_engine}};
    runner.providers = c.providers;
    runner.sent.clear();
    auto svc = make();
    ASSERT_TRUE(svc.Tick(kCtx, kNow)) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(runner.sent.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(runner.sent.size(), 1u) << c.name;
    ASSERT_FALSE(store.claims.empty());
    // The last claim is the dispatched one, because the loop ends there. An ineligible p1 is
    // skipped before the store is asked.
    EXPECT_EQ(store.claims.back().Project, c.want) << c.name;
    // Shows that the zero in the options was replaced before the claim was made.
    EXPECT_EQ(store.claims.back().Idle, kIdle) << c.name;
    const auto& cmd = runner.sent[0];
    EXPECT_EQ(cmd.task_id, "consolidate-ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    ASSERT_TRUE(cmd.consolidation) << c.name;
    // The expected text is encoded from the record that FakeStore puts into a claimed job, so the
    // input must reach the command unchanged.
    EXPECT_EQ(*cmd.consolidation, sc::encode(sc::Consolidation{{sc::ConsolidationRecord{"sig", "m1"}}, {}}));
    EXPECT_TRUE(cmd.transcript.empty());
  }
}

TEST_F(Consolidate, AnActiveJobIsKeptAliveUntilItsAnswerIsLate) {
  auto svc = make();
  ASSERT_TRUE(svc.Tick(kCtx, kNow));
  ASSERT_EQ(runner.sent.size(), 1u);
  // Automatic memory off: no new job, but the running one keeps its lease.
  engine.settings.auto_ = false;
  ASSERT_TRUE(svc.Tick(kCtx, kNow + 30s));
  // One second under the limit still renews the lease. Together with the tick at 30 seconds that
  // makes two beats, as the first tick only dispatched.
  ASSERT_TRUE(svc.Tick(kCtx, kNow + 359s));
  EXPECT_EQ(store.beats.size(), 2u);
  EXPECT_TRUE(store.failed.empty());
  // The limit itself is already too late: 360 is not less than 360, so this tick fails the job and
  // sends no heartbeat.
  ASSERT_TRUE(svc.Tick(kCtx, kNow + 360s));
  ASSERT_EQ(store.failed.size(), 1u);
  EXPECT_EQ(store.failed[0].Error, "") << "the store records provider_error for an empty code";
  // The slot is free again: the next step starts nothing with auto off.
  ASSERT_TRUE(svc.Tick(kCtx, kNow + 390s));
  EXPECT_EQ(store.beats.size(), 2u);
  EXPECT_EQ(runner.sent.size(), 1u);
}

TEST_F(Consolidate, ALostLeaseDropsTheJobAndAFailedDispatchCountsAsAFailure) {
  auto svc = make();
  ASSERT_TRUE(svc.Tick(kCtx, kNow));
  store.keep_lease = false;
  ASSERT_TRUE(svc.Tick(kCtx, kNow + 30s));
  // Dropping the job records no failure, since it belongs to someone else now.
  EXPECT_TRUE(store.failed.empty());
  auto late = svc.Receive(kCtx, answer(runner.sent[0].task_id));
  ASSERT_TRUE(late);
  EXPECT_TRUE(*late);
  EXPECT_TRUE(store.completed.empty()) << "an answer for a dropped job is consumed";

  runner.down = true;
  // With no active job this tick claims p1 again. The dispatch fails, the claim is handed back as
  // a failure, and the error still reaches the caller.
  auto r = svc.Tick(kCtx, kNow + 60s);
  ASSERT_FALSE(r);
  ASSERT_EQ(store.failed.size(), 1u);
  EXPECT_EQ(store.failed[0].Error, "");
}

TEST_F(Consolidate, AnswersAreTakenOnlyForTheActiveTask) {
  auto svc = make();
  // Sent before any tick, so the prefix alone decides that the frame is not for this service.
  auto other = svc.Receive(kCtx, answer("memory-capture-1"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other) << "another service's frame is passed on";
  ASSERT_TRUE(svc.Tick(kCtx, kNow));
  const std::string task = runner.sent[0].task_id;
  auto stale = svc.Receive(kCtx, answer("consolidate-OLD"));
  ASSERT_TRUE(stale);
  // The prefix matches but the id does not: the frame is consumed so that the runner stops sending
  // it, and nothing is stored.
  EXPECT_TRUE(*stale);
  EXPECT_TRUE(store.completed.empty());

  auto f = answer(task);
  f.operations.push_back({"keep", {"m1"}, "", "", "fine", {{"m1", "q"}}});
  auto done = svc.Receive(kCtx, f);
  ASSERT_TRUE(done && *done);
  ASSERT_EQ(store.completed.size(), 1u);
  // Owner and task id are the same token, so this proves that the claimed job was the one
  // completed.
  EXPECT_EQ(store.completed[0].first.Owner, task);
  EXPECT_EQ(store.completed[0].second.size(), 1u);
  // The job is done: a repeat of the answer changes nothing.
  ASSERT_TRUE(svc.Receive(kCtx, f));
  EXPECT_EQ(store.completed.size(), 1u);
}

TEST_F(Consolidate, RefusedAnswersFailTheJobAndPassingErrorsKeepIt) {
  // kept tells whether the job survives the error and the frame has to come again. The first case
  // is wrapped to show that the error is recognised through added context.
  struct Case {
    const char* name;
    Error error;
    bool kept;
  } cases[] = {
      {"invalid", Error(sc::ErrInvalid).wrap("complete consolidation"), false},
      {"stale", Error(sc::ErrStale), false},
      {"a trigger's refusal", store::db::sqlite::SQLiteError(1811, "memory_source_protected"), false},
      {"a busy database", store::db::sqlite::SQLiteError(5, "database is locked"), true},
  };
  for (const auto& c : cases) {
    // Clears the records and the error of the previous case, so the counts below belong to one
    // case.
    store = FakeStore();
    runner.sent.clear();
    store.complete_error = c.error;
    auto svc = make();
    ASSERT_TRUE(svc.Tick(kCtx, kNow));
    auto r = svc.Receive(kCtx, answer(runner.sent[0].task_id));
    if (c.kept) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(store.failed.empty()) << c.name;
      // Sent again and stored this time.
      store.complete_error.reset();
      // The same task id is accepted again because the passing error left the job active.
      ASSERT_TRUE(svc.Receive(kCtx, answer(runner.sent[0].task_id))) << c.name;
      // Both attempts are counted, the failed one and the one that was stored.
      EXPECT_EQ(store.completed.size(), 2u) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    ASSERT_EQ(store.failed.size(), 1u) << c.name;
    // The store's own reason is only logged; the job gets this one code for all three refusals.
    EXPECT_EQ(store.failed[0].Error, "invalid_output") << c.name;
  }
}

TEST_F(Consolidate, AnInvalidModelIsRetriedOnceOnTheFallback) {
  // The settings choose codex, and claude, which the engine fake names for the project, becomes
  // the fallback.
  engine.settings.suggest_provider = "codex";
  engine.settings.suggest_model = "gpt-mini";
  auto svc = make();
  ASSERT_TRUE(svc.Tick(kCtx, kNow));
  ASSERT_EQ(runner.sent.size(), 1u);
  const auto first = runner.sent[0];
  EXPECT_EQ(first.provider, "codex");
  EXPECT_EQ(first.fallback_provider, "claude");

  ASSERT_TRUE(svc.Receive(kCtx, answer(first.task_id, "model_invalid")));
  ASSERT_EQ(runner.sent.size(), 2u);
  const auto retry = runner.sent[1];
  // The suffix keeps the prefix in front, so the second answer is still recognised as this
  // service's.
  EXPECT_EQ(retry.task_id, first.task_id + "-fallback");
  EXPECT_EQ(retry.provider, "claude");
  EXPECT_EQ(retry.model, std::optional<std::string>("claude-opus-run"));
  // The fallback gets the same input as the first attempt; just the provider, model and task id
  // change.
  EXPECT_EQ(retry.consolidation, first.consolidation);
  EXPECT_TRUE(store.failed.empty());

  // The old task's answer is dropped now; a second invalid model fails.
  ASSERT_TRUE(svc.Receive(kCtx, answer(first.task_id)));
  EXPECT_TRUE(store.completed.empty());
  ASSERT_TRUE(svc.Receive(kCtx, answer(retry.task_id, "model_invalid")));
  // Still two: the second invalid model does not lead to a third dispatch, although claude's quota
  // has room.
  EXPECT_EQ(runner.sent.size(), 2u);
  ASSERT_EQ(store.failed.size(), 1u);
  EXPECT_EQ(store.failed[0].Error, "model_invalid");
}

TEST_F(Consolidate, NoRetryWithoutAnEligibleFallbackOrForOtherCodes) {
  struct Case {
    const char* name;
    std::string code;
    std::vector<store::ProviderQuota> quotas;
  } cases[] = {
      {"the fallback's quota is spent", "model_invalid", {quota("codex"), quota("claude", 0.9)}},
      {"another code", "provider_error", {quota("codex"), quota("claude")}},
  };
  for (const auto& c : cases) {
    store = FakeStore();
    runner.sent.clear();
    engine.settings.suggest_provider = "codex";
    engine.settings.suggest_model = "gpt-mini";
    // codex must be eligible for the first dispatch, so the quotas of the case are put in place
    // only after the tick.
    engine.quotas = {quota("codex"), quota("claude")};
    auto svc = make();
    ASSERT_TRUE(svc.Tick(kCtx, kNow));
    // The retry reads the quotas afresh, so claude at 0.9 rules it out although it had room when
    // the job was sent. In the second case the quotas would allow a retry and the code alone
    // prevents it.
    engine.quotas = c.quotas;
    ASSERT_TRUE(svc.Receive(kCtx, answer(runner.sent[0].task_id, c.code)));
    EXPECT_EQ(runner.sent.size(), 1u) << c.name;
    ASSERT_EQ(store.failed.size(), 1u) << c.name;
    // The job fails with the code from the runner, not with one of the service's own.
    EXPECT_EQ(store.failed[0].Error, c.code) << c.name;
  }
}

}  // namespace
}  // namespace morvalix::memory::consolidate
