/*
 * Checks how the loop periods are read from text and how the plan-note watcher runs. The reading
 * tests are mostly tables: a row gives the variable's value, the expected periods and the number
 * of warnings, and a period the row does not touch must equal its default. A local object collects
 * the log lines, which is how ignored entries are noticed. The watcher test runs against the real
 * clock with short periods, so the order and length of its waits matter.
 */
#include "server/cmd/server/loop_periods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/log/log.h"

namespace morvalix::server {
namespace {

using namespace std::chrono_literals;

// Collects the log lines written while it lives.
class LogLines {
 public:
  // The sink holds a pointer to this object, so the object must stay in place and alive for as
  // long as the sink is set.
  LogLines() {
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Clears the sink without restoring an earlier one, so two collectors must not live at the same
  // time.
  ~LogLines() { log::set_sink(nullptr); }
  // Hands out a copy made under the lock, so a test can read it while a worker thread still logs.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(LoopPeriods, TheDevInstanceTakesWellFormedEntries) {
  const LoopPeriods defaults;
  struct Case {
    const char* value;
    std::chrono::steady_clock::duration plan_notes, team_memory;
    std::size_t warnings;
    // Rows that leave these out expect the defaults. The fields fill in order, so the row for
    // consolidation has to spell out 60s for the backfill first.
    std::chrono::steady_clock::duration key_backfill = 60s;
    std::chrono::steady_clock::duration consolidation = 30s;
    std::chrono::seconds consolidation_idle = 300s;
  } cases[] = {
      {nullptr, 120s, 60s, 0},
      {"", 120s, 60s, 0},
      {"plan_notes=2s,team_memory=1s", 2s, 1s, 0},
      {"team_memory=500ms", 120s, 500ms, 0},
      {"plan_notes=3m", 3min, 60s, 0},
      {"plan_notes=0s", 120s, 60s, 1},
      {"plan_notes=-1s", 120s, 60s, 1},
      {"plan_notes=2", 120s, 60s, 1},
      {"plan_notes=2h", 120s, 60s, 1},
      {"plan_notes=99999999999m", 120s, 60s, 1},
      {"backfill=1s,plan_notes=4s", 4s, 60s, 1},
      {"plan_notes", 120s, 60s, 1},
      {"plan_notes=1s,,", 1s, 60s, 1},
      {"key_backfill=1s", 120s, 60s, 0, 1s},
      {"key_backfill=0s,team_memory=2s", 120s, 2s, 1},
      {"consolidation=1s,consolidation_idle=2s", 120s, 60s, 0, 60s, 1s, 2s},
      // The idle time counts in whole seconds.
      {"consolidation_idle=500ms", 120s, 60s, 1},
  };
  for (const auto& c : cases) {
    // A new collector for every row keeps the count to that row's own warnings.
    LogLines logs;
    const LoopPeriods p = loopPeriods("dev", c.value);
    EXPECT_EQ(p.plan_notes, c.plan_notes) << (c.value ? c.value : "unset");
    EXPECT_EQ(p.team_memory, c.team_memory) << (c.value ? c.value : "unset");
    // One entry sets both team memory periods: with 500ms the pause must be 500ms too, while an
    // untouched 60s goes with the default pause of 600s.
    EXPECT_EQ(p.team_memory_pause, c.team_memory == 60s ? defaults.team_memory_pause : c.team_memory);
    EXPECT_EQ(p.key_backfill, c.key_backfill) << (c.value ? c.value : "unset");
    EXPECT_EQ(p.consolidation, c.consolidation) << (c.value ? c.value : "unset");
    EXPECT_EQ(p.consolidation_idle, c.consolidation_idle) << (c.value ? c.value : "unset");
    EXPECT_EQ(logs.lines().size(), c.warnings) << (c.value ? c.value : "unset");
  }
}

TEST(LoopPeriods, TheTerminalMemoryPeriods) {
  struct Case {
    const char* value;
    std::chrono::steady_clock::duration tick;
    std::chrono::seconds discovery, settle;
    std::size_t warnings;
  } cases[] = {
      {"", 30s, 600s, 60s, 0},
      {"terminal_memory=200ms,terminal_discovery=2s,terminal_settle=1s", 200ms, 2s, 1s, 0},
      // Discovery and settling count in whole seconds.
      {"terminal_discovery=500ms,terminal_settle=999ms", 30s, 600s, 60s, 2},
      {"terminal_settle=2m", 30s, 600s, 120s, 0},
  };
  for (const auto& c : cases) {
    LogLines logs;
    const LoopPeriods p = loopPeriods("dev", c.value);
    EXPECT_EQ(p.terminal_memory, c.tick) << c.value;
    EXPECT_EQ(p.terminal_discovery, c.discovery) << c.value;
    EXPECT_EQ(p.terminal_settle, c.settle) << c.value;
    EXPECT_EQ(logs.lines().size(), c.warnings) << c.value;
  }
  EXPECT_EQ(loopPeriods("stable", "terminal_settle=1s").terminal_settle, 60s);
}

TEST(LoopPeriods, AStableInstanceKeepsTheDefaultsAndWarnsOnce) {
  LogLines logs;
  // Three entries, one of them malformed, still give a single line, because the text is not split
  // at all on this instance.
  const LoopPeriods p = loopPeriods("stable", "plan_notes=2s,team_memory=1s,nonsense");
  EXPECT_EQ(p.plan_notes, 120s);
  EXPECT_EQ(p.team_memory, 60s);
  EXPECT_EQ(p.team_memory_pause, 600s);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("loop periods ignored outside the dev instance"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(kLoopPeriodsVariable), std::string::npos) << lines[0];
}

TEST(WatchPlanNotes, ChecksEveryPeriodLogsFailuresAndEndsWithTheStop) {
  LogLines logs;
  auto [ctx, cancel] = Context::Background().with_cancel();
  std::atomic<int> calls{0};
  // Declared after the collector and the counter, so it is destroyed before them; its check refers
  // to the counter.
  threads::Workers ticks("test", 1, false, 50ms);
  watchPlanNotes(ticks, ctx, [&](const Context&) -> Result<void> {
    ++calls;
    return fail("plan note 7: gone");
  }, 300ms);
  // 30ms is well short of the 300ms period, so a count above zero here would mean a check ran at
  // the start.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls.load(), 0) << "the first check waits one period";
  while (calls.load() < 2) std::this_thread::sleep_for(5ms);
  cancel();
  const int after = calls.load();
  // Longer than one 300ms period, so a watcher that kept going after the stop would raise the
  // count.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(calls.load(), after);
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("check plan notes"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("plan note 7: gone"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace morvalix::server
