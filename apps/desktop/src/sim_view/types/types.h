// The records that pass between the page and the simulator view: the
// arguments of the five view commands, the answer of sim_view_open, the error
// value of every command and the payload of "sim_view://status". Plain values
// with their JSON readers and writers; no state, any thread.
//
// The bridge carries JSON text only, so every argument arrives as text: an
// invocation body in any other form cannot reach these readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::desktop::sim_view {

// A rectangle of the page, in points, from its top left corner, y downwards.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Bounds&) const = default;
};

// The argument of sim_view_mount.
struct Mount {
  std::string service_name;
  std::int32_t helper_pid = 0;
  Bounds bounds;
  double corner_radius = 0;
  bool visible = false;
  bool operator==(const Mount&) const = default;
};

// The argument of sim_view_set_bounds.
struct Place {
  std::string service_name;
  Bounds bounds;
  double corner_radius = 0;
  bool operator==(const Place&) const = default;
};

// The argument of sim_view_set_visible.
struct Visibility {
  std::string service_name;
  bool visible = false;
  bool operator==(const Visibility&) const = default;
};

// The argument of sim_view_close.
struct Close {
  std::string service_name;
  bool operator==(const Close&) const = default;
};

// The answer of sim_view_open.
struct Opened {
  std::string service_name;
  bool operator==(const Opened&) const = default;
};

enum class State : std::uint8_t { waiting = 0, live = 1, lost = 2 };

// "waiting", "live" or "lost".
std::string_view state_name(State s);

// The frame details of a status: they are known, and so written, together.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string orientation;  // a name of orientation_name
  bool operator==(const Picture&) const = default;
};

// 1 "portrait", 2 "portrait_upside_down", 3 "landscape_right",
// 4 "landscape_left"; any other code reads as "portrait".
std::string_view orientation_name(std::uint32_t code);

// The details of a frame of that size whose orientation code is `orientation`.
Picture picture(std::uint32_t width, std::uint32_t height, std::uint32_t orientation);

// The payload of "sim_view://status".
struct Status {
  std::string service_name;
  State state = State::waiting;
  std::optional<Picture> picture;
  bool operator==(const Status&) const = default;
};

inline constexpr std::string_view kStatusEvent = "sim_view://status";

// The error value of every view command, {"code": ...}.
struct Error {
  enum class Code : std::uint8_t { invalid, not_found, unavailable };
  Code code = Code::invalid;

  static Error invalid() { return {Code::invalid}; }
  static Error not_found() { return {Code::not_found}; }
  static Error unavailable() { return {Code::unavailable}; }

  // "sim_view_invalid", "sim_view_not_found" or "sim_view_unavailable".
  std::string_view text() const;
  bool operator==(const Error&) const = default;
};

// An argument record from JSON text: an object with exactly the record's
// keys, none of them twice, or an array of its values in field order (a
// nested bounds may take either form). Floats take any number, integers
// widened; helper_pid only an integer within 32 bits; visible only a
// boolean; service_name only a string. Failures wrap jsonread::ErrRecord or
// jsonread::ErrSyntax; callers that answer the page turn every one into
// Error::invalid(), whatever it says.
template <class T>
morvalix::Result<T> parse(std::string_view text);

// The same from a parsed value.
template <class T>
morvalix::Result<T> read(const json::Ordered& v);

template <>
morvalix::Result<Bounds> read<Bounds>(const json::Ordered& v);
template <>
morvalix::Result<Mount> read<Mount>(const json::Ordered& v);
template <>
morvalix::Result<Place> read<Place>(const json::Ordered& v);
template <>
morvalix::Result<Visibility> read<Visibility>(const json::Ordered& v);
template <>
morvalix::Result<Close> read<Close>(const json::Ordered& v);

extern template morvalix::Result<Bounds> parse<Bounds>(std::string_view);
extern template morvalix::Result<Mount> parse<Mount>(std::string_view);
extern template morvalix::Result<Place> parse<Place>(std::string_view);
extern template morvalix::Result<Visibility> parse<Visibility>(std::string_view);
extern template morvalix::Result<Close> parse<Close>(std::string_view);

// Compact JSON in field order. A status without picture details is written
// with its two keys only: absent values are never null.
std::string encode(const Opened& o);
std::string encode(const Status& s);
std::string encode(const Error& e);

}  // namespace morvalix::desktop::sim_view
