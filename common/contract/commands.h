// The server's commands to the runner: the union, the three small commands,
// the runner's reading of a delivery into a command, the receipt check, and
// the receipt statuses.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "common/contract/brief.h"
#include "common/contract/memory.h"
#include "common/contract/payloads.h"
#include "common/contract/run_start.h"
#include "common/contract/verify.h"

namespace morvalix::contract {

// Receipt status of a delivery, in declaration order.
enum class Status { ok, unknown_run, invalid };
std::string_view name(Status s);           // "ok", "unknown_run", "invalid"
std::string_view variant_name(Status s);   // "Ok", "UnknownRun", "Invalid" (the runner's log form)
Result<Status> parse_status(std::string_view s);

struct RunCancel {
  std::string cid;
  std::string run_id;
  bool operator==(const RunCancel&) const = default;
};

struct ProvidersRefresh {
  std::string cid;
  bool operator==(const ProvidersRefresh&) const = default;
};

struct PermissionRespond {
  std::string cid;
  std::string run_id;
  std::string request_id;
  Decision decision = Decision::deny;
  bool operator==(const PermissionRespond&) const = default;
};

using Command = std::variant<std::unique_ptr<RunStart>, RunCancel, ProvidersRefresh, PermissionRespond, MemorySuggest,
                             TeamSuggest, AgentBrief, VerifyRun>;

std::string_view command_kind(const Command& c);

// Reads a delivery object into its command by `kind`; the command's members
// stand beside cid and kind. Members the command does not know are ignored.
Result<Command> read_command(const json::Ordered& delivery);

// The receipt check of each kind (non-empty identifiers, bounds).
bool receipt_valid(const Command& c);

// The run table key of a one-off task ("verify:", "team-suggest:" or "brief:"
// + task_id), or the run id of a run command; empty for the others.
std::string run_table_key(const Command& c);

// What the server does with a receipt (besides taking the command off its queue).
enum class ReceiptEffect {
  none,
  fail_team_suggestion,  // the suggestion task fails with "runner_command_invalid"
  interrupt_run,         // if the run is active: "permission.resolved" deny/cancel first when the
                         // command carried a request_id, then "run.interrupted" "runner_disconnected"
  fail_run_start,        // the run ends "run.failed" with "runner_unavailable"
};
ReceiptEffect receipt_effect(std::string_view kind, std::string_view status);

// The server's encoding of a command record (cid left out when empty: the
// relay sets it, see delivery.h).
Result<std::string> encode_command(const Command& c);

}  // namespace morvalix::contract
