#include "common/contract/payloads.h"

#include <array>
#include <cmath>

#include "common/contract/shape.h"
#include "common/contract/wire.h"
#include "common/time/time.h"

namespace morvalix::contract {

// The records of the streaming path, each described once for both directions.
template <>
struct shape::Shape<MessageDelta> {
  static constexpr auto members = std::tuple{
      shape::member("message_id", &MessageDelta::message_id),
      shape::member("part_id", &MessageDelta::part_id),
      shape::member("text", &MessageDelta::text),
  };
};

template <>
struct shape::Shape<MessageSnapshot> {
  static constexpr auto members = std::tuple{
      shape::member("message_id", &MessageSnapshot::message_id),
      shape::member("part_id", &MessageSnapshot::part_id),
      shape::member("text", &MessageSnapshot::text),
      shape::member("content_revision", &MessageSnapshot::content_revision),
      shape::member("covers_seq", &MessageSnapshot::covers_seq),
  };
};

template <>
struct shape::Shape<MessageRef> {
  static constexpr auto members = std::tuple{shape::member("message_id", &MessageRef::message_id)};
};

template <>
struct shape::Shape<ToolStarted> {
  static constexpr auto members = std::tuple{
      shape::member("tool_call_id", &ToolStarted::tool_call_id),
      shape::member("message_id", &ToolStarted::message_id),
      shape::member("name", &ToolStarted::name),
      shape::member("provider_item_id", &ToolStarted::provider_item_id, shape::Rule::omit_empty),
  };
};

template <>
struct shape::Shape<InputRequired> {
  static constexpr auto members = std::tuple{
      shape::member("request_id", &InputRequired::request_id),
      shape::member("prompt", &InputRequired::prompt),
  };
};

template <>
struct shape::Shape<Failure> {
  static constexpr auto members = std::tuple{
      shape::member("code", &Failure::code),
      shape::member("detail", &Failure::detail, shape::Rule::omit_empty),
  };
};

namespace {

template <class E, std::size_t N>
std::string_view enum_name(E v, const std::array<std::string_view, N>& names) {
  return names[static_cast<std::size_t>(v)];
}

constexpr std::array<std::string_view, 2> kRoles = {"assistant", "system"};
constexpr std::array<std::string_view, 2> kToolStatuses = {"ok", "error"};
constexpr std::array<std::string_view, 2> kDecisions = {"allow", "deny"};
constexpr std::array<std::string_view, 3> kResolvedBy = {"auto", "user", "cancel"};
constexpr std::array<std::string_view, 3> kLevels = {"info", "warn", "error"};
constexpr std::array<std::string_view, 2> kHandoverReasons = {"provider_changed", "moved_to_project"};
constexpr std::array<std::string_view, 3> kAttachmentKinds = {"image", "text", "pdf"};

template <class E, std::size_t N>
Result<E> parse_enum(std::string_view s, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  return fail(Error("unknown value " + wire::quoted(s)).also(jsonread::ErrRecord));
}

// Reads an enumeration member as the consumers do: absent keeps the default.
template <class E, std::size_t N>
void read_enum(jsonread::ObjectReader& r, std::string_view key, E& out,
               const std::array<std::string_view, N>& names) {
  auto s = r.opt<std::string>(key);
  if (!s) return;
  auto v = parse_enum<E>(*s, names);
  if (!v) {
    r.fail(key, v.error());
    return;
  }
  out = *v;
}

template <class E, std::size_t N>
void read_enum(jsonread::ObjectReader& r, std::string_view key, std::optional<E>& out,
               const std::array<std::string_view, N>& names) {
  E v{};
  if (!r.find(key) || r.find(key)->is_null()) return;
  read_enum(r, key, v, names);
  out = v;
}

template <class T>
void get(jsonread::ObjectReader& r, std::string_view key, T& out) {
  if (auto v = r.opt<T>(key)) out = std::move(*v);
}

template <class T>
void get(jsonread::ObjectReader& r, std::string_view key, std::optional<T>& out) {
  out = r.opt<T>(key);
}

using wire::opt_member;
using wire::read_payload;
using wire::strings_member;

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

void write(json::Writer& w, const MemoryManifest& v) {
  w.begin_object();
  if (!v.labels.empty()) {
    w.key("labels").begin_object();
    for (const auto& [label, ref] : v.labels) {
      w.key(label).begin_object();
      w.member("id", ref.id).member("revision", ref.revision);
      if (!ref.kind.empty()) w.member("kind", ref.kind);
      if (!ref.date.empty()) w.member("date", ref.date);
      if (!ref.source.empty()) w.member("source", ref.source);
      w.end_object();
    }
    w.end_object();
  }
  if (!v.attachments.empty()) {
    w.key("attachments").begin_array();
    for (const auto& a : v.attachments) {
      w.begin_object();
      w.member("id", a.id).member("name", a.name).member("mime", a.mime).member("size", a.size).member("kind", a.kind);
      w.member("delivery", a.delivery).member("path", a.path);
      w.end_object();
    }
    w.end_array();
  }
  strings_member(w, "records", v.records);
  strings_member(w, "history", v.history);
  w.key("chars").unsigned_integer(v.chars);
  if (!v.revisions.empty()) {
    w.key("revisions").begin_object();
    for (const auto& [id, rev] : v.revisions) w.member(id, rev);
    w.end_object();
  }
  if (!v.notes.empty()) {
    w.key("notes").begin_array();
    for (auto n : v.notes) w.integer(n);
    w.end_array();
  }
  if (!v.reasons.empty()) {
    w.key("reasons").begin_object();
    for (const auto& [key, reason] : v.reasons) w.member(key, reason);
    w.end_object();
  }
  for (const auto& [key, lists] : {std::pair{"matched_terms", &v.matched_terms}, std::pair{"matched_paths", &v.matched_paths}}) {
    if (lists->empty()) continue;
    w.key(key).begin_object();
    for (const auto& [id, list] : *lists) strings_member(w, id, list);
    w.end_object();
  }
  w.end_object();
}

void write(json::Writer& w, const Handover& v) {
  w.begin_object();
  strings_member(w, "from", v.from);
  w.key("messages").unsigned_integer(v.messages);
  if (v.reason) w.member("reason", name(*v.reason));
  w.end_object();
}

void write(json::Writer& w, const AttachmentRef& v) {
  w.begin_object();
  w.member("id", v.id).member("name", v.name).member("mime", v.mime).member("size", v.size).member("kind", v.kind);
  w.end_object();
}

void write(json::Writer& w, const RunAccepted& v, Side side) {
  w.begin_object();
  if (side == Side::server) {
    if (v.project_profile_version != 0) w.member("project_profile_version", v.project_profile_version);
    if (v.capture_summary) w.member("capture_summary", true);
    if (!v.user_messages.empty()) strings_member(w, "user_messages", v.user_messages);
    if (!v.user_skills_disabled.empty()) strings_member(w, "user_skills_disabled", v.user_skills_disabled);
    if (!v.user_mcp_disabled.empty()) strings_member(w, "user_mcp_disabled", v.user_mcp_disabled);
    w.member("text", v.text).member("provider", v.provider);
  } else {
    w.member("text", v.text).member("provider", v.provider);
    if (v.project_profile_version != 0) w.member("project_profile_version", v.project_profile_version);
  }
  opt_member(w, "model", v.model);
  opt_member(w, "effort", v.effort);
  if (v.handover) write(w.key("handover"), *v.handover);
  if (v.attachments) {
    w.key("attachments").begin_array();
    for (const auto& a : *v.attachments) write(w, a);
    w.end_array();
  }
  if (v.memory) write(w.key("memory"), *v.memory);
  if (side == Side::server) {
    if (!v.actor_role.empty()) w.member("actor_role", v.actor_role);
    if (!v.worker_id.empty()) w.member("worker_id", v.worker_id);
    if (!v.plan_id.empty()) w.member("plan_id", v.plan_id);
  }
  w.end_object();
}

void write(json::Writer& w, const UserSetup& v) {
  w.begin_object();
  if (v.mcp_servers) strings_member(w, "mcp_servers", *v.mcp_servers);
  if (v.skills) strings_member(w, "skills", *v.skills);
  if (v.plugins) strings_member(w, "plugins", *v.plugins);
  w.end_object();
}

void write(json::Writer& w, const RunStarted& v) {
  w.begin_object();
  w.member("provider", v.provider);
  if (v.setup) write(w.key("setup"), *v.setup);
  opt_member(w, "provider_session_id", v.provider_session_id);
  opt_member(w, "provider_turn_id", v.provider_turn_id);
  opt_member(w, "model", v.model);
  w.end_object();
}

void write(json::Writer& w, const MessageStarted& v) {
  w.begin_object();
  w.member("message_id", v.message_id).member("role", name(v.role));
  opt_member(w, "actor_role", v.actor_role);
  opt_member(w, "provider_item_id", v.provider_item_id);
  opt_member(w, "parent_message_id", v.parent_message_id);
  w.end_object();
}

void write(json::Writer& w, const MessageDelta& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const MessageSnapshot& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const MessageRef& v) { (void)shape::write(w, v); }
void write(json::Writer& w, const ToolStarted& v) { (void)shape::write(w, v); }

void write(json::Writer& w, const ToolUpdated& v) {
  w.begin_object().member("tool_call_id", v.tool_call_id);
  opt_member(w, "args_text_delta", v.args_text_delta);
  if (v.args) w.key("args").value(*v.args);
  opt_member(w, "output_delta", v.output_delta);
  w.end_object();
}

void write(json::Writer& w, const ShellEvidence& v) {
  w.begin_object().member("command", v.command);
  w.key("exit_code");
  if (v.exit_code) {
    w.integer(*v.exit_code);
  } else {
    w.null();
  }
  opt_member(w, "exit_code_source", v.exit_code_source);
  w.end_object();
}

void write(json::Writer& w, const ToolCompleted& v) {
  w.begin_object().member("tool_call_id", v.tool_call_id).member("status", name(v.status));
  if (v.shell) write(w.key("shell"), *v.shell);
  opt_member(w, "output", v.output);
  if (v.truncated) w.member("truncated", true);
  w.end_object();
}

void write(json::Writer& w, const PermissionRequired& v) {
  w.begin_object().member("request_id", v.request_id).member("summary", v.summary).member("supported", v.supported);
  opt_member(w, "tool_call_id", v.tool_call_id);
  opt_member(w, "tool", v.tool);
  opt_member(w, "detail", v.detail);
  w.end_object();
}

void write(json::Writer& w, const PermissionResolved& v) {
  w.begin_object().member("request_id", v.request_id).member("decision", name(v.decision)).member("by", name(v.by));
  if (v.request) write(w.key("request"), *v.request);
  w.end_object();
}

void write(json::Writer& w, const InputRequired& v) { (void)shape::write(w, v); }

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

void write(json::Writer& w, const Reasoning& v) {
  w.begin_object().member("active", v.active);
  nullable(w, "estimated_tokens", v.estimated_tokens);
  w.end_object();
}

void write(json::Writer& w, const Usage& v) {
  w.begin_object();
  if (v.cost_usd) write_number(w.key("cost_usd"), *v.cost_usd);
  w.member("cumulative", v.cumulative);
  nullable(w, "input_tokens", v.input_tokens);
  nullable(w, "output_tokens", v.output_tokens);
  nullable(w, "cached_input_tokens", v.cached_input_tokens);
  w.end_object();
}

void write(json::Writer& w, const QuotaWindow& v) {
  w.begin_object().member("id", v.id);
  write_number(w.key("used_ratio"), v.used_ratio);
  opt_member(w, "resets_at", v.resets_at);
  if (v.window_minutes) w.member("window_minutes", *v.window_minutes);
  w.end_object();
}

void write(json::Writer& w, const Quota& v) {
  w.begin_object().member("provider", v.provider);
  opt_member(w, "status", v.status);
  opt_member(w, "plan_type", v.plan_type);
  w.key("windows").begin_array();
  for (const auto& q : v.windows) write(w, q);
  w.end_array().end_object();
}

void write(json::Writer& w, const Failure& v) { (void)shape::write(w, v); }

void write(json::Writer& w, const Diagnostic& v) {
  w.begin_object().member("level", name(v.level)).member("code", v.code);
  opt_member(w, "message", v.message);
  w.end_object();
}

void write(json::Writer& w, const WorkClosing& v, Side side) {
  w.begin_object().member("id", v.id).member("plan_id", v.plan_id).member("revision", v.revision);
  w.member("plan_status", v.plan_status).member("actor_role", v.actor_role).member("worker_id", v.worker_id);
  if (side == Side::server) opt_member(w, "run_id", v.run_id);
  w.member("status", v.status);
  if (side == Side::runner) opt_member(w, "run_id", v.run_id);
  opt_member(w, "text", v.text);
  opt_member(w, "fallback_code", v.fallback_code);
  w.end_object();
}

void write(json::Writer& w, const PlanReason& v) {
  w.begin_object();
  if (!v.worker_id.empty()) w.member("worker_id", v.worker_id);
  w.member("code", v.code);
  if (!v.task_id.empty()) w.member("task_id", v.task_id);
  if (!v.detail.empty()) w.member("detail", v.detail);
  w.end_object();
}

void write(json::Writer& w, const PlanUpdated& v) {
  w.begin_object().member("plan_id", v.plan_id).member("status", v.status).member("revision", v.revision);
  if (!v.reasons.empty()) {
    w.key("reasons").begin_array();
    for (const auto& r : v.reasons) write(w, r);
    w.end_array();
  }
  if (!v.error.empty()) w.member("error", v.error);
  w.end_object();
}

void write(json::Writer& w, const CapacityCount& v) {
  w.begin_object().member("used", v.used).member("limit", v.limit).end_object();
}

void write(json::Writer& w, const CapacityRole& v) {
  w.begin_object();
  w.member("plan_id", v.plan_id).member("task_id", v.task_id).member("worker_id", v.worker_id).member("role", v.role);
  w.member("project_id", v.project_id).member("thread_id", v.thread_id).member("plan_title", v.plan_title);
  w.member("project_title", v.project_title).member("thread_title", v.thread_title).member("task_title", v.task_title);
  w.member("worker_name", v.worker_name).member("worker_glyph", v.worker_glyph).member("worker_color", v.worker_color);
  if (!v.worker_avatar.empty()) w.member("worker_avatar", v.worker_avatar);
  w.member("provider", v.provider).member("model", v.model).member("step", v.step).member("started_at", v.started_at);
  w.member("plan_integrated", v.plan_integrated).member("plan_tasks", v.plan_tasks);
  w.end_object();
}

void write(json::Writer& w, const CapacityWait& v) {
  w.begin_object();
  if (!v.by_project_id.empty()) w.member("by_project_id", v.by_project_id);
  if (!v.by_plan_title.empty()) w.member("by_plan_title", v.by_plan_title);
  opt_member(w, "resets_at", v.resets_at);
  w.member("plan_id", v.plan_id).member("task_id", v.task_id).member("reason", v.reason);
  w.member("project_id", v.project_id).member("thread_id", v.thread_id).member("plan_title", v.plan_title);
  w.member("task_title", v.task_title).member("worker_name", v.worker_name).member("worker_glyph", v.worker_glyph);
  w.member("worker_color", v.worker_color);
  if (!v.worker_avatar.empty()) w.member("worker_avatar", v.worker_avatar);
  w.member("since", v.since).member("detail", v.detail);
  if (!v.by_plan_id.empty()) w.member("by_plan_id", v.by_plan_id);
  if (!v.by_thread_id.empty()) w.member("by_thread_id", v.by_thread_id);
  if (!v.by_plan_ids.empty()) strings_member(w, "by_plan_ids", v.by_plan_ids);
  w.end_object();
}

void write(json::Writer& w, const CapacityUpdated& v) {
  w.begin_object();
  if (!v.observed_at.empty()) w.member("observed_at", v.observed_at);
  write(w.key("developers"), v.developers);
  write(w.key("total"), v.total);
  w.key("active").begin_array();
  for (const auto& a : v.active) write(w, a);
  w.end_array();
  w.key("queued").begin_array();
  for (const auto& q : v.queued) write(w, q);
  w.end_array();
  w.end_object();
}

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

Result<CitationRef> read_citation(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "label", jsonread::Unknown::ignore);
  CitationRef c;
  get(r, "id", c.id);
  get(r, "revision", c.revision);
  get(r, "kind", c.kind);
  get(r, "date", c.date);
  get(r, "source", c.source);
  if (auto d = r.finish(); !d) return fail(d.error());
  return c;
}

Result<AttachmentDelivery> read_delivery(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "attachment", jsonread::Unknown::ignore);
  AttachmentDelivery a;
  get(r, "id", a.id);
  get(r, "name", a.name);
  get(r, "mime", a.mime);
  get(r, "size", a.size);
  get(r, "kind", a.kind);
  get(r, "delivery", a.delivery);
  get(r, "path", a.path);
  if (auto d = r.finish(); !d) return fail(d.error());
  return a;
}

