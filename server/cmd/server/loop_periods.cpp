/*
 * Turns the text of the loop-period variable into a set of durations, and starts the repeated
 * plan-note check. Reading begins with the built-in defaults and overwrites them entry by entry,
 * so a bad entry costs no more than itself and the caller gets usable periods whatever the text
 * holds. The watcher is handed its period as an argument and does not read the variable.
 */
#include "server/cmd/server/loop_periods.h"

#include <charconv>

#include "common/log/log.h"
#include "common/text/text.h"

namespace morvalix::server {

namespace {

using Duration = std::chrono::steady_clock::duration;

// The unit must follow the digits directly, since from_chars skips no blanks. A number too large
// for 64 bits comes back as an error, and "-1s" parses but fails the test for zero or less.
std::optional<Duration> parseDuration(std::string_view s) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || n <= 0) return std::nullopt;
  const std::string_view unit(end, s.data() + s.size() - end);
  // Bounded well below the clock's range: a day is longer than any test.
  constexpr std::int64_t kMostMilliseconds = 24LL * 3600 * 1000;
  std::int64_t ms = 0;
  if (unit == "ms") {
    ms = n;
  } else if (unit == "s") {
    // The limit is tested before multiplying, so a huge count cannot overflow; the value one above
    // the limit then fails the check below. 86400s is exactly a day and passes, 86401s does not.
    ms = n > kMostMilliseconds / 1000 ? kMostMilliseconds + 1 : n * 1000;
  } else if (unit == "m") {
    ms = n > kMostMilliseconds / 60000 ? kMostMilliseconds + 1 : n * 60000;
  } else {
    return std::nullopt;
  }
  if (ms > kMostMilliseconds) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

LoopPeriods loopPeriods(std::string_view instance, const char* value) {
  LoopPeriods p;
  if (value == nullptr || *value == '\0') return p;
  if (instance != "dev") {
    log::warn("loop periods ignored outside the dev instance", {{"variable", kLoopPeriodsVariable}, {"instance", std::string(instance)}});
    return p;
  }
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    // Drops the comma along with the entry: "plan_notes=1s,," yields the good entry, then one
    // empty entry that is warned about, and the loop ends because nothing is left.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    const auto d = eq == std::string_view::npos ? std::nullopt : parseDuration(entry.substr(eq + 1));
    if (d && name == "plan_notes") {
      p.plan_notes = *d;
    } else if (d && name == "team_memory") {
      p.team_memory = *d;
      p.team_memory_pause = *d;
    } else if (d && name == "key_backfill") {
      p.key_backfill = *d;
    } else if (d && name == "consolidation") {
      p.consolidation = *d;
    } else if (d && name == "consolidation_idle" && *d >= std::chrono::seconds(1)) {
      // The cast drops fractions, so 1500ms becomes 1s; the one-second floor keeps a shorter entry
      // from becoming zero.
      p.consolidation_idle = std::chrono::duration_cast<std::chrono::seconds>(*d);
    } else if (d && name == "terminal_memory") {
      p.terminal_memory = *d;
    } else if (d && name == "terminal_discovery" && *d >= std::chrono::seconds(1)) {
      p.terminal_discovery = std::chrono::duration_cast<std::chrono::seconds>(*d);
    } else if (d && name == "terminal_settle" && *d >= std::chrono::seconds(1)) {
      p.terminal_settle = std::chrono::duration_cast<std::chrono::seconds>(*d);
    } else {
      log::warn("loop period entry ignored", {{"variable", kLoopPeriodsVariable}, {"entry", std::string(entry)}});
    }
  }
  return p;
}

void watchPlanNotes(threads::Workers& ticks, const Context& stop,
                    std::function<Result<void>(const Context&)> check, std::chrono::steady_clock::duration period) {
  ticks.every(period, [stop, check = std::move(check)] {
    // Tested before the check, so a tick after the stop does no work. A failed check still returns
    // true and is tried again.
    if (stop.done()) return false;
    if (auto r = check(stop); !r) log::warn("check plan notes", {{"err", r.error()}});
    return true;
  });
}

}  // namespace morvalix::server
