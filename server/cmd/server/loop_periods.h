// The periods of the server's background loops, and the plan-note watcher.
// Tests of the dev instance shorten the periods through
// MORVALIX_DEV_LOOP_PERIODS ("plan_notes=2s,team_memory=1s,consolidation=1s,
// consolidation_idle=2s,terminal_memory=1s,terminal_discovery=2s,
// terminal_settle=1s"); every other
// instance keeps the defaults, whatever the variable says.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/threads/workers.h"

namespace morvalix::server {

inline constexpr const char* kLoopPeriodsVariable = "MORVALIX_DEV_LOOP_PERIODS";

struct LoopPeriods {
  // Between two passes of the plan-note watcher.
  std::chrono::steady_clock::duration plan_notes = std::chrono::seconds(120);
  // Before the team memory's first pass (each later pause keeps its ten
  // minutes unless shortened too).
  std::chrono::steady_clock::duration team_memory = std::chrono::seconds(60);
  std::chrono::steady_clock::duration team_memory_pause = std::chrono::seconds(600);
  // Between two passes of the search-key backfill.
  std::chrono::steady_clock::duration key_backfill = std::chrono::seconds(60);
  // Between two steps of memory consolidation, and the quiet time a project
  // needs before it is consolidated.
  std::chrono::steady_clock::duration consolidation = std::chrono::seconds(30);
  std::chrono::seconds consolidation_idle = std::chrono::seconds(300);
  // The terminal memory loop's tick, its discovery and sweep period, and the
  // read delay after a hook that is also the quiet time after which a
  // session counts as settled (and the retry of a deferred send).
  std::chrono::steady_clock::duration terminal_memory = std::chrono::seconds(30);
  std::chrono::seconds terminal_discovery = std::chrono::seconds(600);
  std::chrono::seconds terminal_settle = std::chrono::seconds(60);
};

// The periods for `instance` given the variable's value (null when unset).
// On the dev instance each "name=duration" entry (a whole number with "ms",
// "s" or "m", above zero) replaces that default; "team_memory" shortens the
// first pass and the pause alike. A malformed entry or an unknown name is
// logged and left out. Any other instance logs one warning when the
// variable is set and keeps every default.
LoopPeriods loopPeriods(std::string_view instance, const char* value);

// Runs check every period on a thread of `ticks` until stop ends; a failure
// is logged as the warning "check plan notes". The first check comes one
// period after the start (the start-up has checked already).
void watchPlanNotes(threads::Workers& ticks, const Context& stop,
                    std::function<Result<void>(const Context&)> check, std::chrono::steady_clock::duration period);

}  // namespace morvalix::server