// An object member read value by value; absent or null leaves out empty.
template <class T, class F>
void read_map(jsonread::ObjectReader& r, std::string_view key, std::map<std::string, T>& out, F&& value) {
  const json::Ordered* m = r.find(key);
  if (!m || m->is_null()) return;
  if (!m->is_object()) {
    r.fail(key, Error(std::string("expected an object, got ") + std::string(jsonread::type_name(*m))));
    return;
  }
  for (const auto& [k, v] : m->items()) {
    auto one = value(v);
    if (!one) {
      r.fail(std::string(key) + "." + k, one.error());
      return;
    }
    out[k] = std::move(*one);
  }
}

Result<MemoryManifest> read_manifest(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "memory", jsonread::Unknown::ignore);
  MemoryManifest m;
  read_map(r, "labels", m.labels, read_citation);
  if (auto a = r.records("attachments", read_delivery, jsonread::Null::absent)) m.attachments = std::move(*a);
  get(r, "records", m.records);
  get(r, "history", m.history);
  get(r, "chars", m.chars);
  read_map(r, "revisions", m.revisions, jsonread::convert<std::int64_t>);
  if (const auto* notes = r.find("notes"); notes && !notes->is_null()) {
    if (!notes->is_array()) {
      r.fail("notes", Error("expected an array"));
    } else {
      for (const auto& n : *notes) {
        auto id = jsonread::convert<std::int64_t>(n);
        if (!id) {
          r.fail("notes", id.error());
          break;
        }
        m.notes.push_back(*id);
      }
    }
  }
  read_map(r, "reasons", m.reasons, jsonread::convert<std::string>);
  read_map(r, "matched_terms", m.matched_terms, jsonread::convert<jsonread::Strings>);
  read_map(r, "matched_paths", m.matched_paths, jsonread::convert<jsonread::Strings>);
  if (auto d = r.finish(); !d) return fail(d.error());
  return m;
}

