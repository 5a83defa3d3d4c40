// The tool's permission protocol: a "can_use_tool" control request becomes a
// permission record, and the runner's answers go back as control-response
// lines. Pure functions; any thread.
#pragma once

#include <string>

#include "common/contract/payloads.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::claude {

// The record shown to the user for a "can_use_tool" request.
contract::PermissionRequired permission(const std::string& request_id, const json::Value& request);
// The answer line that allows or denies the request.
json::Ordered response(const std::string& request_id, const json::Value& request, bool allow);
// The error answer for a request the runner does not handle.
json::Ordered unsupported(const std::string& request_id);

}  // namespace morvalix::runner::providers::claude
