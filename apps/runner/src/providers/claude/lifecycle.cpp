/*
 * Decides how a run is reported once the child is gone, and keeps the permission requests that
 * still wait for an answer. The final event is worked out from three facts: the result the tool
 * reported, its wait status, and how a stop went, if there was one. Open requests leave the list
 * either one at a time when answered or all together on cancel.
 */
#include "apps/runner/src/providers/claude/lifecycle.h"

#include <sys/wait.h>

namespace morvalix::runner::providers::claude {

using contract::EventType;
using contract::Failure;
using process::Termination;

// The order of the checks matters. Without a stop, a good result with exit 2 gives run_unknown
// "exit_conflict", and no result with exit 2 gives run_failed "cli_exit", both with the detail
// "exit 2". Exit 0 without a result gives "missing_final".
contract::Event terminal(const std::optional<Outcome>& outcome, const std::optional<int>& exited,
                         const std::optional<Termination>& stop) {
  const bool clean = exited && WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0;
  const bool unconfirmed = stop == Termination::unresponsive;
  const bool cancelled = stop && !unconfirmed;
  auto unknown = [](std::string code, std::optional<std::string> detail = std::nullopt) {
    return contract::make_event(EventType::run_unknown, Failure{std::move(code), std::move(detail)});
  };
  if (outcome && outcome->failure) {
    // A confirmed stop outranks a reported failure, but an unresponsive one does not.
    if (cancelled) return contract::make_event(EventType::run_cancelled);
    return contract::make_event(EventType::run_failed, *outcome->failure);
  }
  if (outcome) {
    // A good result that arrived still counts as completed when a stop was also requested.
    if (clean || stop) return contract::make_event(EventType::run_completed);
  }
  if (!clean && !stop) {
    std::string detail = exited && WIFEXITED(*exited) ? "exit " + std::to_string(WEXITSTATUS(*exited))
                                                      : std::string("terminated by signal");
    if (outcome) return unknown("exit_conflict", std::move(detail));
    return contract::make_event(EventType::run_failed, Failure{"cli_exit", std::move(detail)});
  }
  // No final result.
  if (unconfirmed) return unknown("cancel_unconfirmed");
  if (cancelled) return contract::make_event(EventType::run_cancelled);
  return unknown("missing_final");
}

Failure spawn_failure(const process::SpawnError& e) {
  return Failure{e.kind == process::SpawnError::Kind::not_found ? "cli_not_found" : "cli_spawn_failed", std::nullopt};
}

// The references must stay valid until the coroutine ends, since an asio awaitable does not run
// before it is awaited.
boost::asio::awaitable<void> fail_spawn(const runs::Emitter& emitter, const process::SpawnError& e) {
  contract::Event ev = contract::make_event(EventType::run_failed, spawn_failure(e));
  co_await emitter.emit(std::move(ev));
}

contract::Event diagnostic(contract::Level level, std::string code) {
  return contract::make_event(contract::Diagnostic{level, std::move(code), std::nullopt});
}

// Removes the request it returns, so a second answer to the same id finds nothing.
std::optional<json::Value> Pending::take(const std::string& request_id) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == request_id) {
      json::Value v = std::move(it->second);
      items_.erase(it);
      return v;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::vector<json::Value>> Pending::cancel_all(const runs::Emitter& emitter) {
  // The list is emptied before the first suspension, so a take during the loop finds nothing and a
  // request added meanwhile cannot disturb the iteration.
  auto items = std::exchange(items_, {});
  std::vector<json::Value> out;
  for (auto& [id, request] : items) {
    contract::Event ev =
        contract::make_event(contract::PermissionResolved{id, contract::Decision::deny, contract::ResolvedBy::cancel, {}});
    co_await emitter.emit(std::move(ev));
    out.push_back(std::move(request));
  }
  co_return out;
}

}  // namespace morvalix::runner::providers::claude