Result<Handover> read_handover(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "handover", jsonread::Unknown::ignore);
  Handover h;
  get(r, "from", h.from);
  get(r, "messages", h.messages);
  read_enum(r, "reason", h.reason, kHandoverReasons);
  if (auto d = r.finish(); !d) return fail(d.error());
  return h;
}

Result<UserSetup> read_setup(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "setup", jsonread::Unknown::ignore);
  UserSetup s;
  get(r, "mcp_servers", s.mcp_servers);
  get(r, "skills", s.skills);
  get(r, "plugins", s.plugins);
  if (auto d = r.finish(); !d) return fail(d.error());
  return s;
}

Result<PermissionRequired> read_permission_required_value(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "permission.required", jsonread::Unknown::ignore);
  PermissionRequired p;
  get(r, "request_id", p.request_id);
  get(r, "summary", p.summary);
  get(r, "supported", p.supported);
  get(r, "tool_call_id", p.tool_call_id);
  get(r, "tool", p.tool);
  get(r, "detail", p.detail);
  if (auto d = r.finish(); !d) return fail(d.error());
  return p;
}

Result<ShellEvidence> read_shell(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "shell", jsonread::Unknown::ignore);
  ShellEvidence s;
  get(r, "command", s.command);
  get(r, "exit_code", s.exit_code);
  get(r, "exit_code_source", s.exit_code_source);
  if (auto d = r.finish(); !d) return fail(d.error());
  return s;
}

