// Strict record readers over parsed JSON values. ObjectReader reads the
// members of one object by name, tells absent from null from present, takes
// no number for a string and no float for an integer, refuses integers out of
// range, and (unless told otherwise) refuses members nobody asked for.
//
//   ObjectReader r(v, "run.cancel");
//   RunCancel c;
//   c.run_id = r.req<std::string>("run_id");
//   c.note = r.opt<std::string>("note");                 // null reads as absent
//   c.scope = r.get_or<Strings>("write_scope", {});      // null refused
//   if (auto done = r.finish(); !done) return fail(done.error());
//
// A reader keeps the first error; later getters return defaults, so a record
// reader reads straight through and checks once at finish(). One reader per
// object, used by one thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::jsonread {

// A record that does not have the shape its reader expects.
inline constexpr Sentinel ErrRecord{"invalid record"};

using Strings = std::vector<std::string>;

// What a JSON null in an optional member means.
enum class Null {
  absent,  // reads as if the member were missing
  refuse,  // makes the record unreadable
};

// Members a reader was not asked about.
enum class Unknown {
  refuse,  // finish() fails naming the first one
  ignore,
};

enum class Presence { absent, null, present };

// A member whose absence and null mean different things to the record.
template <class T>
struct Field {
  Presence presence = Presence::absent;
  T value{};

  bool absent() const { return presence == Presence::absent; }
  bool is_null() const { return presence == Presence::null; }
  bool present() const { return presence == Presence::present; }
  bool operator==(const Field&) const = default;
};

// The JSON type name of v as error texts show it ("string", "number", ...).
std::string_view type_name(const json::Ordered& v);

namespace detail {
Result<std::int64_t> to_signed(const json::Ordered& v, std::int64_t lo, std::int64_t hi);
Result<std::uint64_t> to_unsigned(const json::Ordered& v, std::uint64_t hi);
Result<std::string> to_string(const json::Ordered& v);
Result<bool> to_bool(const json::Ordered& v);
Result<double> to_double(const json::Ordered& v);
Result<Strings> to_strings(const json::Ordered& v);
}  // namespace detail

// Converts one JSON value to T, or explains why it cannot. T is one of
// std::string, bool, the integer types, double, Strings, or json::Ordered
// (any value, kept as it is).
template <class T>
Result<T> convert(const json::Ordered& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return detail::to_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::to_bool(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::to_double(v);
  } else if constexpr (std::is_same_v<T, Strings>) {
    return detail::to_strings(v);
  } else if constexpr (std::is_same_v<T, json::Ordered>) {
    return v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto r = detail::to_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!r) return fail(r.error());
    return static_cast<T>(*r);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto r = detail::to_unsigned(v, std::numeric_limits<T>::max());
    if (!r) return fail(r.error());
    return static_cast<T>(*r);
  } else {
    static_assert(sizeof(T) == 0, "no JSON conversion for this type");
  }
}

class ObjectReader {
 public:
  ObjectReader(const json::Ordered& v, std::string what, Unknown unknown = Unknown::refuse);

  // The member's value, or nullptr when absent; marks the member as read.
  const json::Ordered* find(std::string_view key);

  // Required: absent or null is an error.
  template <class T>
  T req(std::string_view key) {
    const json::Ordered* m = find(key);
    if (!m) {
      note(key, "missing");
      return T{};
    }
    if (m->is_null()) {
      note(key, "null");
      return T{};
    }
    return take<T>(key, *m).value_or(T{});
  }

  // Optional without default: absent (or null, per n) is nullopt.
  template <class T>
  std::optional<T> opt(std::string_view key, Null n = Null::absent) {
    const json::Ordered* m = find(key);
    if (!m) return std::nullopt;
    if (m->is_null()) {
      if (n == Null::refuse) note(key, "null");
      return std::nullopt;
    }
    return take<T>(key, *m);
  }

  // Optional with a default: absent gives def; null is refused unless n says absent.
  template <class T>
  T get_or(std::string_view key, T def, Null n = Null::refuse) {
    auto v = opt<T>(key, n);
    return v ? std::move(*v) : std::move(def);
  }

  // Absent, null and present kept apart.
  template <class T>
  Field<T> field(std::string_view key) {
    Field<T> f;
    const json::Ordered* m = find(key);
    if (!m) return f;
    if (m->is_null()) {
      f.presence = Presence::null;
      return f;
    }
    f.presence = Presence::present;
    if (auto v = take<T>(key, *m)) f.value = std::move(*v);
    return f;
  }

  // A nested record read by fn (const json::Ordered& -> Result<R>); errors are
  // recorded under the member's name.
  template <class F, class R = typename std::invoke_result_t<F, const json::Ordered&>::value_type>
  std::optional<R> record(std::string_view key, F&& fn, Null n = Null::absent) {
    const json::Ordered* m = find(key);
    if (!m) return std::nullopt;
    if (m->is_null()) {
      if (n == Null::refuse) note(key, "null");
      return std::nullopt;
    }
    if (!ok()) return std::nullopt;
    auto r = fn(*m);
    if (!r) {
      fail(key, r.error());
      return std::nullopt;
    }
    return std::move(*r);
  }

  // An array of nested records; absent gives nullopt, null per n.
  template <class F, class R = typename std::invoke_result_t<F, const json::Ordered&>::value_type>
  std::optional<std::vector<R>> records(std::string_view key, F&& fn, Null n = Null::refuse) {
    const json::Ordered* m = find(key);
    if (!m) return std::nullopt;
    if (m->is_null()) {
      if (n == Null::refuse) note(key, "null");
      return std::nullopt;
    }
    if (!m->is_array()) {
      note(key, wrong_type("array", *m));
      return std::nullopt;
    }
    std::vector<R> out;
    out.reserve(m->size());
    for (std::size_t i = 0; i < m->size() && ok(); ++i) {
      auto r = fn((*m)[i]);
      if (!r) {
        fail(std::string(key) + "[" + std::to_string(i) + "]", r.error());
        return std::nullopt;
      }
      out.push_back(std::move(*r));
    }
    return out;
  }

  // Records an error found by the caller (a nested reader, a value check).
  void fail(std::string_view key, const Error& e);
  void fail(const Error& e);

  bool ok() const { return !error_; }
  // The first error, or the first member nobody read when unknown members are refused.
  Result<void> finish();

  const std::string& what() const { return what_; }

 private:
  template <class T>
  std::optional<T> take(std::string_view key, const json::Ordered& v) {
    if (!ok()) return std::nullopt;
    auto r = convert<T>(v);
    if (!r) {
      fail(key, r.error());
      return std::nullopt;
    }
    return std::move(*r);
  }
  void note(std::string_view key, std::string_view problem);
  static std::string wrong_type(std::string_view want, const json::Ordered& v);

  const json::Ordered* obj_ = nullptr;
  std::string what_;
  Unknown unknown_;
  std::vector<bool> read_;
  std::optional<Error> error_;
};

// Enumerations: the index of s in names, or an error naming the value.
Result<std::size_t> enum_index(std::string_view s, std::initializer_list<std::string_view> names);

}  // namespace morvalix::jsonread
