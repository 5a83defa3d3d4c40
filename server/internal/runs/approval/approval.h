// Approval values: what a user may send along with "allow" when answering a
// request the server asked itself (another provider or model for a terminal
// agent, say), and the checks those values must pass before the asking tool
// proceeds. The rules are a fixed table keyed by the request detail's "kind";
// a request without a rule takes no values. Pure functions; no state.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/contract/provider.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/runs/approval/errors.h"

namespace morvalix::runs::approval {

// Approval values by key; any JSON value.
using Values = std::map<std::string, json::Ordered>;

// Checks the values the user sent with "allow" against the request's detail
// and the providers the runner reports. Every refusal is ErrValuesInvalid.
Result<void> Validate(const json::Ordered& detail, const Values& values,
                      const std::vector<contract::Provider>& providers);

// The coding agent a terminal is to start.
struct AgentTarget {
  std::string provider;
  std::string model;
  std::string effort;
};

// Codes of a failed agent check.
inline constexpr std::string_view kProviderUnavailable = "provider_unavailable";
inline constexpr std::string_view kModelInvalid = "model_invalid";
inline constexpr std::string_view kEffortInvalid = "effort_invalid";

// The agent check: the provider must be installed (a binary path) and logged
// in per the runner's report; a given model must be one of its models (empty
// means its default model) and a given effort one of that model's efforts.
// Returns the failed check's code, or an empty text when the target passes.
std::string_view CheckAgent(const std::vector<contract::Provider>& providers, const AgentTarget& t);

}  // namespace morvalix::runs::approval
