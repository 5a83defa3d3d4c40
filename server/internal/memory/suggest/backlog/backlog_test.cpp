/*
 * Drives Sweep with a fake store and capture, a sleep that returns at once and a fixed clock, so
 * the whole waiting period is checked without real delay.
 */
#include "server/internal/memory/suggest/backlog/backlog.h"

#include <gtest/gtest.h>

namespace morvalix::memory::suggest::backlog {
namespace {

// One object plays both interfaces and is passed to Sweep twice, which keeps the recorded calls in
// one place.
struct Fakes final : Store, Capture {
  Result<std::vector<std::string>> PendingCaptureThreads(const Context&, timefmt::Time s, std::int64_t limit) override {
    since = s;
    asked_limit = limit;
    if (broken) return fail("database is locked");
    return std::vector<std::string>{"t2", "t1"};
  }
  void AfterRun(const std::string& thread) override { captured.push_back(thread); }
  std::vector<contract::Provider> Providers() override {
    ++checks;
    // No provider is reported until check number connect_at, so 1 means connected from the start
    // and 41 lies beyond the 40 checks Sweep makes.
    if (checks < connect_at) return {};
    return {contract::Provider{.id = "claude"}};
  }
  int checks = 0;
  int connect_at = 1;
  bool broken = false;
  timefmt::Time since{};
  std::int64_t asked_limit = 0;
  std::vector<std::string> captured;
};

TEST(CaptureBacklog, WaitsForARunnerThenCapturesTheRecentThreads) {
  const auto now = *timefmt::parse_rfc3339("2026-03-08T12:00:00Z");
  struct Case {
    std::string name;
    int connect_at;
    bool broken;
    int checks, sleeps;
    // A sleep follows each check that finds no runner. Connecting at check 40 therefore means 39
    // sleeps, and never connecting means 40.
    std::vector<std::string> captured;
  } cases[] = {
      {"connected at once", 1, false, 1, 0, {"t2", "t1"}},
      {"connected at the 40th check", 40, false, 40, 39, {"t2", "t1"}},
      {"never connected", 41, false, 40, 40, {}},
      {"unreadable threads", 1, true, 1, 0, {}},
  };
  for (const auto& c : cases) {
    Fakes f;
    f.connect_at = c.connect_at;
    f.broken = c.broken;
    int sleeps = 0;
    Sweep(Context::Background(), f, f,
          [&](const Context&, std::chrono::steady_clock::duration d) {
            EXPECT_EQ(d, kCheckEvery);
            ++sleeps;
            return true;
          },
          [&] { return now; });
    EXPECT_EQ(f.checks, c.checks) << c.name;
    EXPECT_EQ(sleeps, c.sleeps) << c.name;
    EXPECT_EQ(f.captured, c.captured) << c.name;
    if (!c.captured.empty()) {
      // The look-back of 168 hours is seven days, from noon on 8 March to noon on 1 March.
      EXPECT_EQ(f.since, *timefmt::parse_rfc3339("2026-03-01T12:00:00Z")) << c.name;
      EXPECT_EQ(f.asked_limit, 20) << c.name;
    }
  }
  Fakes stopped;
  stopped.connect_at = 5;
  // A sleep that returns false stands for an ended context: Sweep must stop after the first check
  // and capture nothing.
  Sweep(Context::Background(), stopped, stopped, [](const Context&, auto) { return false; });
  EXPECT_EQ(stopped.checks, 1);
  EXPECT_TRUE(stopped.captured.empty());
}

}  // namespace
}  // namespace morvalix::memory::suggest::backlog
