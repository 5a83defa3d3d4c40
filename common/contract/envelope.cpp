/*
 * Turns event envelopes into JSON and back, and builds new ones with their numbers, ids and times.
 * One member table drives both directions: write_envelope passes the record through shape::write,
 * and the readers share read_envelope_members before they differ on the time check and on who ends
 * the reading. An Emitter fills envelopes from a scope and an atomic counter that its copies
 * share. Event names sit in a table indexed by the enum's value, so lookups depend on both orders
 * agreeing.
 */
#include "common/contract/envelope.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "common/contract/shape.h"
#include "common/ids/ids.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/pull.h"
#include "common/jsonread/reader.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace morvalix::contract {

namespace {

// Must follow EventType entry for entry: run_accepted has the value 1 and finds "run.accepted". A
// list that is too short still compiles and leaves empty names at the end.
constexpr std::array<std::string_view, kEventTypeCount> kEventTypeNames = {
    "work.closing",        "run.accepted",         "run.started",       "message.started",   "message.delta",
    "message.snapshot",    "message.completed",    "tool.started",      "tool.updated",      "tool.completed",
    "permission.required", "permission.resolved",  "input.required",    "reasoning.updated", "usage.updated",
    "quota.updated",       "run.cancel_requested", "run.completed",     "run.failed",        "run.cancelled",
    "run.interrupted",     "run.unknown",          "diagnostic",
};

// Must name the same types as is_terminal(EventType), which spells them out separately, and stay
// in ascending byte order for callers of terminal_types().
constexpr std::array<std::string_view, 5> kTerminalTypes = {
    "run.cancelled", "run.completed", "run.failed", "run.interrupted", "run.unknown",
};

}  // namespace

// The index is not checked, so t must be a declared enumerator; a cast from 23 or more would read
// past the table.
std::string_view event_type_name(EventType t) { return kEventTypeNames[static_cast<std::size_t>(t)]; }

std::optional<EventType> event_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kEventTypeNames.size(); ++i) {
    if (kEventTypeNames[i] == name) return static_cast<EventType>(i);
  }
  return std::nullopt;
}

bool is_terminal(EventType t) {
  return t == EventType::run_completed || t == EventType::run_failed || t == EventType::run_cancelled ||
         t == EventType::run_interrupted || t == EventType::run_unknown;
}

bool is_terminal_type(std::string_view type) {
  for (auto t : kTerminalTypes) {
    if (t == type) return true;
  }
  return false;
}

std::span<const std::string_view> terminal_types() { return kTerminalTypes; }

template <>
struct shape::Shape<Envelope> {
  // The order here is the order on the wire. server_cursor disappears when it is 0, and the
  // payload goes out as JSON rather than as a quoted string.
  static constexpr auto members = std::tuple{
      shape::member("schema_version", &Envelope::schema_version),
      shape::member("event_id", &Envelope::event_id),
      shape::member("seq", &Envelope::seq),
      shape::member("stream_epoch", &Envelope::stream_epoch),
      shape::member("run_id", &Envelope::run_id),
      shape::member("thread_id", &Envelope::thread_id),
      shape::member("project_id", &Envelope::project_id),
      shape::member("occurred_at", &Envelope::occurred_at),
      shape::member("server_cursor", &Envelope::server_cursor, shape::Rule::omit_empty),
      shape::member("type", &Envelope::type),
      shape::member("payload", &Envelope::payload, shape::Rule::always, shape::Form::raw_json),
  };
};

// The event id in the error tells which event had the bad payload. After a failure the writer's
// text is not to be used; callers here return without taking it.
Result<void> write_envelope(json::Writer& w, const Envelope& e, Side side) {
  if (auto r = shape::write(w, e, side); !r) return fail(r.error().wrap("write envelope " + e.event_id));
  return {};
}

Result<std::string> encode_envelope(const Envelope& e, Side side) {
  json::Writer w(escapes_html(side));
  if (auto r = write_envelope(w, e, side); !r) return fail(r.error());
  return w.take();
}

