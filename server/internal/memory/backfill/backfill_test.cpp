#include "server/internal/memory/backfill/backfill.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace morvalix::memory::backfill {
namespace {

using namespace std::chrono_literals;

const timefmt::Time kNow = timefmt::Time{} + std::chrono::hours(24 * 365 * 56);

store::ProviderQuota quota(std::string provider, std::chrono::minutes age, std::vector<double> used,
                           std::optional<std::string> status = std::nullopt) {
  store::ProviderQuota q;
  q.provider = std::move(provider);
  q.status = std::move(status);
  q.observed_at = kNow - age;
  for (double u : used) q.windows.push_back({"w", u, std::nullopt, std::nullopt});
  return q;
}

TEST(BackfillEligible, OnlyAFreshQuotaWithRoomInEveryWindow) {
  auto unobserved = quota("claude", 0min, {0.5});
  unobserved.observed_at.reset();
  struct Case {
    const char* name;
    store::ProviderQuota q;
    bool want;
  } cases[] = {
      {"ten minutes old, windows at 0.5", quota("claude", 10min, {0.5, 0.5}), true},
      {"an hour old", quota("claude", 60min, {0.5}), true},
      {"two hours old", quota("claude", 120min, {0.5}), false},
      {"never observed", unobserved, false},
      {"no window", quota("claude", 10min, {}), false},
      {"a window at 0.8", quota("claude", 10min, {0.5, 0.8}), false},
      {"a window below zero", quota("claude", 10min, {-0.1}), false},
      {"status ok", quota("claude", 10min, {0.5}, "ok"), true},
      {"status allowed", quota("claude", 10min, {0.5}, "allowed"), true},
      {"status allowed_warning", quota("claude", 10min, {0.5}, "allowed_warning"), true},
      {"status rejected", quota("claude", 10min, {0.5}, "rejected"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Eligible(c.q, kNow), c.want) << c.name;
}

class FakeStore final : public Store {
 public:
  Result<contract::MemorySuggest> MemoryKeyEngine(const Context&, const std::string& project) override {
    contract::MemorySuggest s;
    s.provider = engines.contains(project) ? engines[project] : "claude";
    s.model = "claude-opus-run";
    return s;
  }
  Result<std::vector<std::string>> MemoryKeyProjects(const Context&) override { return projects; }
  Result<store::MemorySettings> MemorySettings(const Context&) override { return settings; }
  Result<std::vector<store::ProviderQuota>> Quotas(const Context&) override { return quotas; }

  store::MemorySettings settings{true, 12000, "", ""};
  std::vector<std::string> projects{"p1", "p2"};
  std::map<std::string, std::string> engines;
  std::vector<store::ProviderQuota> quotas{quota("claude", 10min, {0.5})};
};

class FakeTasks final : public Tasks {
 public:
  Result<void> BackfillKeys(const Context&, const std::string& project, contract::MemorySuggest c) override {
    std::lock_guard lock(mu);
    sent.emplace_back(project, std::move(c));
    return {};
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  std::vector<contract::Provider> Providers() override {
    contract::Provider claude;
    claude.id = "claude";
    contract::Provider codex;
    codex.id = "codex";
    return {claude, codex};
  }
  std::mutex mu;
  std::vector<std::pair<std::string, contract::MemorySuggest>> sent;
};

TEST(BackfillTick, ServesTheFirstProjectWhoseProviderIsIdle) {
  FakeStore store;
  FakeTasks tasks;
  ASSERT_TRUE(Tick(Context::Background(), store, tasks, kNow));
  ASSERT_EQ(tasks.sent.size(), 1u);
  EXPECT_EQ(tasks.sent[0].first, "p1");
  EXPECT_EQ(tasks.sent[0].second.provider, "claude");
  // The project's own engine is the fallback.
  EXPECT_EQ(tasks.sent[0].second.fallback_provider, "claude");
  EXPECT_EQ(tasks.sent[0].second.fallback_model, "claude-opus-run");

  // p1's provider has no fresh quota: p2 is served instead.
  store.engines["p1"] = "codex";
  tasks.sent.clear();
  ASSERT_TRUE(Tick(Context::Background(), store, tasks, kNow));
  ASSERT_EQ(tasks.sent.size(), 1u);
  EXPECT_EQ(tasks.sent[0].first, "p2");
}

TEST(BackfillTick, SendsNothingWithoutIdleCapacityOrAutomaticMemory) {
  struct Case {
    const char* name;
    bool automatic;
    std::vector<store::ProviderQuota> quotas;
    std::vector<std::string> projects;
  } cases[] = {
      {"automatic memory off", false, {quota("claude", 10min, {0.5})}, {"p1"}},
      {"no quota", true, {}, {"p1"}},
      {"an old quota", true, {quota("claude", 120min, {0.5})}, {"p1"}},
      {"another provider's quota", true, {quota("codex", 10min, {0.5})}, {"p1"}},
      {"a full window", true, {quota("claude", 10min, {0.9})}, {"p1"}},
      {"no due project", true, {quota("claude", 10min, {0.5})}, {}},
  };
  for (const auto& c : cases) {
    FakeStore store;
    store.settings.auto_ = c.automatic;
    store.quotas = c.quotas;
    store.projects = c.projects;
    FakeTasks tasks;
    EXPECT_TRUE(Tick(Context::Background(), store, tasks, kNow)) << c.name;
    EXPECT_TRUE(tasks.sent.empty()) << c.name;
  }
}

TEST(BackfillRun, PassesEachPeriodUntilTheContextEnds) {
  FakeStore store;
  store.quotas = {quota("claude", 0min, {0.5})};
  store.quotas[0].observed_at = timefmt::now();
  FakeTasks tasks;
  auto [ctx, cancel] = Context::Background().with_cancel();
  std::atomic<bool> ended = false;
  std::thread loop([&, c = ctx] {
    backfill::Run(c, store, tasks, 5ms);
    ended = true;
  });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until && tasks.count() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_GE(tasks.count(), 2u);
  cancel();
  loop.join();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace morvalix::memory::backfill
