// Automation switches shared by the project patch and the plan automation
// patch, and the records of a plan's thread: its messages and its effective
// automation, with their JSON writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/contract/payloads.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/store/db/sqlite/pool.h"

namespace morvalix::store {

// A present key holds its JSON value as sent (JSON null included); an absent
// key is nullopt, so the checks can tell the two apart.
using RawValue = std::optional<json::Ordered>;

using RawJSON = db::sqlite::RawJSON;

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

void write_json(json::Writer& w, const PlanAutomation& a);

inline constexpr std::string_view kMessageQueued = "queued";
inline constexpr std::string_view kMessageDelivered = "delivered";
inline constexpr std::string_view kMessageTriaging = "triaging";
inline constexpr std::string_view kMessageRouted = "routed";

// One message of a plan's thread, addressed to the lead or a worker. The id
// is the database's, so id order is creation order. The route is the work
// engine's JSON object, kept as its text (absent for SQL NULL).
struct PlanMessage {
  std::int64_t id = 0;
  std::string plan_id;
  std::string to;
  std::string text;
  timefmt::Time created_at;
  std::string status;
  std::optional<std::string> delivered_run_id;
  std::optional<timefmt::Time> delivered_at;
  std::optional<RawJSON> route;
  std::vector<contract::AttachmentRef> attachments;
};

void write_json(json::Writer& w, const PlanMessage& m);

}  // namespace morvalix::store