Result<QuotaWindow> read_window(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "window", jsonread::Unknown::ignore);
  QuotaWindow q;
  get(r, "id", q.id);
  get(r, "used_ratio", q.used_ratio);
  get(r, "resets_at", q.resets_at);
  if (q.resets_at) {
    if (auto t = timefmt::parse_rfc3339(*q.resets_at); !t) r.fail("resets_at", t.error());
  }
  get(r, "window_minutes", q.window_minutes);
  if (auto d = r.finish(); !d) return fail(d.error());
  return q;
}

Result<PlanReason> read_plan_reason(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "reason", jsonread::Unknown::ignore);
  PlanReason p;
  get(r, "worker_id", p.worker_id);
  get(r, "code", p.code);
  get(r, "task_id", p.task_id);
  get(r, "detail", p.detail);
  if (auto d = r.finish(); !d) return fail(d.error());
  return p;
}

Result<CapacityCount> read_count(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "count", jsonread::Unknown::ignore);
  CapacityCount c;
  get(r, "used", c.used);
  get(r, "limit", c.limit);
  if (auto d = r.finish(); !d) return fail(d.error());
  return c;
}

Result<CapacityRole> read_capacity_role(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "active", jsonread::Unknown::ignore);
  CapacityRole c;
  for (auto [k, f] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"plan_id", &c.plan_id},           {"task_id", &c.task_id},         {"worker_id", &c.worker_id},
           {"role", &c.role},                 {"project_id", &c.project_id},   {"thread_id", &c.thread_id},
           {"plan_title", &c.plan_title},     {"project_title", &c.project_title},
           {"thread_title", &c.thread_title}, {"task_title", &c.task_title},   {"worker_name", &c.worker_name},
           {"worker_color", &c.worker_color}, {"worker_avatar", &c.worker_avatar},
           {"provider", &c.provider},         {"model", &c.model},             {"step", &c.step},
           {"started_at", &c.started_at}}) {
    get(r, k, *f);
  }
  get(r, "worker_glyph", c.worker_glyph);
  get(r, "plan_integrated", c.plan_integrated);
  get(r, "plan_tasks", c.plan_tasks);
  if (auto d = r.finish(); !d) return fail(d.error());
  return c;
}

