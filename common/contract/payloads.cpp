/*
 * Turns payload records into JSON text and wraps that text as events. A make_event call opens a
 * writer whose HTML escaping depends on the side, lets the write overload for the record fill it,
 * and returns the text together with the event type's name. Most overloads hand the record to
 * shape::write, which follows the descriptions in payload_shapes.h; Usage is written by hand.
 * RunAccepted and WorkClosing also pass the side on, because their members depend on it.
 * Enumeration names and their parsing share the tables of that header.
 */
#include "common/contract/payloads.h"

#include <array>
#include <cmath>

#include "common/contract/payload_shapes.h"
#include "common/contract/wire.h"

namespace morvalix::contract {

namespace {

// Uses the value as an index without a range check, so it must be one of the declared enumerators
// and the table must have a name for each of them. For example, Level value 1 gives "warn".
template <class E, std::size_t N>
std::string_view enum_name(E v, const std::array<std::string_view, N>& names) {
  return names[static_cast<std::size_t>(v)];
}

// The reverse of enum_name: the index of the match becomes the value, so "pdf" at index 2 gives
// the third AttachmentKind. The comparison is exact, so "PDF" or an empty text is refused. E
// cannot be deduced from the arguments and has to be named by the caller.
template <class E, std::size_t N>
Result<E> parse_enum(std::string_view s, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  // The message quotes the refused text, and the error is marked as jsonread::ErrRecord as well.
  return fail(Error("unknown value " + wire::quoted(s)).also(jsonread::ErrRecord));
}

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

// JSON has no form for NaN or infinity, so such a value becomes null. Something must be written in
// any case, since the caller has already written the key.
void write_number(json::Writer& w, double v) {
  if (std::isfinite(v)) {
    w.number(v);
  } else {
    w.null();
  }
}

// ---- writers ----




namespace {
// Writes the key in either case, so a missing count shows as null and stays distinct from a real
// 0.
void nullable(json::Writer& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  w.key(key);
  if (v) {
    w.unsigned_integer(*v);
  } else {
    w.null();
  }
}
}  // namespace

// Absent values follow two rules here: a missing cost leaves out its key, a missing token count is
// written as null. With only 12 input tokens known and cumulative false, the result is
// {"cumulative":false,"input_tokens":12,"output_tokens":null,"cached_input_tokens":null}.
void write(json::Writer& w, const Usage& v) {
  w.begin_object();
  // A cost that is present but not finite still gets its key, with null as the value.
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
// The side has to reach shape::write here, since it decides which members are written and where
// the profile version goes.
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
// Picks the write overload by the type of the record and calls it without a side, so the side
// affects only the escaping. A record whose members differ between the sides must not come through
// here; it needs a function like the two below.
template <class T>
Event event_of(EventType type, const T& v, Side side) {
  json::Writer w(escapes_html(side));
  write(w, v);
  return {std::string(event_type_name(type)), w.take()};
}
}  // namespace

// Uses the side twice, for the escaping and for the choice of members, and both must get the same
// one.
Event make_event(const RunAccepted& v, Side side) {
  json::Writer w(escapes_html(side));
  write(w, v, side);
  return {std::string(event_type_name(EventType::run_accepted)), w.take()};
}
// Kept out of event_of for the same reason: the place of "run_id" depends on the side.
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
// The caller chooses the type, and nothing here checks that it is one that carries a Failure.
Event make_event(EventType type, const Failure& v, Side s) { return event_of(type, v, s); }
// For events without a payload. The data is an empty object rather than empty text, so it still
// parses as JSON, and with no text to escape no side is needed.
Event make_event(EventType type) { return {std::string(event_type_name(type)), "{}"}; }

}  // namespace morvalix::contract
