// The audit of tool calls a "full" access run let the tool make without
// asking: it follows the run's own tool events and, when a call that had no
// permission request of its own completes inside what the run may do, yields
// the "permission.resolved" (allow, by auto) that records it. One per turn,
// owned by its task.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/contract/payloads.h"
#include "common/contract/run_start.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::claude {

inline constexpr std::size_t kDetailChars = 2000;

// The "permission.resolved" allow/auto event for a request record.
contract::Event approved(const contract::PermissionRequired& request);
// The text shown for a call's arguments: its command, its file, at most 2000 characters.
std::string detail(const json::Value& args);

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

}  // namespace morvalix::runner::providers::claude
