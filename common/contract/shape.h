// Records described once: a record's members (JSON name, field, write rule)
// in declared order, from which both its writer and its one-pass reader are
// derived, so the two directions cannot drift apart.
//
//   template <> struct Shape<ToolCompleted> {
//     static constexpr std::string_view name = "tool.completed";
//     static constexpr auto members = std::tuple{
//         member("tool_call_id", &ToolCompleted::tool_call_id),
//         member("status", &ToolCompleted::status),            // an Enum<ToolStatus>
//         member("shell", &ToolCompleted::shell, Rule::omit_empty),  // a described record
//         member("truncated", &ToolCompleted::truncated, Rule::omit_empty)};
//   };
//
// Member types: strings, booleans, integers, doubles, lists of strings or
// integers, json::Ordered (any value, kept as a tree), enumerations with an
// Enum<E> specialisation (written as their names), records with a Shape of
// their own, lists of such records, and maps from strings to any of these
// (written in key order); each also as std::optional.
//
// Writing: members in order; an optional member is left out when empty
// (Rule::omit_empty) or written as null (Rule::null_empty); with
// Rule::omit_empty a plain value is left out when zero or empty. A double
// that is not finite is written as null (JSON has no form for it). A
// Form::raw_json member holds JSON text that passes through compacted. A
// member marked .on(side) is written only by that side; a member each side
// places elsewhere is described at both places, and the placement that does
// not set the order of reading is marked .write_only().
//
// Reading: unknown members are skipped (still checked to be JSON); a null
// member reads as its default; a key given twice keeps its last value, a
// record or list given twice is read afresh. With Dup::last_wins (readers of
// maps) a wrong value that a later duplicate replaces is forgiven, as a
// map-building reader would; errors are then reported in declared member
// order, and text that is not JSON outranks them wherever it stands. With
// Dup::in_order every value is checked as it comes. A member may carry a
// read-time check of its value (.checked(fn)).
//
// Error texts name the member ("status: unknown value \"x\""); a nested
// record adds its Shape's `name` ("shell: shell: exit_code: ..."), a list
// element its index ("windows[0]: window: ..."), a map entry its key
// ("labels.M1: label: ..."); a map or a list of integers met as another type
// is "expected an object, got <type>" or "expected an array". Text that is
// not JSON is reported with its offset and no member name.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/contract/envelope.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/pull.h"
#include "common/text/text.h"

namespace morvalix::contract::shape {

enum class Rule { always, omit_empty, null_empty };
enum class Form { value, raw_json };
enum class Dup { last_wins, in_order };

// Specialised per record with a `members` tuple (and a `name` when the
// record is nested in another).
template <class R>
struct Shape;

// Specialised per enumeration with `names`, an array indexed by the value.
template <class E>
struct Enum;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_map : std::false_type {};
template <class V>
struct is_map<std::map<std::string, V>> : std::true_type {};

template <class T>
struct value_of {
  using type = T;
};
template <class T>
struct value_of<std::optional<T>> {
  using type = T;
};

template <class T>
concept Described = requires { Shape<T>::members; };

template <class T>
concept Enumerated = std::is_enum_v<T> && requires { Enum<T>::names; };

template <class T>
concept Records = is_vector<T>::value && Described<typename T::value_type>;

template <class T>
concept Integers = is_vector<T>::value && std::is_integral_v<typename T::value_type>;

}  // namespace detail

template <class R, class T>
struct Member {
  using Value = typename detail::value_of<T>::type;

  std::string_view name;
  T R::*field;
  Rule rule = Rule::always;
  Form form = Form::value;
  std::optional<Side> side{};  // written by this side only
  bool reads = true;
  Result<void> (*check)(const Value&) = nullptr;

  constexpr Member on(Side s) const {
    Member m = *this;
    m.side = s;
    return m;
  }
  constexpr Member write_only() const {
    Member m = *this;
    m.reads = false;
    return m;
  }
  constexpr Member checked(Result<void> (*fn)(const Value&)) const {
    Member m = *this;
    m.check = fn;
    return m;
  }
};

