// Automation switches shared by the project patch and the plan automation patch.
#pragma once

#include <optional>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::store {

// A present key holds its JSON value as sent (JSON null included); an absent
// key is nullopt, so the checks can tell the two apart.
using RawValue = std::optional<json::Ordered>;

struct AutomationValues {
  std::optional<bool> auto_relay;
  std::optional<bool> auto_approve;
};

struct AutomationPatch {
  RawValue auto_relay;
  RawValue auto_approve;

  // Each present value as a nullable boolean (null gives absent). The
  // decoding errors of the present keys are joined, auto_relay's first, and
  // returned beside the values.
  std::pair<AutomationValues, std::optional<Error>> Values() const;
};

// The effective automation of a plan. *_override is the plan's own setting
// (absent = inherit from the project).
struct PlanAutomation {
  bool auto_relay = false;
  bool auto_approve = false;
  bool auto_relay_inherited = false;
  bool auto_approve_inherited = false;
  std::optional<bool> auto_relay_override;
  std::optional<bool> auto_approve_override;
};

}  // namespace morvalix::store
