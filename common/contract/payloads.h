// Payload records of the event types: one struct per record with the members
// in written order, a writer that keeps each member's presence rule (omitted
// when absent, null when unknown, only when true) and a reader in the form the
// server's consumers use (unknown members ignored, missing ones absent).
// make_event() turns a record into the Event an Emitter numbers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/contract/envelope.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::contract {

// ---- enumerations (written as their lowercase names) ----
enum class Role { assistant, system };
enum class ToolStatus { ok, error };
enum class Decision { allow, deny };
enum class ResolvedBy { auto_, user, cancel };
enum class Level { info, warn, error };
enum class HandoverReason { provider_changed, moved_to_project };
enum class AttachmentKind { image, text, pdf };

std::string_view name(Role v);
std::string_view name(ToolStatus v);
std::string_view name(Decision v);
std::string_view name(ResolvedBy v);
std::string_view name(Level v);
std::string_view name(HandoverReason v);
std::string_view name(AttachmentKind v);

// Exact, case-sensitive readers of the enumerations the runner reads.
Result<Decision> parse_decision(std::string_view s);
Result<AttachmentKind> parse_attachment_kind(std::string_view s);

// ---- records ----
// What one citation label of a memory block stands for: the record and
// revision shown, with the kind, day and source shown beside it.
struct CitationRef {
  std::string id;
  std::int64_t revision = 0;
  std::string kind;    // left out when empty
  std::string date;    // left out when empty
  std::string source;  // left out when empty
  bool operator==(const CitationRef&) const = default;
};

// How an attachment reached a role run: "attached", or "listed_as_path" for
// one the engine cannot take, named in the text with its path.
struct AttachmentDelivery {
  std::string id;
  std::string name;
  std::string mime;
  std::int64_t size = 0;
  std::string kind;
  std::string delivery;
  std::string path;
  bool operator==(const AttachmentDelivery&) const = default;
};

// The record of what a run's memory block showed. Members left out when
// empty, except records and history (always written) and chars.
struct MemoryManifest {
  std::map<std::string, CitationRef> labels;
  std::vector<AttachmentDelivery> attachments;
  std::vector<std::string> records;
  std::vector<std::string> history;
  std::uint64_t chars = 0;
  std::map<std::string, std::int64_t> revisions;
  std::vector<std::int64_t> notes;
  std::map<std::string, std::string> reasons;
  std::map<std::string, std::vector<std::string>> matched_terms;
  std::map<std::string, std::vector<std::string>> matched_paths;
  bool operator==(const MemoryManifest&) const = default;
};

struct Handover {
  std::vector<std::string> from;
  std::uint64_t messages = 0;
  std::optional<HandoverReason> reason;
  bool operator==(const Handover&) const = default;
};

struct AttachmentRef {
  std::string id;
  std::string name;
  std::string mime;
  std::int64_t size = 0;
  std::string kind;  // "image", "text" or "pdf"; the server keeps it as free text
  bool operator==(const AttachmentRef&) const = default;
};

// The runner's "run.accepted" record; the server's run registry writes the
// extra members too, in its own order (write with Side::server).
struct RunAccepted {
  std::int64_t project_profile_version = 0;  // 0: absent
  bool capture_summary = false;              // server only
  std::vector<std::string> user_messages;    // server only
  std::vector<std::string> user_skills_disabled;  // server only
  std::vector<std::string> user_mcp_disabled;     // server only
  std::string text;
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<Handover> handover;
  std::optional<std::vector<AttachmentRef>> attachments;
  std::optional<MemoryManifest> memory;
  std::string actor_role;  // server only
  std::string worker_id;   // server only
  std::string plan_id;     // server only
  bool operator==(const RunAccepted&) const = default;
};

struct UserSetup {
  std::optional<std::vector<std::string>> mcp_servers;
  std::optional<std::vector<std::string>> skills;
  std::optional<std::vector<std::string>> plugins;
  bool operator==(const UserSetup&) const = default;
};

struct RunStarted {
  std::string provider;
  std::optional<UserSetup> setup;
  std::optional<std::string> provider_session_id;
  std::optional<std::string> provider_turn_id;
  std::optional<std::string> model;
  bool operator==(const RunStarted&) const = default;
};

struct MessageStarted {
  std::string message_id;
  Role role = Role::assistant;
  std::optional<std::string> actor_role;
  std::optional<std::string> provider_item_id;
  std::optional<std::string> parent_message_id;
  bool operator==(const MessageStarted&) const = default;
};

struct MessageDelta {
  std::string message_id;
  std::string part_id;
  std::string text;
  bool operator==(const MessageDelta&) const = default;
};

struct MessageSnapshot {
  std::string message_id;
  std::string part_id;
  std::string text;
  std::uint64_t content_revision = 0;
  std::uint64_t covers_seq = 0;
  bool operator==(const MessageSnapshot&) const = default;
};

struct MessageRef {
  std::string message_id;
  bool operator==(const MessageRef&) const = default;
};

