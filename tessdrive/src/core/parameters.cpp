/*
 * Turns the members of a request's JSON object into typed values, or into the one invalidParams
 * refusal. Accessors look a key up with find, whose null pointer for an absent key lets absence
 * and a wrong type fail in the same test. Numbers go through finite_number; integer builds on
 * number, and udid and path build on string, so each inherits the refusals of the one below it.
 * The accessors leave the stored object unchanged, so they can be called in any order and
 * repeatedly.
 */
#include "tessdrive/src/core/parameters.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvalix::tessdrive::core {

namespace {

std::unexpected<RPCFailure> invalid() { return refuse(HelperCode::invalidParams); }

// The pointer leads into object itself, so it holds only while that object lives and is not
// modified.
const nlohmann::json* find(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// nlohmann keeps booleans apart from numbers, so a boolean never reaches here.
RPCResult<double> finite_number(const nlohmann::json* v) {
  if (v == nullptr || !v->is_number()) return invalid();
  const double d = v->get<double>();
  if (!std::isfinite(d)) return invalid();
  return d;
}

bool only_keys(const nlohmann::json& object, std::initializer_list<std::string_view> allowed) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), std::string_view(it.key())) == allowed.end()) return false;
  }
  return true;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

RPCResult<void> Parameters::only(std::initializer_list<std::string_view> allowed) const {
  if (!only_keys(values, allowed)) return invalid();
  return {};
}

RPCResult<std::string> Parameters::string(std::string_view key, bool allow_empty) const {
  const nlohmann::json* v = find(values, key);
  if (v == nullptr || !v->is_string()) return invalid();
  const auto& s = v->get_ref<const std::string&>();
  // Tested apart from emptiness: a string of one zero byte has size 1, so allow_empty has no
  // bearing on it.
  if (s.find('\0') != std::string::npos) return invalid();
  if (s.empty() && !allow_empty) return invalid();
  return s;
}

RPCResult<double> Parameters::number(std::string_view key) const { return finite_number(find(values, key)); }

RPCResult<double> Parameters::number(std::string_view key, double fallback, double lo, double hi) const {
  double d = fallback;
  if (const nlohmann::json* v = find(values, key)) {
    auto n = finite_number(v);
    if (!n) return n;
    d = *n;
  }
  // The fallback passes through this test too, so a default outside the range is refused. Written
  // as a negation, it also refuses when a comparison involves NaN.
  if (!(d >= lo && d <= hi)) return invalid();
  return d;
}

RPCResult<std::int64_t> Parameters::integer(std::string_view key, std::int64_t lo, std::int64_t hi) const {
  auto n = number(key);
  if (!n) return std::unexpected(n.error());
  const double d = *n;
  if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) return invalid();
  if (std::trunc(d) != d) return invalid();
  // The range test bounds d, but hi converted to a double may round up past
  // what an int64 holds (hi near 2^63).
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return invalid();
  return static_cast<std::int64_t>(d);
}

RPCResult<bool> Parameters::boolean(std::string_view key) const {
  const nlohmann::json* v = find(values, key);
  if (v == nullptr || !v->is_boolean()) return invalid();
  return v->get<bool>();
}

RPCResult<Point> Parameters::point(std::string_view key) const {
  const nlohmann::json* v = find(values, key);
  // only_keys catches surplus members; a missing "x" or "y" gives a null pointer below, which
  // finite_number refuses.
  if (v == nullptr || !v->is_object() || !only_keys(*v, {"x", "y"})) return invalid();
  auto x = finite_number(find(*v, "x"));
  if (!x) return std::unexpected(x.error());
  auto y = finite_number(find(*v, "y"));
  if (!y) return std::unexpected(y.error());
  return Point{*x, *y};
}

RPCResult<std::string> Parameters::udid() const {
  auto s = string("udid");
  if (!s) return s;
  std::string& u = *s;
  // Offsets of the dashes in 8-4-4-4-12: 8, then 8+1+4 = 13, 18 and 23. With 32 digits and 4
  // dashes the length is 36.
  static constexpr std::size_t kDashes[] = {8, 13, 18, 23};
  if (u.size() != 36) return invalid();
  for (std::size_t i = 0; i < u.size(); ++i) {
    const bool dash = std::find(std::begin(kDashes), std::end(kDashes), i) != std::end(kDashes);
    if (dash ? u[i] != '-' : !hex_digit(u[i])) return invalid();
    // u refers to the string inside s, so the upper casing shows in the value returned.
    if (u[i] >= 'a' && u[i] <= 'f') u[i] = static_cast<char>(u[i] - 'a' + 'A');
  }
  return s;
}

RPCResult<std::string> Parameters::path(std::string_view key) const {
  auto s = string(key);
  if (!s) return s;
  // front() needs a non-empty string, which string() without allow_empty has ensured.
  if (s->front() != '/') return invalid();
  return s;
}

}  // namespace morvalix::tessdrive::core
