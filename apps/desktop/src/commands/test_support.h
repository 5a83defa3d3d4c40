// Shared by the command rows' tests: one call through the table, its answer
// waited for as the page's promise would be.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "apps/desktop/src/commands/table.h"

namespace morvalix::desktop::commands::test {

// Whether the call resolved, and its encoded answer; {false, "unknown"} for
// a name the table does not hold, {false, "no answer"} once `wait` passed.
inline std::pair<bool, std::string> call(Table& table, std::string_view name, const nlohmann::json& args,
                                         std::chrono::seconds wait = std::chrono::seconds(10)) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<bool, std::string>> got;
  const bool known = table.dispatch(name, args, Resolver([&](bool ok, std::string encoded) {
                                      std::lock_guard lock(mu);
                                      got.emplace(ok, std::move(encoded));
                                      cv.notify_all();
                                    }));
  if (!known) return {false, "unknown"};
  std::unique_lock lock(mu);
  cv.wait_for(lock, wait, [&] { return got.has_value(); });
  return got.value_or(std::pair<bool, std::string>{false, "no answer"});
}

}  // namespace morvalix::desktop::commands::test
