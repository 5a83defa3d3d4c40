/*
 * Converts parsed JSON values to checked C++ values and reads the members of one object by name.
 * The converters in detail do the work behind convert in the header; each gives a value or an
 * error marked ErrRecord. ObjectReader flags the members it was asked for and holds on to its
 * first error. Its finish() comes last and reports that error, or else the first unflagged member
 * when unknown members are refused.
 */
#include "common/jsonread/reader.h"

#include <fmt/format.h>

#include "common/text/text.h"

namespace morvalix::jsonread {

std::string_view type_name(const json::Ordered& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::object: return "object";
    case nlohmann::detail::value_t::array: return "array";
    case nlohmann::detail::value_t::string: return "string";
    case nlohmann::detail::value_t::boolean: return "boolean";
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned: return "integer";
    case nlohmann::detail::value_t::number_float: return "number";
    default: return "value";
  }
}

namespace {

Error bad(std::string text) { return Error(std::move(text)).also(ErrRecord); }

Error want(std::string_view type, const json::Ordered& v) {
  return bad(fmt::format("want {}, got {}", type, type_name(v)));
}

}  // namespace

namespace detail {

// Unsigned is tested first because is_number_integer() is true for both integer kinds:
// 9223372036854775808 read as signed would wrap to a negative number. The unsigned branch leaves
// lo unchecked and casts hi, so it relies on lo <= 0 <= hi, which convert's type limits satisfy.
Result<std::int64_t> to_signed(const json::Ordered& v, std::int64_t lo, std::int64_t hi) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return fail(bad(fmt::format("integer {} out of range", u)));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (i < lo || i > hi) return fail(bad(fmt::format("integer {} out of range", i)));
    return i;
  }
  return fail(want("integer", v));
}

Result<std::uint64_t> to_unsigned(const json::Ordered& v, std::uint64_t hi) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > hi) return fail(bad(fmt::format("integer {} out of range", u)));
    return u;
  }
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    // The sign is checked before the cast, since -1 would become 18446744073709551615 and pass a
    // 64-bit hi.
    if (i < 0) return fail(bad(fmt::format("integer {} is negative", i)));
    if (static_cast<std::uint64_t>(i) > hi) return fail(bad(fmt::format("integer {} out of range", i)));
    return static_cast<std::uint64_t>(i);
  }
  return fail(want("non-negative integer", v));
}

Result<std::string> to_string(const json::Ordered& v) {
  if (!v.is_string()) return fail(want("string", v));
  return v.get_ref<const std::string&>();
}

Result<bool> to_bool(const json::Ordered& v) {
  if (!v.is_boolean()) return fail(want("boolean", v));
  return v.get<bool>();
}

Result<double> to_double(const json::Ordered& v) {
  // Integers count as numbers here, so 2 reads as 2.0; those beyond 2^53 may be rounded.
  if (!v.is_number()) return fail(want("number", v));
  return v.get<double>();
}

Result<Strings> to_strings(const json::Ordered& v) {
  if (!v.is_array()) return fail(want("array of strings", v));
  Strings out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) return fail(bad(fmt::format("[{}]: want string, got {}", i, type_name(v[i]))));
    out.push_back(v[i].get_ref<const std::string&>());
  }
  return out;
}

}  // namespace detail

ObjectReader::ObjectReader(const json::Ordered& v, std::string what, Unknown unknown)
    : what_(std::move(what)), unknown_(unknown) {
  if (!v.is_object()) {
    error_ = want("object", v);
    return;
  }
  obj_ = &v;
  // One flag per member, in iteration order; find() and finish() count along the same order, so
  // the object must outlive the reader and keep its members unchanged.
  read_.assign(v.size(), false);
}

// A linear scan. After a failed construction it gives nullptr, and the "missing" that req() then
// notes is dropped in favour of the constructor's error.
const json::Ordered* ObjectReader::find(std::string_view key) {
  if (!obj_) return nullptr;
  std::size_t i = 0;
  for (auto it = obj_->begin(); it != obj_->end(); ++it, ++i) {
    if (it.key() == key) {
      read_[i] = true;
      return &it.value();
    }
  }
  return nullptr;
}

void ObjectReader::note(std::string_view key, std::string_view problem) {
  if (error_) return;
  error_ = bad(fmt::format("{}: {}", key, problem));
}

std::string ObjectReader::wrong_type(std::string_view want_type, const json::Ordered& v) {
  return fmt::format("want {}, got {}", want_type, type_name(v));
}

void ObjectReader::fail(std::string_view key, const Error& e) {
  if (error_) return;
  error_ = e.wrap(key).also(ErrRecord);
}

void ObjectReader::fail(const Error& e) {
  if (error_) return;
  error_ = e.also(ErrRecord);
}

// Changes nothing, so it can be called again with the same result. The lambda names morvalix::fail
// in full because the member functions called fail would hide it.
Result<void> ObjectReader::finish() {
  auto done = [&](const Error& e) { return morvalix::fail(what_.empty() ? e : e.wrap(what_)); };
  if (error_) return done(*error_);
  if (unknown_ == Unknown::refuse && obj_) {
    std::size_t i = 0;
    for (auto it = obj_->begin(); it != obj_->end(); ++it, ++i) {
      if (!read_[i]) return done(bad(fmt::format("unknown member {}", text::quote(it.key()))));
    }
  }
  return {};
}

// The index follows the order of names, so a caller that casts it to an enum must list them in
// enumerator order: "deny" in {"allow", "deny"} gives 1.
Result<std::size_t> enum_index(std::string_view s, std::initializer_list<std::string_view> names) {
  std::size_t i = 0;
  for (auto n : names) {
    if (n == s) return i;
    ++i;
  }
  return fail(bad(fmt::format("unknown value {}", text::quote(s))));
}

}  // namespace morvalix::jsonread
