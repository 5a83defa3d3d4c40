// How a Claude run ends and what it keeps open while it runs: the tool's
// final outcome, the terminal event chosen from outcome, exit status and stop
// result, the spawn failure, and the permission requests still waiting for
// the user. Plain values owned by the run's task; no locks.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/process/process.h"
#include "apps/runner/src/runs/emitter.h"
#include "common/contract/payloads.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::claude {

// The tool's final result: success when failure is empty.
struct Outcome {
  std::optional<contract::Failure> failure;
  bool operator==(const Outcome&) const = default;
};

// The run's terminal event. stop is none unless the child was stopped on a
// cancel; exited is the raw wait status (none when it is unknown).
contract::Event terminal(const std::optional<Outcome>& outcome, const std::optional<int>& exited,
                         const std::optional<process::Termination>& stop);

// "cli_not_found" for a missing program, else "cli_spawn_failed"; no detail.
contract::Failure spawn_failure(const process::SpawnError& e);
boost::asio::awaitable<void> fail_spawn(const runs::Emitter& emitter, const process::SpawnError& e);

// A "diagnostic" event without message.
contract::Event diagnostic(contract::Level level, std::string code);

// Permission requests waiting for the user, oldest first.
class Pending {
 public:
  void add(std::string request_id, json::Value request) { items_.emplace_back(std::move(request_id), std::move(request)); }
  // The oldest entry with this id, taken out.
  std::optional<json::Value> take(const std::string& request_id);
  bool empty() const { return items_.empty(); }
  // Resolves every entry as denied by cancellation, oldest first, and hands
  // back their requests.
  boost::asio::awaitable<std::vector<json::Value>> cancel_all(const runs::Emitter& emitter);

 private:
  std::vector<std::pair<std::string, json::Value>> items_;
};

}  // namespace morvalix::runner::providers::claude