template <class R, class T>
constexpr Member<R, T> member(std::string_view name, T R::*field, Rule rule = Rule::always,
                              Form form = Form::value) {
  return {name, field, rule, form};
}

template <class R>
Result<void> write(json::Writer& w, const R& r, Side side = Side::runner);
template <class R>
Result<void> read(jsonread::Pull& in, R& out, const R& defaults, Dup dup);

namespace detail {

template <class T>
Result<void> write_value(json::Writer& w, const T& v, Side side) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (Enumerated<T>) {
    w.string(Enum<T>::names[static_cast<std::size_t>(v)]);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.unsigned_integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(v);
  } else if constexpr (std::is_same_v<T, double>) {
    if (std::isfinite(v)) {
      w.number(v);
    } else {
      w.null();
    }
  } else if constexpr (std::is_same_v<T, json::Ordered>) {
    w.value(v);
  } else if constexpr (Described<T>) {
    return write(w, v, side);
  } else if constexpr (is_map<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      if (auto r = write_value(w, e, side); !r) return r;
    }
    w.end_object();
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) {
      if (auto r = write_value(w, e, side); !r) return r;
    }
    w.end_array();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
  return {};
}

template <class T>
bool empty_value(const T& v) {
  if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == T{};
  }
}

template <class R, class T>
Result<void> write_member(json::Writer& w, const R& r, const Member<R, T>& m, Side side) {
  if (m.side && *m.side != side) return {};
  const T& v = r.*m.field;
  if (m.rule == Rule::omit_empty && empty_value(v)) return {};
  w.key(m.name);
  if constexpr (is_optional<T>::value) {
    if (!v) {
      w.null();
      return {};
    }
    return write_value(w, *v, side);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (m.form == Form::raw_json) {
      auto c = jsonread::compact(v.empty() ? std::string_view("{}") : std::string_view(v), escapes_html(side));
      if (!c) return fail(c.error().wrap(m.name));
      w.raw(*c);
      return {};
    }
    w.string(v);
    return {};
  } else {
    return write_value(w, v, side);
  }
}

// A failed read of the member named key: text that is not JSON keeps its
// own message; any other error is told under the member's name.
inline Result<void> under(std::string_view key, Result<void> r) {
  if (r || r.error().is(jsonread::ErrSyntax)) return r;
  return fail(r.error().wrap(key));
}

// A nested record read afresh; errors under the record's name.
template <class T>
Result<void> read_fresh(jsonread::Pull& in, T& out, Dup dup) {
  static const T defaults{};
  T v{};
  auto r = read(in, v, defaults, dup);
  if (!r) return r.error().is(jsonread::ErrSyntax) ? r : fail(r.error().wrap(Shape<T>::name));
  out = std::move(v);
  return {};
}

template <class T>
Result<void> read_record(jsonread::Pull& in, T& out, std::string_view key, Dup dup) {
  return under(key, read_fresh(in, out, dup));
}

// Reads the elements of the array that comes next with one(index); after a
// wrong element the rest are only checked to be JSON.
template <class F>
Result<void> read_elements(jsonread::Pull& in, Dup dup, F&& one) {
  std::optional<Error> wrong;
  for (std::size_t i = 0;; ++i) {
    auto more = in.next_element();
    if (!more) return fail(more.error());
    if (!*more) break;
    if (wrong) {
      if (auto s = in.skip(); !s) return fail(s.error());
      continue;
    }
    if (auto r = one(i); !r) {
      if (dup == Dup::in_order || r.error().is(jsonread::ErrSyntax)) return r;
      wrong = r.error();
    }
  }
  if (wrong) return fail(std::move(*wrong));
  return {};
}

