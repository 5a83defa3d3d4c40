// Quota blocks retried by themselves a minute after the provider's window
// resets, once per reset, on the fake clock.
#include <gtest/gtest.h>

#include "server/internal/work/engine/engine_test.h"

namespace morvalix::work {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Drives the engine's quota retry from outside: a plan blocked on quota is seeded, the fake
// provider is given its windows, a quota event goes in through Observe, and the stored lane is
// read back. Seeding and reset must come before observe, because that event is what makes the
// engine look at the windows and arm a retry. From there only the fake clock moves time, so a
// retry fires exactly when a test advances past it. The fake's list is guarded by a mutex, as the
// service may read it from another thread.
class FakeQuotas final : public QuotaStore {
 public:
  Result<std::vector<store::ProviderQuota>> Quotas(const Context&) override {
    std::lock_guard lock(mu);
    return quotas;
  }
  void reset(const std::string& provider, std::vector<std::pair<double, std::optional<std::string>>> windows) {
    std::lock_guard lock(mu);
    store::ProviderQuota q;
    q.provider = provider;
    // The binding named at hides the time helper of the same name, so the helper is called with
    // its namespace.
    for (const auto& [ratio, at] : windows) {
      q.windows.push_back(store::QuotaWindow{.id = "w", .used_ratio = ratio,
                                             .resets_at = at ? std::optional(testing::at(*at)) : std::nullopt});
    }
    quotas = {q};
  }
  std::mutex mu;
  std::vector<store::ProviderQuota> quotas;
};

// A plan blocked because T1's developer (claude) ran out of quota.
constexpr const char* kBlocked =
    R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1","step":"developer","queued_at":"2026-03-01T09:00:00Z",)"
    R"("blocked":{"task_id":"T1","category":"quota","detail":"usage limit","options":["retry","stop"]}}}})";

class Quota : public Engine {
 protected:
  Service& quotaService() {
    Options o = options();
    o.Quotas = &quotas_;
    return svc(o);
  }
  // The envelope carries a type and no figures, so the windows can only come from the quota store.
  void observe(Service& s) {
    contract::Envelope e;
    e.type = "quota.updated";
    s.Observe(e);
  }
  Checkpoint lane(const std::string& id = "p1") { return storedCheckpoint(id).lanes.at("T1"); }
  FakeQuotas quotas_;
};

TEST_F(Quota, TheFullestWindowsResetChoosesTheRetry) {
  struct Case {
    std::string name;
    std::vector<std::pair<double, std::optional<std::string>>> windows;
    std::string want;  // quota_retry_at; empty: none armed
  };
  // In the first row 1.0 beats 0.4, so 14:00 plus a minute is wanted although 12:00 comes sooner.
  const std::vector<Case> cases = {
      {"fullest window counts", {{0.4, "2026-03-01T12:00:00Z"}, {1.0, "2026-03-01T14:00:00Z"}}, "2026-03-01T14:01:00Z"},
      {"first of two full windows", {{1.0, "2026-03-01T15:00:00Z"}, {1.0, "2026-03-01T16:00:00Z"}}, "2026-03-01T15:01:00Z"},
      {"fullest window without a reset", {{0.4, "2026-03-01T12:00:00Z"}, {1.0, std::nullopt}}, ""},
  };
  Service& s = quotaService();
  for (const auto& c : cases) {
    // Removes the previous case's plan, so an armed time left from it cannot pass for this one's.
    db_.exec("DELETE FROM agent_plans");
    seed({.status = "blocked", .tasks = {{.id = "T1", .status = "blocked"}}, .checkpoint = kBlocked});
    quotas_.reset("claude", c.windows);
    observe(s);
    const Checkpoint got = lane();
    EXPECT_EQ(got.quota_retry_at, c.want) << c.name;
    ASSERT_TRUE(got.blocked) << c.name;
    EXPECT_EQ(got.blocked->resets_at.has_value(), !c.want.empty()) << c.name;
  }
}

TEST_F(Quota, RetriedOnceAMinuteAfterTheResetAndReArmedAfterARestart) {
  clock_.Set(at("2026-03-01T13:00:00Z"));
  Service& s = quotaService();
  seed({.status = "blocked", .tasks = {{.id = "T1", .status = "blocked"}}, .checkpoint = kBlocked});
  quotas_.reset("claude", {{1.0, "2026-03-01T14:00:00Z"}});
  observe(s);
  ASSERT_EQ(lane().quota_retry_at, "2026-03-01T14:01:00Z");
  EXPECT_EQ(lane().blocked->resets_at, at("2026-03-01T14:00:00Z"));

  // A restart: a new service re-arms the retry from the stored plan.
  s.Close();
  Service& again = quotaService();
  ASSERT_TRUE(again.Recover(kCtx));
  EXPECT_EQ(lane().quota_retry_at, "2026-03-01T14:01:00Z");
  EXPECT_TRUE(lane().blocked);

  // From 13:00 this lands exactly on the reset at 14:00, one minute short of the retry.
  clock_.Advance(60min);
  EXPECT_EQ(lane().quota_retry_used, "") << "retried at the reset itself";
  clock_.Advance(1min);
  const Checkpoint retried = lane();
  // The spent time moves from quota_retry_at to quota_retry_used, which is how the same reset is
  // known later.
  EXPECT_EQ(retried.quota_retry_used, "2026-03-01T14:01:00Z");
  EXPECT_EQ(retried.quota_retry_at, "");

  // Blocked again on the same reset: nothing new is armed; a later reset is.
  edit([](store::Plan& p, PlanCheckpoint& pc) {
    Checkpoint& c = pc.lanes.at("T1");
    // quota_retry_used is left as it is: 14:01 would match it and is not armed again, while 19:01
    // differs and is.
    c.run_id.clear();
    c.blocked = store::WorkDecision{.task_id = "T1", .category = "quota", .detail = "usage limit",
                                    .options = {"retry", "stop"}};
    p.status = "blocked";
    p.work->status = "blocked";
  });
  observe(again);
  EXPECT_EQ(lane().quota_retry_at, "");
  quotas_.reset("claude", {{1.0, "2026-03-01T19:00:00Z"}});
  observe(again);
  EXPECT_EQ(lane().quota_retry_at, "2026-03-01T19:01:00Z");
}

TEST_F(Quota, NoRetryTimerFiresIntoAClosedService) {
  clock_.Set(at("2026-03-01T13:00:00Z"));
  Options o = options();
  o.Quotas = &quotas_;
  // A dirty checkout puts the merge off instead of finishing it, which gives the service a second
  // timer.
  o.CheckMerge = [](const Context&, const std::string&, const store::PlanWork&) -> Result<gitops::MergeCheck> {
    return gitops::MergeCheck{.reason = "checkout_dirty", .detail = gitops::MergeDetail{.files = {"a"}}};
  };
  Service& s = svc(o);
  seed({.status = "blocked", .tasks = {{.id = "T1", .status = "blocked"}}, .checkpoint = kBlocked});
  seed({.id = "p2", .status = "verified", .pipeline = 2, .checkpoint = R"({"plan":{"step":"final"}})"});
  quotas_.reset("claude", {{1.0, "2026-03-01T14:00:00Z"}});
  observe(s);
  ASSERT_EQ(lane().quota_retry_at, "2026-03-01T14:01:00Z");
  ASSERT_TRUE(s.Merge(kCtx, "p2"));
  const auto updated_before = stored("p2").updated_at;

  // Both timers are armed; a second Close from another thread returns
  // only once the first is done, and nothing fires afterwards.
  std::thread other([&] { s.Close(); });
  s.Close();
  // Both Close calls must have returned before the clock moves to 15:00, past the retry at 14:01.
  other.join();
  clock_.Advance(2h);
  EXPECT_EQ(lane().quota_retry_used, "");
  // The armed time stays in the checkpoint, so a later start can arm it again.
  EXPECT_EQ(lane().quota_retry_at, "2026-03-01T14:01:00Z");
  EXPECT_EQ(stored("p2").updated_at, updated_before);
  EXPECT_FALSE(s.mergeRetryAt());
}

}  // namespace
}  // namespace morvalix::work