Result<CapacityWait> read_capacity_wait(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "queued", jsonread::Unknown::ignore);
  CapacityWait c;
  for (auto [k, f] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"by_project_id", &c.by_project_id}, {"by_plan_title", &c.by_plan_title}, {"plan_id", &c.plan_id},
           {"task_id", &c.task_id},             {"reason", &c.reason},               {"project_id", &c.project_id},
           {"thread_id", &c.thread_id},         {"plan_title", &c.plan_title},       {"task_title", &c.task_title},
           {"worker_name", &c.worker_name},     {"worker_color", &c.worker_color},   {"worker_avatar", &c.worker_avatar},
           {"since", &c.since},                 {"detail", &c.detail},               {"by_plan_id", &c.by_plan_id},
           {"by_thread_id", &c.by_thread_id}}) {
    get(r, k, *f);
  }
  get(r, "resets_at", c.resets_at);
  get(r, "worker_glyph", c.worker_glyph);
  get(r, "by_plan_ids", c.by_plan_ids);
  if (auto d = r.finish(); !d) return fail(d.error());
  return c;
}

}  // namespace

Result<AttachmentRef> read_attachment_ref(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "attachment", jsonread::Unknown::ignore);
  AttachmentRef a;
  get(r, "id", a.id);
  get(r, "name", a.name);
  get(r, "mime", a.mime);
  get(r, "size", a.size);
  get(r, "kind", a.kind);
  if (auto d = r.finish(); !d) return fail(d.error());
  return a;
}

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
  return read_payload<RunAccepted>(payload, "run.accepted", [](jsonread::ObjectReader& r, RunAccepted& a) {
    get(r, "project_profile_version", a.project_profile_version);
    get(r, "capture_summary", a.capture_summary);
    get(r, "user_messages", a.user_messages);
    get(r, "user_skills_disabled", a.user_skills_disabled);
    get(r, "user_mcp_disabled", a.user_mcp_disabled);
    get(r, "text", a.text);
    get(r, "provider", a.provider);
    get(r, "model", a.model);
    get(r, "effort", a.effort);
    a.handover = r.record("handover", read_handover);
    a.attachments = r.records("attachments", read_attachment_ref, jsonread::Null::absent);
    a.memory = r.record("memory", read_manifest);
    get(r, "actor_role", a.actor_role);
    get(r, "worker_id", a.worker_id);
    get(r, "plan_id", a.plan_id);
  });
}

