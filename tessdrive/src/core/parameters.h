// Typed, checked access to a request's "params" object. Every refusal is the
// same failure, "invalid_params" (-32602), naming neither the key nor the
// reason; a method's checks run in the order it calls the accessors, and the
// first refusal ends it. Methods call only() first with every key they
// accept, so an unknown key is refused instead of ignored.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessdrive/src/core/point.h"
#include "tessdrive/src/core/rpc_failure.h"

namespace morvalix::tessdrive::core {

class Parameters {
 public:
  Parameters() : values(nlohmann::json::object()) {}
  // `object` must be a JSON object (the decoder checks it).
  explicit Parameters(nlohmann::json object) : values(std::move(object)) {}

  // Every key of the object is in `allowed`; an empty set accepts only an
  // empty object.
  RPCResult<void> only(std::initializer_list<std::string_view> allowed) const;
  // A string without U+0000, non-empty unless allow_empty.
  RPCResult<std::string> string(std::string_view key, bool allow_empty = false) const;
  // A finite number that is not a boolean.
  RPCResult<double> number(std::string_view key) const;
  // Absent: the default. Present: as number(); a value of the wrong type
  // fails rather than falling back. Either way within [lo, hi].
  RPCResult<double> number(std::string_view key, double fallback, double lo, double hi) const;
  // A number within [lo, hi] without a fractional part (2.0 gives 2).
  RPCResult<std::int64_t> integer(std::string_view key, std::int64_t lo, std::int64_t hi) const;
  // A JSON true or false; the numbers 0 and 1 are refused.
  RPCResult<bool> boolean(std::string_view key) const;
  // An object holding exactly the numbers "x" and "y".
  RPCResult<Point> point(std::string_view key) const;
  // "udid": a UUID in its 8-4-4-4-12 hexadecimal form, either case, returned
  // in upper case, the form lanes and simulator lookups use.
  RPCResult<std::string> udid() const;
  // A non-empty string beginning with "/", unchanged.
  RPCResult<std::string> path(std::string_view key) const;

  // The decoded "params" object, for methods that walk nested values.
  nlohmann::json values;
};

}  // namespace morvalix::tessdrive::core