namespace {
Result<Envelope> read_envelope_members(jsonread::Pull& in) {
  // What the server's map-based reading starts from, and what a null member
  // reads as: every member zero, the payload empty.
  static const Envelope kZero = [] {
    // The struct's own defaults suit new envelopes: version 1 and payload "{}". Both are reset, so
    // a text lacking them does not read as if it had carried them.
    Envelope z;
    z.schema_version = 0;
    z.payload.clear();
    return z;
  }();
  Envelope e = kZero;
  if (auto r = shape::read(in, e, kZero, shape::Dup::in_order); !r) return fail(r.error().wrap("read envelope"));
  // A missing or null time reads as the zero time, which is valid RFC 3339.
  if (e.occurred_at.empty()) e.occurred_at = "0001-01-01T00:00:00Z";
  return e;
}
}  // namespace

// Does not call finish(), because the envelope may sit inside a larger text whose reading goes on
// afterwards.
Result<Envelope> read_envelope(jsonread::Pull& in) {
  auto e = read_envelope_members(in);
  if (!e) return e;
  if (!timefmt::is_rfc3339(e->occurred_at)) {
    return fail("read envelope: occurred_at: parse time " + e->occurred_at + ": not RFC 3339");
  }
  return e;
}

Result<Envelope> read_envelope_any_time(std::string_view text) {
  jsonread::Pull in(text);
  auto e = read_envelope_members(in);
  if (!e) return e;
  if (auto r = in.finish(); !r) return fail(r.error().wrap("read envelope"));
  return e;
}

Result<Envelope> read_envelope(std::string_view text) {
  jsonread::Pull in(text);
  auto e = read_envelope(in);
  if (!e) return e;
  if (auto r = in.finish(); !r) return fail(r.error().wrap("read envelope"));
  return e;
}

std::string runner_time(timefmt::Time t) {
  // Floor, not truncation, keeps nanos between 0 and 999'999'999 for times before 1970 too.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const long long nanos = (t - secs).count();
  int digits = 9;
  if (nanos == 0) {
    // The coarsest unit is tried first. 345'678'000 is no multiple of 1'000'000 but is one of
    // 1'000, so it gets 6 digits; 500'000'000 gets 3 and prints as ".500".
    digits = 0;
  } else if (nanos % 1'000'000 == 0) {
    digits = 3;
  } else if (nanos % 1'000 == 0) {
    digits = 6;
  }
  return timefmt::utc_fixed(t, digits);
}

std::string server_time(timefmt::Time t) { return timefmt::rfc3339_nano(t); }

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (auto r = ids::random_bytes(b); !r) {
    // Without the kernel's random source no identifier can be trusted to be
    // unique; carrying on would merge unrelated events.
    log::error("uuid: random source failed", {{"err", r.error().message()}});
    std::abort();
  }
  // The high half of byte 6 becomes 4, the version, and the top bits of byte 8 become 10, the
  // variant: 0xFF turns into 0x4F and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string hex = text::lower_hex(b.data(), b.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Emitter::Emitter(RunScope scope, Clock clock, IdSource ids)
    : state_(std::make_shared<State>()), clock_(std::move(clock)), ids_(std::move(ids)) {
  state_->scope = std::move(scope);
}

// Const although it advances the counter, which lives behind the shared pointer. An envelope that
// is built and then dropped still uses up its number, leaving a gap.
Envelope Emitter::envelope(Event ev) const {
  Envelope e;
  // fetch_add returns the value before the addition, so the first envelope gets 1. Tasks calling
  // at once get different numbers, but their clock readings need not follow the same order.
  e.seq = state_->counter.fetch_add(1) + 1;
  const RunScope& s = state_->scope;
  e.event_id = s.run_id.empty() ? "workspace:" + ids_() : fmt::format("{}:{}", s.run_id, e.seq);
  e.schema_version = 1;
  e.stream_epoch = 0;
  e.run_id = s.run_id;
  e.thread_id = s.thread_id;
  e.project_id = s.project_id;
  e.occurred_at = runner_time(clock_());
  e.type = std::move(ev.type);
  e.payload = std::move(ev.payload);
  return e;
}

// The "srv:" prefix keeps this id apart from the runner's "<run_id>:<seq>" for the same run and
// number.
std::string server_run_event_id(std::string_view run_id, std::uint64_t seq) {
  return fmt::format("srv:{}:{}", run_id, seq);
}

// Holds no number, so building it again for a run gives the same id.
std::string server_recovery_event_id(std::string_view run_id) { return fmt::format("srv:{}:recovery", run_id); }

}  // namespace morvalix::contract