Result<RunStarted> read_run_started(std::string_view payload) {
  return read_payload<RunStarted>(payload, "run.started", [](jsonread::ObjectReader& r, RunStarted& s) {
    get(r, "provider", s.provider);
    s.setup = r.record("setup", read_setup);
    get(r, "provider_session_id", s.provider_session_id);
    get(r, "provider_turn_id", s.provider_turn_id);
    get(r, "model", s.model);
  });
}

Result<MessageStarted> read_message_started(std::string_view payload) {
  return read_payload<MessageStarted>(payload, "message.started", [](jsonread::ObjectReader& r, MessageStarted& m) {
    get(r, "message_id", m.message_id);
    read_enum(r, "role", m.role, kRoles);
    get(r, "actor_role", m.actor_role);
    get(r, "provider_item_id", m.provider_item_id);
    get(r, "parent_message_id", m.parent_message_id);
  });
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
  return read_payload<ToolUpdated>(payload, "tool.updated", [](jsonread::ObjectReader& r, ToolUpdated& t) {
    get(r, "tool_call_id", t.tool_call_id);
    get(r, "args_text_delta", t.args_text_delta);
    get(r, "args", t.args);
    get(r, "output_delta", t.output_delta);
  });
}

Result<ToolCompleted> read_tool_completed(std::string_view payload) {
  return read_payload<ToolCompleted>(payload, "tool.completed", [](jsonread::ObjectReader& r, ToolCompleted& t) {
    get(r, "tool_call_id", t.tool_call_id);
    read_enum(r, "status", t.status, kToolStatuses);
    t.shell = r.record("shell", read_shell);
    get(r, "output", t.output);
    get(r, "truncated", t.truncated);
  });
}

