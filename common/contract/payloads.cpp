#include "common/contract/payloads.h"

#include <array>
#include <cmath>

#include "common/contract/shape.h"
#include "common/contract/wire.h"
#include "common/time/time.h"

namespace morvalix::contract {

namespace {

constexpr std::array<std::string_view, 2> kRoles = {"assistant", "system"};
constexpr std::array<std::string_view, 2> kToolStatuses = {"ok", "error"};
constexpr std::array<std::string_view, 2> kDecisions = {"allow", "deny"};
constexpr std::array<std::string_view, 3> kResolvedBy = {"auto", "user", "cancel"};
constexpr std::array<std::string_view, 3> kLevels = {"info", "warn", "error"};
constexpr std::array<std::string_view, 2> kHandoverReasons = {"provider_changed", "moved_to_project"};
constexpr std::array<std::string_view, 3> kAttachmentKinds = {"image", "text", "pdf"};

Result<void> rfc3339(const std::string& s) {
  if (auto t = timefmt::parse_rfc3339(s); !t) return fail(t.error());
  return {};
}

}  // namespace

// Enumerations are written as their names.
template <>
struct shape::Enum<Role> {
  static constexpr auto names = kRoles;
};
template <>
struct shape::Enum<ToolStatus> {
  static constexpr auto names = kToolStatuses;
};
template <>
struct shape::Enum<Decision> {
  static constexpr auto names = kDecisions;
};
template <>
struct shape::Enum<ResolvedBy> {
  static constexpr auto names = kResolvedBy;
};
template <>
struct shape::Enum<Level> {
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

template <>
struct shape::Shape<UserSetup> {
  static constexpr std::string_view name = "setup";
  static constexpr auto members = std::tuple{
      member("mcp_servers", &UserSetup::mcp_servers, Rule::omit_empty),
      member("skills", &UserSetup::skills, Rule::omit_empty),
      member("plugins", &UserSetup::plugins, Rule::omit_empty),
  };
};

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

template <>
struct shape::Shape<MessageDelta> {
  static constexpr auto members = std::tuple{
      member("message_id", &MessageDelta::message_id),
      member("part_id", &MessageDelta::part_id),
      member("text", &MessageDelta::text),
  };
};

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

template <>
struct shape::Shape<MessageRef> {
  static constexpr auto members = std::tuple{member("message_id", &MessageRef::message_id)};
};

template <>
struct shape::Shape<ToolStarted> {
  static constexpr auto members = std::tuple{
      member("tool_call_id", &ToolStarted::tool_call_id),
      member("message_id", &ToolStarted::message_id),
      member("name", &ToolStarted::name),
      member("provider_item_id", &ToolStarted::provider_item_id, Rule::omit_empty),
  };
};

template <>
struct shape::Shape<ToolUpdated> {
  static constexpr auto members = std::tuple{
      member("tool_call_id", &ToolUpdated::tool_call_id),
      member("args_text_delta", &ToolUpdated::args_text_delta, Rule::omit_empty),
      member("args", &ToolUpdated::args, Rule::omit_empty),
      member("output_delta", &ToolUpdated::output_delta, Rule::omit_empty),
  };
};

template <>
struct shape::Shape<ShellEvidence> {
  static constexpr std::string_view name = "shell";
  static constexpr auto members = std::tuple{
      member("command", &ShellEvidence::command),
      member("exit_code", &ShellEvidence::exit_code, Rule::null_empty),
      member("exit_code_source", &ShellEvidence::exit_code_source, Rule::omit_empty),
  };
};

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

template <>
struct shape::Shape<Reasoning> {
  static constexpr auto members = std::tuple{
      member("active", &Reasoning::active),
      member("estimated_tokens", &Reasoning::estimated_tokens, Rule::null_empty),
  };
};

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

template <>
struct shape::Shape<Quota> {
  static constexpr auto members = std::tuple{
      member("provider", &Quota::provider),
      member("status", &Quota::status, Rule::omit_empty),
      member("plan_type", &Quota::plan_type, Rule::omit_empty),
      member("windows", &Quota::windows),
  };
};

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

template <>
struct shape::Shape<CapacityCount> {
  static constexpr std::string_view name = "count";
  static constexpr auto members = std::tuple{
      member("used", &CapacityCount::used),
      member("limit", &CapacityCount::limit),
  };
};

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

namespace {

template <class E, std::size_t N>
std::string_view enum_name(E v, const std::array<std::string_view, N>& names) {
  return names[static_cast<std::size_t>(v)];
}

template <class E, std::size_t N>
Result<E> parse_enum(std::string_view s, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  return fail(Error("unknown value " + wire::quoted(s)).also(jsonread::ErrRecord));
}

template <class T>
void get(jsonread::ObjectReader& r, std::string_view key, T& out) {
  if (auto v = r.opt<T>(key)) out = std::move(*v);
}

template <class T>
void get(jsonread::ObjectReader& r, std::string_view key, std::optional<T>& out) {
  out = r.opt<T>(key);
}

using wire::read_payload;

}  // namespace

std::string_view name(Role v) { return enum_name(v, kRoles); }
std::string_view name(ToolStatus v) { return enum_name(v, kToolStatuses); }
std::string_view name(Decision v) { return enum_name(v, kDecisions); }
std::string_view name(ResolvedBy v) { return enum_name(v, kResolvedBy); }
std::string_view name(Level v) { return enum_name(v, kLevels); }
std::string_view name(HandoverReason v) { return enum_name(v, kHandoverReasons); }
std::string_view name(AttachmentKind v) { return enum_name(v, kAttachmentKinds); }

Result<Decision> parse_decision(std::string_view s) { return parse_enum<Decision>(s, kDecisions); }
Result<AttachmentKind> parse_attachment_kind(std::string_view s) {
  return parse_enum<AttachmentKind>(s, kAttachmentKinds);
}

void write_number(json::Writer& w, double v) {
  if (std::isfinite(v)) {
    w.number(v);
  } else {
    w.null();
  }
}

// ---- writers ----




namespace {
void nullable(json::Writer& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  w.key(key);
  if (v) {
    w.unsigned_integer(*v);
  } else {
    w.null();
  }
}
}  // namespace

void write(json::Writer& w, const Usage& v) {
  w.begin_object();
  if (v.cost_usd) write_number(w.key("cost_usd"), *v.cost_usd);
  w.member("cumulative", v.cumulative);
  nullable(w, "input_tokens", v.input_tokens);
  nullable(w, "output_tokens", v.output_tokens);
  nullable(w, "cached_input_tokens", v.cached_input_tokens);
  w.end_object();
}


// Records described above: nothing they hold can fail to write.
void write(json::Writer& w, const MemoryManifest& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const Handover& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const AttachmentRef& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const RunAccepted& v, Side side) { (void)shape::write(w, v, side); }
void write(json::Writer& w, const UserSetup& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const RunStarted& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const MessageStarted& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const MessageDelta& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const MessageSnapshot& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const MessageRef& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const ToolStarted& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const ToolUpdated& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const ShellEvidence& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const ToolCompleted& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const PermissionRequired& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const PermissionResolved& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const InputRequired& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const Reasoning& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const QuotaWindow& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const Quota& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const Failure& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const Diagnostic& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const PlanReason& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const PlanUpdated& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const CapacityCount& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const CapacityRole& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const CapacityWait& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const CapacityUpdated& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const WorkClosing& v, Side side) { (void)shape::write(w, v, side); }

// ---- events ----

namespace {
template <class T>
Event event_of(EventType type, const T& v, Side side) {
  json::Writer w(escapes_html(side));
  write(w, v);
  return {std::string(event_type_name(type)), w.take()};
}
}  // namespace

Event make_event(const RunAccepted& v, Side side) {
  json::Writer w(escapes_html(side));
  write(w, v, side);
  return {std::string(event_type_name(EventType::run_accepted)), w.take()};
}
Event make_event(const WorkClosing& v, Side side) {
  json::Writer w(escapes_html(side));
  write(w, v, side);
  return {std::string(event_type_name(EventType::work_closing)), w.take()};
}
Event make_event(const RunStarted& v, Side s) { return event_of(EventType::run_started, v, s); }
Event make_event(const MessageStarted& v, Side s) { return event_of(EventType::message_started, v, s); }
Event make_event(const MessageDelta& v, Side s) { return event_of(EventType::message_delta, v, s); }
Event make_event(const MessageSnapshot& v, Side s) { return event_of(EventType::message_snapshot, v, s); }
Event make_event(const MessageRef& v, Side s) { return event_of(EventType::message_completed, v, s); }
Event make_event(const ToolStarted& v, Side s) { return event_of(EventType::tool_started, v, s); }
Event make_event(const ToolUpdated& v, Side s) { return event_of(EventType::tool_updated, v, s); }
Event make_event(const ToolCompleted& v, Side s) { return event_of(EventType::tool_completed, v, s); }
Event make_event(const PermissionRequired& v, Side s) { return event_of(EventType::permission_required, v, s); }
Event make_event(const PermissionResolved& v, Side s) { return event_of(EventType::permission_resolved, v, s); }
Event make_event(const InputRequired& v, Side s) { return event_of(EventType::input_required, v, s); }
Event make_event(const Reasoning& v, Side s) { return event_of(EventType::reasoning_updated, v, s); }
Event make_event(const Usage& v, Side s) { return event_of(EventType::usage_updated, v, s); }
Event make_event(const Quota& v, Side s) { return event_of(EventType::quota_updated, v, s); }
Event make_event(const Diagnostic& v, Side s) { return event_of(EventType::diagnostic, v, s); }
Event make_event(EventType type, const Failure& v, Side s) { return event_of(type, v, s); }
Event make_event(EventType type) { return {std::string(event_type_name(type)), "{}"}; }

// ---- readers ----

namespace {

// A nested record that reaches us already parsed (a member of a stored row):
// read from its text by the same description, errors under the record's
// name. nlohmann writes integral floats with their fraction, so a value
// reads as the type it was parsed as.
template <class R>
Result<R> read_parsed(const json::Ordered& v) {
  auto r = shape::read_whole<R>(v.dump(-1, ' ', false, json::Ordered::error_handler_t::replace));
  if (!r) return fail(r.error().wrap(shape::Shape<R>::name).also(jsonread::ErrRecord));
  return r;
}

}  // namespace

Result<AttachmentRef> read_attachment_ref(const json::Ordered& v) { return read_parsed<AttachmentRef>(v); }

std::string encode_attachment_refs(const std::vector<AttachmentRef>& list) {
  json::Writer w;
  w.begin_array();
  for (const auto& a : list) write(w, a);
  w.end_array();
  return w.take();
}

Result<std::vector<AttachmentRef>> decode_attachment_refs(std::string_view text) {
  auto list = jsonread::parse(text);
  if (!list) return fail(list.error());
  std::vector<AttachmentRef> out;
  if (list->is_null()) return out;
  if (!list->is_array()) return fail(Error("attachments are not a list"));
  for (const auto& v : *list) {
    auto a = read_attachment_ref(v);
    if (!a) return fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

Result<RunAccepted> read_run_accepted(std::string_view payload) {
  return shape::read_text<RunAccepted>(payload, "run.accepted");
}

Result<RunStarted> read_run_started(std::string_view payload) {
  return shape::read_text<RunStarted>(payload, "run.started");
}

Result<MessageStarted> read_message_started(std::string_view payload) {
  return shape::read_text<MessageStarted>(payload, "message.started");
}

Result<MessageDelta> read_message_delta(std::string_view payload) {
  return shape::read_text<MessageDelta>(payload, "message.delta");
}

Result<MessageSnapshot> read_message_snapshot(std::string_view payload) {
  return shape::read_text<MessageSnapshot>(payload, "message.snapshot");
}

Result<MessageRef> read_message_ref(std::string_view payload) {
  return shape::read_text<MessageRef>(payload, "message.completed");
}

Result<ToolStarted> read_tool_started(std::string_view payload) {
  return shape::read_text<ToolStarted>(payload, "tool.started");
}

Result<ToolUpdated> read_tool_updated(std::string_view payload) {
  return shape::read_text<ToolUpdated>(payload, "tool.updated");
}

Result<ToolCompleted> read_tool_completed(std::string_view payload) {
  return shape::read_text<ToolCompleted>(payload, "tool.completed");
}

Result<PermissionRequired> read_permission_required(std::string_view payload) {
  // A wrong value is told under the record's bare name, as its consumers
  // have always seen it; text that is not JSON under "read".
  auto p = shape::read_whole<PermissionRequired>(payload);
  if (!p) {
    const bool syntax = p.error().is(jsonread::ErrSyntax);
    return fail(p.error().wrap(syntax ? "read permission.required" : "permission.required"));
  }
  return p;
}

Result<PermissionResolved> read_permission_resolved(std::string_view payload) {
  return shape::read_text<PermissionResolved>(payload, "permission.resolved");
}

Result<InputRequired> read_input_required(std::string_view payload) {
  return shape::read_text<InputRequired>(payload, "input.required");
}

Result<Reasoning> read_reasoning(std::string_view payload) {
  return shape::read_text<Reasoning>(payload, "reasoning.updated");
}

Result<Usage> read_usage(std::string_view payload) {
  return read_payload<Usage>(payload, "usage.updated", [](jsonread::ObjectReader& r, Usage& u) {
    get(r, "cost_usd", u.cost_usd);
    get(r, "cumulative", u.cumulative);
    // Counts are unsigned on the wire; a reader that meets a negative one
    // treats it as unknown rather than refusing the whole usage record.
    for (auto [k, f] : std::initializer_list<std::pair<const char*, std::optional<std::uint64_t>*>>{
             {"input_tokens", &u.input_tokens},
             {"output_tokens", &u.output_tokens},
             {"cached_input_tokens", &u.cached_input_tokens}}) {
      auto n = r.opt<std::int64_t>(k);
      if (n && *n >= 0) *f = static_cast<std::uint64_t>(*n);
    }
  });
}

Result<Quota> read_quota(std::string_view payload) {
  return shape::read_text<Quota>(payload, "quota.updated");
}

Result<Failure> read_failure(std::string_view payload) { return shape::read_text<Failure>(payload, "failure"); }

Result<Diagnostic> read_diagnostic(std::string_view payload) {
  return shape::read_text<Diagnostic>(payload, "diagnostic");
}

Result<WorkClosing> read_work_closing(std::string_view payload) {
  return shape::read_text<WorkClosing>(payload, "work.closing");
}

Result<PlanUpdated> read_plan_updated(std::string_view payload) {
  return shape::read_text<PlanUpdated>(payload, "plan.updated");
}

Result<CapacityUpdated> read_capacity_updated(std::string_view payload) {
  return shape::read_text<CapacityUpdated>(payload, "capacity.updated");
}

Result<MemoryManifest> read_memory_manifest(const json::Ordered& v) { return read_parsed<MemoryManifest>(v); }

}  // namespace morvalix::contract