struct ToolStarted {
  std::string tool_call_id;
  std::string message_id;
  std::string name;
  std::optional<std::string> provider_item_id;
  bool operator==(const ToolStarted&) const = default;
};

struct ToolUpdated {
  std::string tool_call_id;
  std::optional<std::string> args_text_delta;
  std::optional<json::Ordered> args;  // a JSON object
  std::optional<std::string> output_delta;
  bool operator==(const ToolUpdated&) const = default;
};

struct ShellEvidence {
  std::string command;
  std::optional<std::int64_t> exit_code;  // null when unknown
  std::optional<std::string> exit_code_source;
  bool operator==(const ShellEvidence&) const = default;
};

struct ToolCompleted {
  std::string tool_call_id;
  ToolStatus status = ToolStatus::ok;
  std::optional<ShellEvidence> shell;
  std::optional<std::string> output;
  bool truncated = false;  // written only when true
  bool operator==(const ToolCompleted&) const = default;
};

struct PermissionRequired {
  std::string request_id;
  std::string summary;
  bool supported = false;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool;
  std::optional<std::string> detail;
  bool operator==(const PermissionRequired&) const = default;
};

struct PermissionResolved {
  std::string request_id;
  Decision decision = Decision::deny;
  ResolvedBy by = ResolvedBy::user;
  std::optional<PermissionRequired> request;
  bool operator==(const PermissionResolved&) const = default;
};

struct InputRequired {
  std::string request_id;
  std::string prompt;
  bool operator==(const InputRequired&) const = default;
};

struct Reasoning {
  bool active = false;
  std::optional<std::uint64_t> estimated_tokens;  // null when unknown
  bool operator==(const Reasoning&) const = default;
};

struct Usage {
  std::optional<double> cost_usd;
  bool cumulative = false;
  std::optional<std::uint64_t> input_tokens;  // null when unknown
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  bool operator==(const Usage&) const = default;
};

struct QuotaWindow {
  std::string id;
  double used_ratio = 0;
  std::optional<std::string> resets_at;  // RFC 3339
  std::optional<std::int64_t> window_minutes;
  bool operator==(const QuotaWindow&) const = default;
};

struct Quota {
  std::string provider;
  std::optional<std::string> status;
  std::optional<std::string> plan_type;
  std::vector<QuotaWindow> windows;
  bool operator==(const Quota&) const = default;
};

struct Failure {
  std::string code;
  std::optional<std::string> detail;
  bool operator==(const Failure&) const = default;
};

struct Diagnostic {
  Level level = Level::info;
  std::string code;
  std::optional<std::string> message;
  bool operator==(const Diagnostic&) const = default;
};

struct WorkClosing {
  std::string id;
  std::string plan_id;
  std::int64_t revision = 0;
  std::string plan_status;
  std::string actor_role;
  std::string worker_id;
  std::string status;
  std::optional<std::string> run_id;  // the server writes it before status
  std::optional<std::string> text;
  std::optional<std::string> fallback_code;
  bool operator==(const WorkClosing&) const = default;
};

struct PlanReason {
  std::string worker_id;
  std::string code;
  std::string task_id;
  std::string detail;
  bool operator==(const PlanReason&) const = default;
};

struct PlanUpdated {
  std::string plan_id;
  std::string status;
  std::int64_t revision = 0;
  std::vector<PlanReason> reasons;
  std::string error;
  bool operator==(const PlanUpdated&) const = default;
};

struct CapacityCount {
  std::int64_t used = 0;
  std::int64_t limit = 0;
  bool operator==(const CapacityCount&) const = default;
};

struct CapacityRole {
  std::string plan_id, task_id, worker_id, role, project_id, thread_id, plan_title, project_title, thread_title,
      task_title, worker_name;
  std::int64_t worker_glyph = 0;
  std::string worker_color, worker_avatar, provider, model, step, started_at;
  std::int64_t plan_integrated = 0;
  std::int64_t plan_tasks = 0;
  bool operator==(const CapacityRole&) const = default;
};

struct CapacityWait {
  std::string by_project_id, by_plan_title;
  std::optional<std::string> resets_at;
  std::string plan_id, task_id, reason, project_id, thread_id, plan_title, task_title, worker_name;
  std::int64_t worker_glyph = 0;
  std::string worker_color, worker_avatar, since, detail, by_plan_id, by_thread_id;
  std::vector<std::string> by_plan_ids;
  bool operator==(const CapacityWait&) const = default;
};

struct CapacityUpdated {
  std::string observed_at;
  CapacityCount developers;
  CapacityCount total;
  std::vector<CapacityRole> active;
  std::vector<CapacityWait> queued;
  bool operator==(const CapacityUpdated&) const = default;
};

