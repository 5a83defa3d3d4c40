// How each payload record is written and read: one description per record
// for both directions, shared by the writers (payloads.cpp) and the readers
// (payloads_read.cpp), which compile apart. Private to this package.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>

#include "common/contract/payloads.h"
#include "common/contract/shape.h"
#include "common/time/time.h"

namespace morvalix::contract {

// The names of the enumerations, in the order of their values.
inline constexpr std::array<std::string_view, 2> kRoles = {"assistant", "system"};
// The position of a name is its value: "ok" stands for value 0 and "error" for value 1. Swapping
// two names still compiles but exchanges their meaning in both directions, so a reordering here
// must follow the enumeration.
inline constexpr std::array<std::string_view, 2> kToolStatuses = {"ok", "error"};
// parse_decision searches this table as well, so "deny" is found at index 1 and becomes the
// Decision with value 1, while name() goes from that value back to "deny".
inline constexpr std::array<std::string_view, 2> kDecisions = {"allow", "deny"};
inline constexpr std::array<std::string_view, 3> kResolvedBy = {"auto", "user", "cancel"};
// The word "error" is also in kToolStatuses, but there it has index 1 and here index 2. The tables
// must therefore stay apart, one per enumeration, and a lookup must be given the right one.
inline constexpr std::array<std::string_view, 3> kLevels = {"info", "warn", "error"};
// The length is part of the type. A third name without raising the 2 does not compile, but raising
// it without adding a name leaves an empty string at the end, which would then be written as that
// value's name.
inline constexpr std::array<std::string_view, 2> kHandoverReasons = {"provider_changed", "moved_to_project"};
// This table has no shape::Enum specialisation below, unlike the other ones. It is reached through
// name(AttachmentKind) and parse_attachment_kind in payloads.cpp, which must agree on its order.
inline constexpr std::array<std::string_view, 3> kAttachmentKinds = {"image", "text", "pdf"};

// A check for text members that hold a time: the parsed value is thrown away and only success or
// the parser's own error comes back. The member keeps its text as it stands and is not brought
// into another form. QuotaWindow passes this function to checked() for its "resets_at".
inline Result<void> rfc3339(const std::string& s) {
  if (auto t = timefmt::parse_rfc3339(s); !t) return fail(t.error());
  return {};
}

// Enumerations are written as their names.
template <>
struct shape::Enum<Role> {
  // Points at the same table that name(Role) uses, so a role inside a record and a role named on
  // its own get the same text. A separate list here could drift from it.
  static constexpr auto names = kRoles;
};
template <>
struct shape::Enum<ToolStatus> {
  static constexpr auto names = kToolStatuses;
};
template <>
struct shape::Enum<Decision> {
  // The same table serves parse_decision, so records and single decisions know the same two words.
  static constexpr auto names = kDecisions;
};
template <>
struct shape::Enum<ResolvedBy> {
  static constexpr auto names = kResolvedBy;
};
template <>
struct shape::Enum<Level> {
  // A new Level needs its name in kLevels only; this line takes it up without a change.
  static constexpr auto names = kLevels;
};
template <>
struct shape::Enum<HandoverReason> {
  static constexpr auto names = kHandoverReasons;
};

// Each record described once for both directions; records nested in others
// come first and carry the name their errors are told under.
using shape::member;
using shape::Rule;

// The pattern for all records below: each entry pairs a JSON key with a pointer to the field, and
// the order of the entries is the order in which the keys are written. The key is separate text,
// so renaming a field leaves the format alone, while changing the string changes it. Here "id" and
// "revision" carry no rule, and the three others are left out when empty.
template <>
struct shape::Shape<CitationRef> {
  static constexpr std::string_view name = "label";
  static constexpr auto members = std::tuple{
      member("id", &CitationRef::id),
      member("revision", &CitationRef::revision),
      member("kind", &CitationRef::kind, Rule::omit_empty),
      member("date", &CitationRef::date, Rule::omit_empty),
      member("source", &CitationRef::source, Rule::omit_empty),
  };
};

// The first five keys are those of AttachmentRef in the same order, followed by "delivery" and
// "path". No member has a rule, so none is dropped for being empty.
template <>
struct shape::Shape<AttachmentDelivery> {
  static constexpr std::string_view name = "attachment";
  static constexpr auto members = std::tuple{
      member("id", &AttachmentDelivery::id),
      member("name", &AttachmentDelivery::name),
      member("mime", &AttachmentDelivery::mime),
      member("size", &AttachmentDelivery::size),
      member("kind", &AttachmentDelivery::kind),
      member("delivery", &AttachmentDelivery::delivery),
      member("path", &AttachmentDelivery::path),
  };
};

// Only "records", "history" and "chars" are written unconditionally. A manifest with nothing in
// its other fields therefore comes out with just these three keys, in that order. "labels" and
// "attachments" stand ahead of them when present, the remaining optional ones behind.
template <>
struct shape::Shape<MemoryManifest> {
  static constexpr std::string_view name = "memory";
  static constexpr auto members = std::tuple{
      member("labels", &MemoryManifest::labels, Rule::omit_empty),
      member("attachments", &MemoryManifest::attachments, Rule::omit_empty),
      member("records", &MemoryManifest::records),
      member("history", &MemoryManifest::history),
      member("chars", &MemoryManifest::chars),
      member("revisions", &MemoryManifest::revisions, Rule::omit_empty),
      member("notes", &MemoryManifest::notes, Rule::omit_empty),
      member("reasons", &MemoryManifest::reasons, Rule::omit_empty),
      member("matched_terms", &MemoryManifest::matched_terms, Rule::omit_empty),
      member("matched_paths", &MemoryManifest::matched_paths, Rule::omit_empty),
  };
};

// "from" and "messages" are written in every handover; "reason" disappears when it is empty, so a
// consumer must cope without it.
template <>
struct shape::Shape<Handover> {
  static constexpr std::string_view name = "handover";
  static constexpr auto members = std::tuple{
      member("from", &Handover::from),
      member("messages", &Handover::messages),
      member("reason", &Handover::reason, Rule::omit_empty),
  };
};

template <>
struct shape::Shape<AttachmentRef> {
  // AttachmentDelivery goes by this name too, so an error told under "attachment" does not by
  // itself say which of the two records was meant.
  static constexpr std::string_view name = "attachment";
  static constexpr auto members = std::tuple{
      member("id", &AttachmentRef::id),
      member("name", &AttachmentRef::name),
      member("mime", &AttachmentRef::mime),
      member("size", &AttachmentRef::size),
      member("kind", &AttachmentRef::kind),
  };
};

// The server writes its own members around the runner's, and the profile
// version first; readers take it there.
template <>
struct shape::Shape<RunAccepted> {
  // "project_profile_version" is listed twice on purpose, and when writing exactly one entry
  // applies to a side. With that version set, the server begins with it, while the runner writes
  // "text", "provider" and then the version. The runner's entry is write_only, so reading fills
  // the field from the server's entry alone; without that mark two entries would compete for one
  // field. A server member added here needs on(Side::server), or the runner would write it too.
  static constexpr auto members = std::tuple{
      member("project_profile_version", &RunAccepted::project_profile_version, Rule::omit_empty).on(Side::server),
      member("capture_summary", &RunAccepted::capture_summary, Rule::omit_empty).on(Side::server),
      member("user_messages", &RunAccepted::user_messages, Rule::omit_empty).on(Side::server),
      member("user_skills_disabled", &RunAccepted::user_skills_disabled, Rule::omit_empty).on(Side::server),
      member("user_mcp_disabled", &RunAccepted::user_mcp_disabled, Rule::omit_empty).on(Side::server),
      member("text", &RunAccepted::text),
      member("provider", &RunAccepted::provider),
      member("project_profile_version", &RunAccepted::project_profile_version, Rule::omit_empty)
          .on(Side::runner)
          .write_only(),
      member("model", &RunAccepted::model, Rule::omit_empty),
      member("effort", &RunAccepted::effort, Rule::omit_empty),
      member("handover", &RunAccepted::handover, Rule::omit_empty),
      member("attachments", &RunAccepted::attachments, Rule::omit_empty),
      member("memory", &RunAccepted::memory, Rule::omit_empty),
      member("actor_role", &RunAccepted::actor_role, Rule::omit_empty).on(Side::server),
      member("worker_id", &RunAccepted::worker_id, Rule::omit_empty).on(Side::server),
      member("plan_id", &RunAccepted::plan_id, Rule::omit_empty).on(Side::server),
  };
};

// Each member may be left out, so a setup with three empty fields is written as an empty object.
template <>
struct shape::Shape<UserSetup> {
  static constexpr std::string_view name = "setup";
  static constexpr auto members = std::tuple{
      member("mcp_servers", &UserSetup::mcp_servers, Rule::omit_empty),
      member("skills", &UserSetup::skills, Rule::omit_empty),
      member("plugins", &UserSetup::plugins, Rule::omit_empty),
  };
};

// "provider" is the one key that can be relied on; a start for which nothing else is known holds
// it alone. An empty "setup" is dropped as a whole instead of appearing as an empty object.
template <>
struct shape::Shape<RunStarted> {
  static constexpr auto members = std::tuple{
      member("provider", &RunStarted::provider),
      member("setup", &RunStarted::setup, Rule::omit_empty),
      member("provider_session_id", &RunStarted::provider_session_id, Rule::omit_empty),
      member("provider_turn_id", &RunStarted::provider_turn_id, Rule::omit_empty),
      member("model", &RunStarted::model, Rule::omit_empty),
  };
};

// The "message_id" given here is the key under which MessageDelta, MessageSnapshot, MessageRef and
// ToolStarted refer to a message. It and "role" are written unconditionally, the other three only
// when filled.
template <>
struct shape::Shape<MessageStarted> {
  static constexpr auto members = std::tuple{
      member("message_id", &MessageStarted::message_id),
      member("role", &MessageStarted::role),
      member("actor_role", &MessageStarted::actor_role, Rule::omit_empty),
      member("provider_item_id", &MessageStarted::provider_item_id, Rule::omit_empty),
      member("parent_message_id", &MessageStarted::parent_message_id, Rule::omit_empty),
  };
};

// A text is addressed by the pair of "message_id" and "part_id". Since "text" has no rule, an
// empty piece still carries its key.
template <>
struct shape::Shape<MessageDelta> {
  static constexpr auto members = std::tuple{
      member("message_id", &MessageDelta::message_id),
      member("part_id", &MessageDelta::part_id),
      member("text", &MessageDelta::text),
  };
};

// Has the three members of MessageDelta in the same order, then two of its own. None has a rule,
// so a "content_revision" or "covers_seq" of zero is written out and not dropped.
template <>
struct shape::Shape<MessageSnapshot> {
  static constexpr auto members = std::tuple{
      member("message_id", &MessageSnapshot::message_id),
      member("part_id", &MessageSnapshot::part_id),
      member("text", &MessageSnapshot::text),
      member("content_revision", &MessageSnapshot::content_revision),
      member("covers_seq", &MessageSnapshot::covers_seq),
  };
};

// A record of one member still needs the tuple, because the shared writer and reader work from a
// member list. make_event uses this record for the message_completed event.
template <>
struct shape::Shape<MessageRef> {
  static constexpr auto members = std::tuple{member("message_id", &MessageRef::message_id)};
};

// The "name" in this list is a JSON key for a field of the record. It has nothing to do with the
// static member called name in other shapes, which labels errors and which this shape does not
// have.
template <>
struct shape::Shape<ToolStarted> {
  static constexpr auto members = std::tuple{
      member("tool_call_id", &ToolStarted::tool_call_id),
      member("message_id", &ToolStarted::message_id),
      member("name", &ToolStarted::name),
      member("provider_item_id", &ToolStarted::provider_item_id, Rule::omit_empty),
  };
};

// Apart from "tool_call_id" every member is optional, so one update may bring arguments, output,
// or several of them at once. Nothing in this description makes "args_text_delta" and "args"
// exclude each other.
template <>
struct shape::Shape<ToolUpdated> {
  static constexpr auto members = std::tuple{
      member("tool_call_id", &ToolUpdated::tool_call_id),
      member("args_text_delta", &ToolUpdated::args_text_delta, Rule::omit_empty),
      member("args", &ToolUpdated::args, Rule::omit_empty),
      member("output_delta", &ToolUpdated::output_delta, Rule::omit_empty),
  };
};

// The two exit code members treat emptiness differently. Without a code, "exit_code" stays in the
// object as null, whereas an empty "exit_code_source" loses its key, giving for example
// {"command":"ls","exit_code":null}. Changing null_empty to omit_empty would take the key away
// from readers that look for it.
template <>
struct shape::Shape<ShellEvidence> {
  static constexpr std::string_view name = "shell";
  static constexpr auto members = std::tuple{
      member("command", &ShellEvidence::command),
      member("exit_code", &ShellEvidence::exit_code, Rule::null_empty),
      member("exit_code_source", &ShellEvidence::exit_code_source, Rule::omit_empty),
  };
};

// "tool_call_id" and "status" make up the smallest completion. The optional "shell" is a nested
// record, so the shape of ShellEvidence has to stand before this one.
template <>
struct shape::Shape<ToolCompleted> {
  static constexpr auto members = std::tuple{
      member("tool_call_id", &ToolCompleted::tool_call_id),
      member("status", &ToolCompleted::status),
      member("shell", &ToolCompleted::shell, Rule::omit_empty),
      member("output", &ToolCompleted::output, Rule::omit_empty),
      member("truncated", &ToolCompleted::truncated, Rule::omit_empty),
  };
};

// Carries a name although it is also the payload of an event of its own; the other shapes with a
// name here are used only as parts or have no make_event. "supported" has no rule, so it is
// written when false as well.
template <>
struct shape::Shape<PermissionRequired> {
  static constexpr std::string_view name = "permission.required";
  static constexpr auto members = std::tuple{
      member("request_id", &PermissionRequired::request_id),
      member("summary", &PermissionRequired::summary),
      member("supported", &PermissionRequired::supported),
      member("tool_call_id", &PermissionRequired::tool_call_id, Rule::omit_empty),
      member("tool", &PermissionRequired::tool, Rule::omit_empty),
      member("detail", &PermissionRequired::detail, Rule::omit_empty),
  };
};

// "request_id" is the same key as in PermissionRequired and links the answer to its question.
// "request" is left out when empty, so the link must not depend on it.
template <>
struct shape::Shape<PermissionResolved> {
  static constexpr auto members = std::tuple{
      member("request_id", &PermissionResolved::request_id),
      member("decision", &PermissionResolved::decision),
      member("by", &PermissionResolved::by),
      member("request", &PermissionResolved::request, Rule::omit_empty),
  };
};

template <>
struct shape::Shape<InputRequired> {
  static constexpr auto members = std::tuple{
      member("request_id", &InputRequired::request_id),
      member("prompt", &InputRequired::prompt),
  };
};

// Like the exit code of ShellEvidence, "estimated_tokens" keeps its key and becomes null when
// there is no estimate. Null means unknown here and must not be taken for a count of zero.
template <>
struct shape::Shape<Reasoning> {
  static constexpr auto members = std::tuple{
      member("active", &Reasoning::active),
      member("estimated_tokens", &Reasoning::estimated_tokens, Rule::null_empty),
  };
};

// "resets_at" is the only member in these shapes with a check: its text has to pass rfc3339 above.
// It may also be left out, so a window without a reset time is a regular case.
template <>
struct shape::Shape<QuotaWindow> {
  static constexpr std::string_view name = "window";
  static constexpr auto members = std::tuple{
      member("id", &QuotaWindow::id),
      member("used_ratio", &QuotaWindow::used_ratio),
      member("resets_at", &QuotaWindow::resets_at, Rule::omit_empty).checked(rfc3339),
      member("window_minutes", &QuotaWindow::window_minutes, Rule::omit_empty),
  };
};

// "windows" has no rule, so a quota without windows still has the key with an empty list, while
// "status" and "plan_type" vanish when empty.
template <>
struct shape::Shape<Quota> {
  static constexpr auto members = std::tuple{
      member("provider", &Quota::provider),
      member("status", &Quota::status, Rule::omit_empty),
      member("plan_type", &Quota::plan_type, Rule::omit_empty),
      member("windows", &Quota::windows),
  };
};

// One shape serves more than one kind of event: make_event takes the event type from its caller
// for this record, so the payload itself does not tell which event it belongs to.
template <>
struct shape::Shape<Failure> {
  static constexpr auto members = std::tuple{
      member("code", &Failure::code),
      member("detail", &Failure::detail, Rule::omit_empty),
  };
};

template <>
struct shape::Shape<Diagnostic> {
  static constexpr auto members = std::tuple{
      member("level", &Diagnostic::level),
      member("code", &Diagnostic::code),
      member("message", &Diagnostic::message, Rule::omit_empty),
  };
};

// The server places run_id before status, the runner after it; readers
// take it where the runner writes it.
template <>
struct shape::Shape<WorkClosing> {
  // "run_id" appears twice, and each side writes one of the two. The server's order is
  // "worker_id", "run_id", "status"; the runner's is "worker_id", "status", "run_id". Here the
  // server's entry is the write_only one, the reverse of RunAccepted, so the field is read through
  // the runner's entry. Moving either entry changes the written text of that side only.
  static constexpr auto members = std::tuple{
      member("id", &WorkClosing::id),
      member("plan_id", &WorkClosing::plan_id),
      member("revision", &WorkClosing::revision),
      member("plan_status", &WorkClosing::plan_status),
      member("actor_role", &WorkClosing::actor_role),
      member("worker_id", &WorkClosing::worker_id),
      member("run_id", &WorkClosing::run_id, Rule::omit_empty).on(Side::server).write_only(),
      member("status", &WorkClosing::status),
      member("run_id", &WorkClosing::run_id, Rule::omit_empty).on(Side::runner),
      member("text", &WorkClosing::text, Rule::omit_empty),
      member("fallback_code", &WorkClosing::fallback_code, Rule::omit_empty),
  };
};

// Only "code" is certain to be there. A reason need not belong to a worker or a task, and then
// those keys are missing rather than empty.
template <>
struct shape::Shape<PlanReason> {
  static constexpr std::string_view name = "reason";
  static constexpr auto members = std::tuple{
      member("worker_id", &PlanReason::worker_id, Rule::omit_empty),
      member("code", &PlanReason::code),
      member("task_id", &PlanReason::task_id, Rule::omit_empty),
      member("detail", &PlanReason::detail, Rule::omit_empty),
  };
};

// "reasons" and "error" are dropped when empty, so an update without trouble consists of
// "plan_id", "status" and "revision".
template <>
struct shape::Shape<PlanUpdated> {
  static constexpr auto members = std::tuple{
      member("plan_id", &PlanUpdated::plan_id),
      member("status", &PlanUpdated::status),
      member("revision", &PlanUpdated::revision),
      member("reasons", &PlanUpdated::reasons, Rule::omit_empty),
      member("error", &PlanUpdated::error, Rule::omit_empty),
  };
};

// Neither number has a rule, so an idle count is written with "used" as 0 and not as an empty
// object.
template <>
struct shape::Shape<CapacityCount> {
  static constexpr std::string_view name = "count";
  static constexpr auto members = std::tuple{
      member("used", &CapacityCount::used),
      member("limit", &CapacityCount::limit),
  };
};

// The error name equals the key of the list in CapacityUpdated. "worker_avatar" is the one member
// that may be missing; all others are written even when empty, so a new optional field needs its
// own omit_empty.
template <>
struct shape::Shape<CapacityRole> {
  static constexpr std::string_view name = "active";
  static constexpr auto members = std::tuple{
      member("plan_id", &CapacityRole::plan_id),
      member("task_id", &CapacityRole::task_id),
      member("worker_id", &CapacityRole::worker_id),
      member("role", &CapacityRole::role),
      member("project_id", &CapacityRole::project_id),
      member("thread_id", &CapacityRole::thread_id),
      member("plan_title", &CapacityRole::plan_title),
      member("project_title", &CapacityRole::project_title),
      member("thread_title", &CapacityRole::thread_title),
      member("task_title", &CapacityRole::task_title),
      member("worker_name", &CapacityRole::worker_name),
      member("worker_glyph", &CapacityRole::worker_glyph),
      member("worker_color", &CapacityRole::worker_color),
      member("worker_avatar", &CapacityRole::worker_avatar, Rule::omit_empty),
      member("provider", &CapacityRole::provider),
      member("model", &CapacityRole::model),
      member("step", &CapacityRole::step),
      member("started_at", &CapacityRole::started_at),
      member("plan_integrated", &CapacityRole::plan_integrated),
      member("plan_tasks", &CapacityRole::plan_tasks),
  };
};

// The "by_" members are split: two open the record and three close it, each left out when empty.
// As the order here is the written order, gathering them in one place would change the output.
// "by_plan_id" and "by_plan_ids" are separate keys for separate fields. Unlike the one in
// QuotaWindow, this "resets_at" has no check attached.
template <>
struct shape::Shape<CapacityWait> {
  static constexpr std::string_view name = "queued";
  static constexpr auto members = std::tuple{
      member("by_project_id", &CapacityWait::by_project_id, Rule::omit_empty),
      member("by_plan_title", &CapacityWait::by_plan_title, Rule::omit_empty),
      member("resets_at", &CapacityWait::resets_at, Rule::omit_empty),
      member("plan_id", &CapacityWait::plan_id),
      member("task_id", &CapacityWait::task_id),
      member("reason", &CapacityWait::reason),
      member("project_id", &CapacityWait::project_id),
      member("thread_id", &CapacityWait::thread_id),
      member("plan_title", &CapacityWait::plan_title),
      member("task_title", &CapacityWait::task_title),
      member("worker_name", &CapacityWait::worker_name),
      member("worker_glyph", &CapacityWait::worker_glyph),
      member("worker_color", &CapacityWait::worker_color),
      member("worker_avatar", &CapacityWait::worker_avatar, Rule::omit_empty),
      member("since", &CapacityWait::since),
      member("detail", &CapacityWait::detail),
      member("by_plan_id", &CapacityWait::by_plan_id, Rule::omit_empty),
      member("by_thread_id", &CapacityWait::by_thread_id, Rule::omit_empty),
      member("by_plan_ids", &CapacityWait::by_plan_ids, Rule::omit_empty),
  };
};

// Uses the shapes of the capacity records above, which is why it comes last. "active" and "queued"
// have no rule, so an empty list is still written and can be told from a missing one.
template <>
struct shape::Shape<CapacityUpdated> {
  static constexpr auto members = std::tuple{
      member("observed_at", &CapacityUpdated::observed_at, Rule::omit_empty),
      member("developers", &CapacityUpdated::developers),
      member("total", &CapacityUpdated::total),
      member("active", &CapacityUpdated::active),
      member("queued", &CapacityUpdated::queued),
  };
};

}  // namespace morvalix::contract
