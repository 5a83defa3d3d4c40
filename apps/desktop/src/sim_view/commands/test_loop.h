// For the simulator view's window tests: turning the main loop for a while
// or until the process's files settle.
#pragma once

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace morvalix::desktop::sim_view::commands::test {

inline void pump_for(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Turns the loop until the process's open files stay the same for 300 ms
// (at most 10 s): the web engine lets go of its files after its window,
// and the tests after this one count theirs.
inline void settle_files() {
  auto count = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int last = count();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int now = count();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(300)) {
      return;
    }
  }
}

}  // namespace morvalix::desktop::sim_view::commands::test
