#include "common/contract/envelope.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "common/ids/ids.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace morvalix::contract {

namespace {

constexpr std::array<std::string_view, kEventTypeCount> kEventTypeNames = {
    "work.closing",        "run.accepted",         "run.started",       "message.started",   "message.delta",
    "message.snapshot",    "message.completed",    "tool.started",      "tool.updated",      "tool.completed",
    "permission.required", "permission.resolved",  "input.required",    "reasoning.updated", "usage.updated",
    "quota.updated",       "run.cancel_requested", "run.completed",     "run.failed",        "run.cancelled",
    "run.interrupted",     "run.unknown",          "diagnostic",
};

constexpr std::array<std::string_view, 5> kTerminalTypes = {
    "run.cancelled", "run.completed", "run.failed", "run.interrupted", "run.unknown",
};

}  // namespace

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

Result<void> write_envelope(json::Writer& w, const Envelope& e, Side side) {
  auto payload = jsonread::compact(e.payload.empty() ? std::string_view("{}") : std::string_view(e.payload),
                                   escapes_html(side));
  if (!payload) return fail(payload.error().wrap("write envelope " + e.event_id + ": payload"));
  w.begin_object();
  w.key("schema_version").unsigned_integer(e.schema_version);
  w.member("event_id", e.event_id);
  w.key("seq").unsigned_integer(e.seq);
  w.key("stream_epoch").unsigned_integer(e.stream_epoch);
  w.member("run_id", e.run_id);
  w.member("thread_id", e.thread_id);
  w.member("project_id", e.project_id);
  w.member("occurred_at", e.occurred_at);
  if (e.server_cursor != 0) w.member("server_cursor", e.server_cursor);
  w.member("type", e.type);
  w.key("payload").raw(*payload);
  w.end_object();
  return {};
}

Result<std::string> encode_envelope(const Envelope& e, Side side) {
  json::Writer w(escapes_html(side));
  if (auto r = write_envelope(w, e, side); !r) return fail(r.error());
  return w.take();
}

namespace {

// Reads one scalar member value of an envelope; null reads as the zero value.
template <class T>
Result<T> scalar(std::string_view raw) {
  auto v = jsonread::parse(raw, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v) return fail(v.error());
  if (v->is_null()) return T{};
  return jsonread::convert<T>(*v);
}

}  // namespace

Result<Envelope> read_envelope(std::string_view text) {
  auto members = jsonread::object_members(text);
  if (!members) return fail(members.error().wrap("read envelope"));
  Envelope e;
  e.schema_version = 0;
  e.payload.clear();
  bool have_time = false;
  for (const auto& m : *members) {
    Result<void> r;
    auto set = [&]<class T>(T& field) {
      auto v = scalar<T>(m.value);
      if (!v) {
        r = fail(v.error().wrap(m.key));
        return;
      }
      field = std::move(*v);
    };
    if (m.key == "schema_version") {
      set(e.schema_version);
    } else if (m.key == "event_id") {
      set(e.event_id);
    } else if (m.key == "seq") {
      set(e.seq);
    } else if (m.key == "stream_epoch") {
      set(e.stream_epoch);
    } else if (m.key == "run_id") {
      set(e.run_id);
    } else if (m.key == "thread_id") {
      set(e.thread_id);
    } else if (m.key == "project_id") {
      set(e.project_id);
    } else if (m.key == "occurred_at") {
      set(e.occurred_at);
      have_time = true;
    } else if (m.key == "server_cursor") {
      set(e.server_cursor);
    } else if (m.key == "type") {
      set(e.type);
    } else if (m.key == "payload") {
      auto c = jsonread::compact(m.value, false);
      if (!c) {
        r = fail(c.error().wrap("payload"));
      } else {
        e.payload = std::move(*c);
      }
    }
    if (!r) return fail(r.error().wrap("read envelope"));
  }
  // A missing or null time reads as the zero time, which is valid RFC 3339.
  if (!have_time || e.occurred_at.empty()) e.occurred_at = "0001-01-01T00:00:00Z";
  if (!timefmt::is_rfc3339(e.occurred_at)) {
    return fail("read envelope: occurred_at: parse time " + e.occurred_at + ": not RFC 3339");
  }
  return e;
}

std::string runner_time(timefmt::Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const long long nanos = (t - secs).count();
  int digits = 9;
  if (nanos == 0) {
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

Envelope Emitter::envelope(Event ev) const {
  Envelope e;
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

std::string server_run_event_id(std::string_view run_id, std::uint64_t seq) {
  return fmt::format("srv:{}:{}", run_id, seq);
}

std::string server_recovery_event_id(std::string_view run_id) { return fmt::format("srv:{}:recovery", run_id); }

}  // namespace morvalix::contract
