// The permission requests of one run that wait for the user (Pending, its
// entries carrying whatever the adapter needs to answer its tool later), and
// the audit of tool calls a "full" access run let the tool make without
// asking (AutoApprovals): it follows the run's own tool events and, when a
// call that had no request of its own completes inside what the run may do,
// yields the "permission.resolved" (allow, by auto) that records it. Both
// belong to the one task that drives the run; no locks.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/runs/emitter.h"
#include "common/contract/payloads.h"
#include "common/contract/run_start.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::permission {

inline constexpr std::size_t kDetailChars = 2000;

// Requests waiting for the user, oldest first, each with the adapter's data.
template <class T>
class Pending {
 public:
  void add(std::string request_id, T data) { items_.emplace_back(std::move(request_id), std::move(data)); }
  // The oldest entry with this id, taken out.
  std::optional<T> take(const std::string& request_id) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == request_id) {
        T v = std::move(it->second);
        items_.erase(it);
        return v;
      }
    }
    return std::nullopt;
  }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  // Resolves every entry as denied by cancellation, oldest first, and hands
  // back their data so the adapter can answer its tool.
  boost::asio::awaitable<std::vector<T>> cancel_all(const runs::Emitter& emitter) {
    auto items = std::exchange(items_, {});
    std::vector<T> out;
    for (auto& [id, data] : items) {
      contract::Event ev = contract::make_event(
          contract::PermissionResolved{id, contract::Decision::deny, contract::ResolvedBy::cancel, {}});
      co_await emitter.emit(std::move(ev));
      out.push_back(std::move(data));
    }
    co_return out;
  }

 private:
  std::vector<std::pair<std::string, T>> items_;
};

// The "permission.resolved" allow/auto event for a request record.
contract::Event approved(const contract::PermissionRequired& request);
// The text shown for a call's arguments: its command, its file, or the paths
// of its changes one per line; at most 2000 characters.
std::string detail(const json::Value& args);
// Whether a call the tool made by itself stays inside what the run may do
// without asking: a "file_change" whose every path is in the write scope, a
// "command" run inside the worktree, or another tool the full-access rules
// allow.
bool scoped(const contract::RunStart& run, std::string_view tool, const json::Value& args);

class AutoApprovals {
 public:
  // A call that had its own permission request is never reported.
  void handled(std::optional<std::string> tool_call_id);
  // The event to emit before e, if any.
  std::optional<contract::Event> observe(const contract::Event& e, const contract::RunStart& run);

 private:
  std::map<std::string, std::pair<std::string, json::Value>> started_;  // id: name, args
  std::set<std::string> handled_;
};

}  // namespace morvalix::runner::providers::permission