// ---- writers: one object each, members in table order ----
void write(json::Writer& w, const MemoryManifest& v);
// Reads a manifest written by write (unknown members ignored).
Result<MemoryManifest> read_memory_manifest(const json::Ordered& v);
void write(json::Writer& w, const Handover& v);
void write(json::Writer& w, const AttachmentRef& v);
void write(json::Writer& w, const RunAccepted& v, Side side);
void write(json::Writer& w, const UserSetup& v);
void write(json::Writer& w, const RunStarted& v);
void write(json::Writer& w, const MessageStarted& v);
void write(json::Writer& w, const MessageDelta& v);
void write(json::Writer& w, const MessageSnapshot& v);
void write(json::Writer& w, const MessageRef& v);
void write(json::Writer& w, const ToolStarted& v);
void write(json::Writer& w, const ToolUpdated& v);
void write(json::Writer& w, const ShellEvidence& v);
void write(json::Writer& w, const ToolCompleted& v);
void write(json::Writer& w, const PermissionRequired& v);
void write(json::Writer& w, const PermissionResolved& v);
void write(json::Writer& w, const InputRequired& v);
void write(json::Writer& w, const Reasoning& v);
void write(json::Writer& w, const Usage& v);
void write(json::Writer& w, const QuotaWindow& v);
void write(json::Writer& w, const Quota& v);
void write(json::Writer& w, const Failure& v);
void write(json::Writer& w, const Diagnostic& v);
void write(json::Writer& w, const WorkClosing& v, Side side);
void write(json::Writer& w, const PlanReason& v);
void write(json::Writer& w, const PlanUpdated& v);
void write(json::Writer& w, const CapacityCount& v);
void write(json::Writer& w, const CapacityRole& v);
void write(json::Writer& w, const CapacityWait& v);
void write(json::Writer& w, const CapacityUpdated& v);

// A number member: null when not finite (JSON has no form for it).
void write_number(json::Writer& w, double v);

// The Event for an Emitter. Records shared by several types take the type.
Event make_event(const RunAccepted& v, Side side = Side::runner);
Event make_event(const WorkClosing& v, Side side = Side::runner);
Event make_event(const RunStarted& v, Side side = Side::runner);
Event make_event(const MessageStarted& v, Side side = Side::runner);
Event make_event(const MessageDelta& v, Side side = Side::runner);
Event make_event(const MessageSnapshot& v, Side side = Side::runner);
Event make_event(const MessageRef& v, Side side = Side::runner);  // message.completed
Event make_event(const ToolStarted& v, Side side = Side::runner);
Event make_event(const ToolUpdated& v, Side side = Side::runner);
Event make_event(const ToolCompleted& v, Side side = Side::runner);
Event make_event(const PermissionRequired& v, Side side = Side::runner);
Event make_event(const PermissionResolved& v, Side side = Side::runner);
Event make_event(const InputRequired& v, Side side = Side::runner);
Event make_event(const Reasoning& v, Side side = Side::runner);
Event make_event(const Usage& v, Side side = Side::runner);
Event make_event(const Quota& v, Side side = Side::runner);
Event make_event(const Diagnostic& v, Side side = Side::runner);
// run.failed, run.interrupted, run.unknown
Event make_event(EventType type, const Failure& v, Side side = Side::runner);
// run.cancel_requested, run.completed, run.cancelled: the empty payload
Event make_event(EventType type);

// ---- readers (consumers' form: unknown members ignored, missing absent) ----
Result<RunAccepted> read_run_accepted(std::string_view payload);
Result<RunStarted> read_run_started(std::string_view payload);
Result<MessageStarted> read_message_started(std::string_view payload);
Result<MessageDelta> read_message_delta(std::string_view payload);
Result<MessageSnapshot> read_message_snapshot(std::string_view payload);
Result<MessageRef> read_message_ref(std::string_view payload);
Result<ToolStarted> read_tool_started(std::string_view payload);
Result<ToolUpdated> read_tool_updated(std::string_view payload);
Result<ToolCompleted> read_tool_completed(std::string_view payload);
Result<PermissionRequired> read_permission_required(std::string_view payload);
Result<PermissionResolved> read_permission_resolved(std::string_view payload);
Result<InputRequired> read_input_required(std::string_view payload);
Result<Reasoning> read_reasoning(std::string_view payload);
Result<Usage> read_usage(std::string_view payload);
// resets_at must be RFC 3339.
Result<Quota> read_quota(std::string_view payload);
Result<Failure> read_failure(std::string_view payload);
Result<Diagnostic> read_diagnostic(std::string_view payload);
Result<WorkClosing> read_work_closing(std::string_view payload);
Result<PlanUpdated> read_plan_updated(std::string_view payload);
Result<CapacityUpdated> read_capacity_updated(std::string_view payload);

// Nested records, for readers of records that carry them.
Result<AttachmentRef> read_attachment_ref(const json::Ordered& v);
// A list of references as stored in a JSON text column: written "[]" when
// empty; null reads back as an empty list.
std::string encode_attachment_refs(const std::vector<AttachmentRef>& list);
Result<std::vector<AttachmentRef>> decode_attachment_refs(std::string_view text);

}  // namespace morvalix::contract