Result<PermissionRequired> read_permission_required(std::string_view payload) {
  auto v = wire::parse_frame(payload);
  if (!v) return fail(v.error().wrap("read permission.required"));
  return read_permission_required_value(*v);
}

Result<PermissionResolved> read_permission_resolved(std::string_view payload) {
  return read_payload<PermissionResolved>(payload, "permission.resolved",
                                          [](jsonread::ObjectReader& r, PermissionResolved& p) {
                                            get(r, "request_id", p.request_id);
                                            read_enum(r, "decision", p.decision, kDecisions);
                                            read_enum(r, "by", p.by, kResolvedBy);
                                            p.request = r.record("request", read_permission_required_value);
                                          });
}

Result<InputRequired> read_input_required(std::string_view payload) {
  return shape::read_text<InputRequired>(payload, "input.required");
}

Result<Reasoning> read_reasoning(std::string_view payload) {
  return read_payload<Reasoning>(payload, "reasoning.updated", [](jsonread::ObjectReader& r, Reasoning& x) {
    get(r, "active", x.active);
    get(r, "estimated_tokens", x.estimated_tokens);
  });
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
  return read_payload<Quota>(payload, "quota.updated", [](jsonread::ObjectReader& r, Quota& q) {
    get(r, "provider", q.provider);
    get(r, "status", q.status);
    get(r, "plan_type", q.plan_type);
    if (auto w = r.records("windows", read_window, jsonread::Null::absent)) q.windows = std::move(*w);
  });
}

