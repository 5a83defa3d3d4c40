// The end-to-end tests' waits are safety nets sized for a machine of eight
// cores or more, where the server, the runner and the test each have a core
// of their own. On fewer the same work takes longer with nothing wrong, so
// every such wait grows by as much (the interface's page tests scale theirs
// the same way); a hang still fails, only later. Only waits for an event
// scale: a bound a case checks stays as it is.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace morvalix::testing {

// 8 / cores, from 1 to 4. The cores are those the process may run on:
// hardware_concurrency() counts the machine's, not the ones taskset leaves.
inline double patience() {
  static const double factor = [] {
    unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
      const auto usable = static_cast<unsigned>(CPU_COUNT(&set));
      cores = cores == 0 ? usable : std::min(cores, usable);
    }
    return std::clamp(8.0 / std::max(1u, cores), 1.0, 4.0);
  }();
  return factor;
}

// A safety-net wait sized for eight cores, as long as it should be here.
inline std::chrono::milliseconds patient(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(std::llround(static_cast<double>(wait.count()) * patience()));
}

}  // namespace morvalix::testing
