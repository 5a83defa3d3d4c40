// model: the records the simulator device stack hands to its callers and to
// the simulator helper (devices, descriptions, attachments, setup reports,
// project device choices, input events), and the error code every part of
// the stack answers with. Plain values: no state, no locks, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::device::model {

// Codes the stack produces itself; the helper's error answers add their own
// ("device_not_booted", "not_attached", "hid_unavailable", ...).
inline constexpr std::string_view kInvalid = "device_invalid";
inline constexpr std::string_view kFailed = "device_failed";
inline constexpr std::string_view kBusy = "device_busy";
inline constexpr std::string_view kHelperMissing = "helper_missing";
inline constexpr std::string_view kXcodeMissing = "xcode_missing";
inline constexpr std::string_view kNotFound = "device_not_found";
inline constexpr std::string_view kProjectNotFound = "project_not_found";
inline constexpr std::string_view kNotBooted = "device_not_booted";
inline constexpr std::string_view kNotAttached = "not_attached";
inline constexpr std::string_view kHidUnavailable = "hid_unavailable";

// Every error of the device stack carries this sentinel beside its code.
inline constexpr Sentinel ErrDevice{"device error"};

// The stack's error value: a snake_case code that is also its whole text.
// Two errors are the same when their codes are.
struct Error : ErrorDetail {
  std::string Code;
  explicit Error(std::string code) : Code(std::move(code)) {}
  const std::string& text() const { return Code; }
  bool operator==(const Error& o) const { return Code == o.Code; }
};

// A morvalix::Error whose message is the code, carrying the record.
morvalix::Error make_error(std::string_view code);

// The code an error stands for, through wrapping and InputError; "" for an
// error of another kind.
std::string code_of(const morvalix::Error& e);
inline bool is(const morvalix::Error& e, std::string_view code) { return !code.empty() && code_of(e) == code; }

// The failure of one event of a batch: the message is the cause's, and the
// cause's code shows through it.
struct InputError : ErrorDetail {
  int Index = 0;  // position in the batch, from 0
  morvalix::Error Err;
};
morvalix::Error make_input_error(int index, const morvalix::Error& cause);
// The cause an InputError wraps; the error itself for any other error.
morvalix::Error unwrap(const morvalix::Error& e);

struct Size {
  double Width = 0;
  double Height = 0;
  bool operator==(const Size&) const = default;
};

// The device as the server's API shows it; every key is always written.
struct Device {
  std::string UDID;
  std::string Name;
  std::string Runtime;  // "iOS 17.5"
  std::string State;    // "booted", "booting", "shutdown", "shutting_down"
  Size PixelSize;
  Size PointSize;
  double Scale = 0;
  std::string Orientation;
  bool Attached = false;
  bool operator==(const Device&) const = default;
};

// The device as the helper describes it: no runtime, camelCase keys.
struct Description {
  std::string UDID;
  std::string Name;
  std::string State;
  Size PixelSize;
  Size PointSize;
  double Scale = 0;
  std::string Orientation;
  bool Attached = false;
  bool operator==(const Description&) const = default;

  model::Device Device(std::string runtime) const;
};

struct Attachment {
  model::Device Device;
  std::int64_t HelperPID = 0;
};

struct SetupCheck {
  std::string Key;
  bool OK = false;
  std::string Detail;  // left out when empty
};

struct PlatformSetup {
  bool Ready = false;
  std::vector<SetupCheck> Checks;
};

struct DeviceSetup {
  PlatformSetup IOS;
};

struct ProjectDevice {
  std::optional<std::string> UDID;  // null when the project has no device chosen
};

// One step of user input. Decode it with UnmarshalJSON (strict shape), then
// check its values with Validate before it goes to the helper.
struct InputEvent {
  std::string Type;  // "key", "text", "paste" or "touch"
  std::string Phase;
  double X = 0;
  double Y = 0;
  std::int64_t Keycode = 0;
  // Absent (or null) tells apart from an empty list: only a given list,
  // [] included, goes to the helper.
  std::optional<std::vector<std::string>> Modifiers;
  std::string Text;
  bool operator==(const InputEvent&) const = default;

  // The event's shape: the members of its type present and not null, no
  // other member. On failure ("device_invalid") the event is left unchanged.
  Result<void> UnmarshalJSON(std::string_view bytes);
  Result<void> decode(const json::Ordered& v);
  // The values: key codes, modifiers, text lengths, phases, coordinates.
  Result<void> Validate() const;
  // The helper method's parameters for this event on the device (keys in
  // ascending order, as a map encodes).
  json::Value Params(std::string_view udid) const;
};

// Limits of the values an event carries.
inline constexpr std::size_t kMaxText = 4096;
inline constexpr std::size_t kMaxPaste = 1'000'000;

// Writers: members in declared order, through the shared encoder.
void write(json::Writer& w, const Size& v);
void write(json::Writer& w, const Device& v);
void write(json::Writer& w, const Description& v);
void write(json::Writer& w, const Attachment& v);
void write(json::Writer& w, const SetupCheck& v);
void write(json::Writer& w, const PlatformSetup& v);
void write(json::Writer& w, const DeviceSetup& v);
void write(json::Writer& w, const ProjectDevice& v);
void write(json::Writer& w, const InputEvent& v);

template <class T>
std::string to_json(const T& v) {
  json::Writer w;
  write(w, v);
  return w.take();
}

// A description as the helper answers it: ordinary JSON rules (members of
// another type refused, unknown members ignored, absent ones zero).
Result<Description> read_description(const json::Ordered& v);

}  // namespace morvalix::device::model