Result<Failure> read_failure(std::string_view payload) { return shape::read_text<Failure>(payload, "failure"); }

Result<Diagnostic> read_diagnostic(std::string_view payload) {
  return read_payload<Diagnostic>(payload, "diagnostic", [](jsonread::ObjectReader& r, Diagnostic& d) {
    read_enum(r, "level", d.level, kLevels);
    get(r, "code", d.code);
    get(r, "message", d.message);
  });
}

Result<WorkClosing> read_work_closing(std::string_view payload) {
  return read_payload<WorkClosing>(payload, "work.closing", [](jsonread::ObjectReader& r, WorkClosing& c) {
    get(r, "id", c.id);
    get(r, "plan_id", c.plan_id);
    get(r, "revision", c.revision);
    get(r, "plan_status", c.plan_status);
    get(r, "actor_role", c.actor_role);
    get(r, "worker_id", c.worker_id);
    get(r, "status", c.status);
    get(r, "run_id", c.run_id);
    get(r, "text", c.text);
    get(r, "fallback_code", c.fallback_code);
  });
}

Result<PlanUpdated> read_plan_updated(std::string_view payload) {
  return read_payload<PlanUpdated>(payload, "plan.updated", [](jsonread::ObjectReader& r, PlanUpdated& p) {
    get(r, "plan_id", p.plan_id);
    get(r, "status", p.status);
    get(r, "revision", p.revision);
    if (auto v = r.records("reasons", read_plan_reason, jsonread::Null::absent)) p.reasons = std::move(*v);
    get(r, "error", p.error);
  });
}

Result<CapacityUpdated> read_capacity_updated(std::string_view payload) {
  return read_payload<CapacityUpdated>(payload, "capacity.updated", [](jsonread::ObjectReader& r, CapacityUpdated& c) {
    get(r, "observed_at", c.observed_at);
    if (auto v = r.record("developers", read_count)) c.developers = *v;
    if (auto v = r.record("total", read_count)) c.total = *v;
    if (auto v = r.records("active", read_capacity_role, jsonread::Null::absent)) c.active = std::move(*v);
    if (auto v = r.records("queued", read_capacity_wait, jsonread::Null::absent)) c.queued = std::move(*v);
  });
}

Result<MemoryManifest> read_memory_manifest(const json::Ordered& v) { return read_manifest(v); }

}  // namespace morvalix::contract
