// The event envelope: the one record in which every event of the system
// travels and is stored, the runner's event union (type names in declaration
// order), the emitter that numbers a run's events, and the two time forms the
// ends write. Records are plain values; Emitter copies share one counter
// (atomic), so any task of a run may emit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"

namespace morvalix::jsonread {
class Pull;
}  // namespace morvalix::jsonread

namespace morvalix::contract {

// Which end writes a record. The runner writes compact JSON without HTML
// escaping; the server's encoder escapes '<', '>' and '&'. Where the two ends
// also differ in member order or omission, the writers take a Side.
enum class Side { runner, server };

inline bool escapes_html(Side s) { return s == Side::server; }

// The runner's event union, in declaration order.
enum class EventType : std::uint8_t {
  work_closing,
  run_accepted,
  run_started,
  message_started,
  message_delta,
  message_snapshot,
  message_completed,
  tool_started,
  tool_updated,
  tool_completed,
  permission_required,
  permission_resolved,
  input_required,
  reasoning_updated,
  usage_updated,
  quota_updated,
  run_cancel_requested,
  run_completed,
  run_failed,
  run_cancelled,
  run_interrupted,
  run_unknown,
  diagnostic,
};
inline constexpr std::size_t kEventTypeCount = 23;

std::string_view event_type_name(EventType t);
std::optional<EventType> event_type_from_name(std::string_view name);
bool is_terminal(EventType t);
bool is_terminal_type(std::string_view type);
// The five terminal type names in ascending byte order.
std::span<const std::string_view> terminal_types();

struct Envelope {
  std::uint64_t schema_version = 1;
  std::string event_id;
  std::uint64_t seq = 0;
  std::uint64_t stream_epoch = 0;
  std::string run_id;
  std::string thread_id;
  std::string project_id;
  std::string occurred_at;     // RFC 3339 text as written
  std::int64_t server_cursor = 0;  // server only; written when non-zero
  std::string type;
  std::string payload = "{}";  // the payload's JSON text, carried unchanged

  bool is_terminal() const { return is_terminal_type(type); }
  bool operator==(const Envelope&) const = default;
};

// Writes the envelope as one compact object. The payload text is re-encoded
// compactly with the side's escaping; invalid payload text is an error.
Result<void> write_envelope(json::Writer& w, const Envelope& e, Side side);
Result<std::string> encode_envelope(const Envelope& e, Side side);

// Reads an envelope from its JSON text the way the server does: unknown
// members ignored, missing or null members zero, occurred_at must be RFC 3339,
// payload kept as (compacted) text. A key given twice keeps its last value.
Result<Envelope> read_envelope(std::string_view text);
// read_envelope(text) for an envelope met inside a larger text being read:
// the runner frame reads its event in the same pass.
Result<Envelope> read_envelope(jsonread::Pull& in);
// The same without the check of occurred_at: for keeping what an event says
// when only its time cannot be read.
Result<Envelope> read_envelope_any_time(std::string_view text);

// Runner time form: UTC, "Z", fraction dropped when zero, else 3, 6 or 9
// digits, the fewest that hold the value exactly.
std::string runner_time(timefmt::Time t);
// Server time form: UTC RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string server_time(timefmt::Time t);

// A random version 4 UUID, lowercase and hyphenated (36 characters).
std::string new_uuid_v4();

// The scope members an emitter copies into each envelope.
struct RunScope {
  std::string run_id;
  std::string thread_id;
  std::string project_id;
};

// One event ready for an envelope: its type name and payload text.
struct Event {
  std::string type;
  std::string payload = "{}";
};

// Numbers the events of one run (or of a runner task outside a run): seq 1, 2,
// 3 ... without gaps across every copy; event_id "<run_id>:<seq>", or
// "workspace:<uuid>" when the scope has no run.
class Emitter {
 public:
  using Clock = std::function<timefmt::Time()>;
  using IdSource = std::function<std::string()>;

  explicit Emitter(RunScope scope, Clock clock = timefmt::now, IdSource ids = new_uuid_v4);

  Envelope envelope(Event ev) const;
  const RunScope& scope() const { return state_->scope; }
  // The seq of the last envelope built (0 before the first).
  std::uint64_t last_seq() const { return state_->counter.load(); }

 private:
  struct State {
    RunScope scope;
    std::atomic<std::uint64_t> counter{0};
  };
  std::shared_ptr<State> state_;
  Clock clock_;
  IdSource ids_;
};

// Server-side event id forms of the run registry.
std::string server_run_event_id(std::string_view run_id, std::uint64_t seq);
std::string server_recovery_event_id(std::string_view run_id);

}  // namespace morvalix::contract