// A list of records: a wrong element is told with its index.
template <class T>
Result<void> read_records(jsonread::Pull& in, std::vector<T>& out, std::string_view key, Dup dup) {
  if (auto r = in.begin_array(); !r) return under(key, r);
  std::vector<T> list;
  auto r = read_elements(in, dup, [&](std::size_t i) -> Result<void> {
    T v{};
    if (auto e = read_fresh(in, v, dup); !e) return under(fmt::format("{}[{}]", key, i), e);
    list.push_back(std::move(v));
    return {};
  });
  if (!r) return r;
  out = std::move(list);
  return {};
}

template <class T>
Result<void> read_value(jsonread::Pull& in, T& out, std::string_view key, Dup dup);

// A map: an object whose members are its entries, each told as key.entry.
// An entry given twice keeps the place of the first and the value of the
// last, so a wrong entry is told in that order.
template <class V>
Result<void> read_map(jsonread::Pull& in, std::map<std::string, V>& out, std::string_view key, Dup dup) {
  if (const std::string got(in.next_type()); got != "object") {
    if (auto s = in.skip(); !s) return fail(s.error());
    return fail(Error("expected an object, got " + got).also(jsonread::ErrRecord).wrap(key));
  }
  if (auto r = in.begin_object(); !r) return r;
  std::map<std::string, V> map;
  std::vector<std::string> order;
  std::map<std::string, Error> wrong;
  std::string_view k;
  for (;;) {
    auto more = in.next_key(k);
    if (!more) return fail(more.error());
    if (!*more) break;
    std::string entry(k);  // the view lasts only until the value's own keys
    V v{};
    auto r = read_value(in, v, fmt::format("{}.{}", key, entry), dup);
    if (!map.contains(entry) && !wrong.contains(entry)) order.push_back(entry);
    if (!r) {
      if (dup == Dup::in_order || r.error().is(jsonread::ErrSyntax)) return r;
      map.erase(entry);
      wrong.insert_or_assign(std::move(entry), r.error());
      continue;
    }
    wrong.erase(entry);
    map.insert_or_assign(std::move(entry), std::move(v));
  }
  for (const auto& n : order) {
    if (auto it = wrong.find(n); it != wrong.end()) return fail(it->second);
  }
  out = std::move(map);
  return {};
}

// A list of integers: a list of another type is "expected an array", and a
// wrong element is told under the list's name.
template <class T>
Result<void> read_integers(jsonread::Pull& in, T& out, std::string_view key, Dup dup) {
  if (in.next_type() != "array") {
    if (auto s = in.skip(); !s) return fail(s.error());
    return fail(Error("expected an array").also(jsonread::ErrRecord).wrap(key));
  }
  if (auto r = in.begin_array(); !r) return r;
  T list;
  auto r = read_elements(in, dup, [&](std::size_t) -> Result<void> {
    typename T::value_type v{};
    if (auto e = under(key, in.read(v)); !e) return e;
    list.push_back(v);
    return {};
  });
  if (!r) return r;
  out = std::move(list);
  return {};
}

template <class T>
Result<void> read_value(jsonread::Pull& in, T& out, std::string_view key, Dup dup) {
  if constexpr (Described<T>) {
    return read_record(in, out, key, dup);
  } else if constexpr (Records<T>) {
    return read_records(in, out, key, dup);
  } else if constexpr (is_map<T>::value) {
    return read_map(in, out, key, dup);
  } else if constexpr (Integers<T>) {
    return read_integers(in, out, key, dup);
  } else if constexpr (Enumerated<T>) {
    std::string s;
    if (auto r = in.read(s); !r) return under(key, r);
    const auto& names = Enum<T>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) {
        out = static_cast<T>(i);
        return {};
      }
    }
    return fail(Error("unknown value " + text::quote(s)).also(jsonread::ErrRecord).wrap(key));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, json::Ordered>) {
    // Lists of strings and free values are rare on the hot path: read them
    // through the tree.
    auto raw = in.skip();
    if (!raw) return fail(raw.error());
    auto v = jsonread::parse(*raw, {.duplicates = jsonread::Duplicates::last_wins});
    if (!v) return fail(v.error());
    if constexpr (std::is_same_v<T, json::Ordered>) {
      out = std::move(*v);
    } else {
      auto s = jsonread::convert<jsonread::Strings>(*v);
      if (!s) return under(key, fail(s.error()));
      out = std::move(*s);
    }
    return {};
  } else {
    return under(key, in.read(out));
  }
}

template <class R, class T>
Result<void> read_member(jsonread::Pull& in, R& out, const R& defaults, const Member<R, T>& m, Dup dup) {
  T& f = out.*m.field;
  if (in.null()) {
    f = defaults.*m.field;
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (m.form == Form::raw_json) {
      f.clear();
      return in.copy_compact(f, false);
    }
  }
  typename Member<R, T>::Value v{};
  if (auto r = read_value(in, v, m.name, dup); !r) return r;
  if (m.check) {
    if (auto c = m.check(v); !c) return fail(c.error().also(jsonread::ErrRecord).wrap(m.name));
  }
  f = std::move(v);
  return {};
}

}  // namespace detail

// Writes r as one object, members in declared order, as `side` writes it.
// Raw JSON members are compacted with that side's escaping.
template <class R>
Result<void> write(json::Writer& w, const R& r, Side side) {
  w.begin_object();
  Result<void> out;
  std::apply([&](const auto&... m) { ((out ? (out = detail::write_member(w, r, m, side), 0) : 0), ...); },
             Shape<R>::members);
  if (!out) return out;
  w.end_object();
  return {};
}

// Reads the object that comes next in `in` into `out`, which holds the
// starting values; a null member reads as its value in `defaults`.
template <class R>
Result<void> read(jsonread::Pull& in, R& out, const R& defaults, Dup dup) {
  constexpr std::size_t kCount = std::tuple_size_v<decltype(Shape<R>::members)>;
  if (auto r = in.begin_object(); !r) return r;
  // Errors of values a later duplicate may still replace (Dup::last_wins).
  std::array<std::optional<Error>, kCount> pending;
  std::string_view key;
  for (;;) {
    auto more = in.next_key(key);
    if (!more) return fail(more.error());
    if (!*more) break;
    std::size_t index = kCount;
    Result<void> r;
    std::apply(
        [&](const auto&... m) {
          std::size_t i = 0;
          ((index == kCount && m.reads && key == m.name
                ? (index = i, r = detail::read_member(in, out, defaults, m, dup), 0)
                : 0,
            ++i),
           ...);
        },
        Shape<R>::members);
    if (index == kCount) {
      if (auto s = in.skip(); !s) return fail(s.error());
      continue;
    }
    if (r) {
      pending[index].reset();
      continue;
    }
    if (dup == Dup::in_order || r.error().is(jsonread::ErrSyntax)) return r;
    pending[index] = r.error();
  }
  for (auto& e : pending) {
    if (e) return fail(std::move(*e));
  }
  return {};
}

// Reads a whole text holding one such record; errors as they arise.
template <class R>
Result<R> read_whole(std::string_view text, Dup dup = Dup::last_wins) {
  jsonread::Pull in(text);
  R out{};
  static const R defaults{};
  auto r = read(in, out, defaults, dup);
  // Content after the record is not JSON, which outranks a wrong value.
  if (r || (dup == Dup::last_wins && !r.error().is(jsonread::ErrSyntax))) {
    if (auto f = in.finish(); !f) r = f;
  }
  if (!r) return fail(r.error());
  return out;
}

// read_whole with errors under "read <what>".
template <class R>
Result<R> read_text(std::string_view text, std::string_view what, Dup dup = Dup::last_wins) {
  auto r = read_whole<R>(text, dup);
  if (!r) return fail(r.error().wrap("read " + std::string(what)));
  return r;
}

}  // namespace morvalix::contract::shape
