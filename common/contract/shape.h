// Records described once: a record's members (JSON name, field, write rule)
// in declared order, from which both its writer and its one-pass reader are
// derived, so the two directions cannot drift apart.
//
//   template <> struct Shape<MessageDelta> {
//     static constexpr auto members = std::tuple{
//         member("message_id", &MessageDelta::message_id),
//         member("part_id", &MessageDelta::part_id),
//         member("text", &MessageDelta::text)};
//   };
//
// Writing: members in order; an optional member is left out when empty
// (Rule::omit_empty) or written as null (Rule::null_empty); with
// Rule::omit_empty a plain number or string is left out when zero or empty.
// A Form::raw_json member holds JSON text that passes through compacted.
//
// Reading: unknown members are skipped (still checked to be JSON); a null
// member reads as its default; a key given twice keeps its last value.
// With Dup::last_wins (readers of maps) a wrong type in a value that a later
// duplicate replaces is forgiven, as a map-building reader would; errors are
// then reported in declared member order. With Dup::in_order every value is
// checked as it comes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/contract/pull.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/jsonread/parse.h"

namespace morvalix::contract::shape {

enum class Rule { always, omit_empty, null_empty };
enum class Form { value, raw_json };
enum class Dup { last_wins, in_order };

template <class R, class T>
struct Member {
  std::string_view name;
  T R::*field;
  Rule rule = Rule::always;
  Form form = Form::value;
};

template <class R, class T>
constexpr Member<R, T> member(std::string_view name, T R::*field, Rule rule = Rule::always,
                              Form form = Form::value) {
  return {name, field, rule, form};
}

// Specialised per record with a `members` tuple.
template <class R>
struct Shape;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
void write_value(json::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.unsigned_integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.number(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    w.begin_array();
    for (const auto& s : v) w.string(s);
    w.end_array();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
}

template <class T>
bool empty_value(const T& v) {
  if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>) {
    return v.empty();
  } else {
    return v == T{};
  }
}

template <class R, class T>
Result<void> write_member(json::Writer& w, const R& r, const Member<R, T>& m, bool raw_escape_html) {
  const T& v = r.*m.field;
  if (m.rule == Rule::omit_empty && empty_value(v)) return {};
  w.key(m.name);
  if constexpr (is_optional<T>::value) {
    if (!v) {
      w.null();
      return {};
    }
    write_value(w, *v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (m.form == Form::raw_json) {
      auto c = jsonread::compact(v.empty() ? std::string_view("{}") : std::string_view(v), raw_escape_html);
      if (!c) return fail(c.error().wrap(m.name));
      w.raw(*c);
    } else {
      w.string(v);
    }
  } else {
    write_value(w, v);
  }
  return {};
}

template <class T>
Result<void> read_value(pull::Reader& in, T& out) {
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // Lists of strings are rare on the hot path: read them through the tree.
    auto raw = in.skip();
    if (!raw) return fail(raw.error());
    auto v = jsonread::parse(*raw, {.duplicates = jsonread::Duplicates::last_wins});
    if (!v) return fail(v.error());
    auto s = jsonread::convert<jsonread::Strings>(*v);
    if (!s) return fail(s.error());
    out = std::move(*s);
    return {};
  } else {
    return in.read(out);
  }
}

template <class R, class T>
Result<void> read_member(pull::Reader& in, R& out, const R& defaults, const Member<R, T>& m) {
  T& f = out.*m.field;
  if (in.null()) {
    f = defaults.*m.field;
    return {};
  }
  if constexpr (is_optional<T>::value) {
    typename T::value_type v{};
    if (auto r = read_value(in, v); !r) return r;
    f = std::move(v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (m.form == Form::raw_json) {
      f.clear();
      return in.copy_compact(f, false);
    }
    return in.read(f);
  } else {
    return read_value(in, f);
  }
}

}  // namespace detail

// Writes r as one object, members in declared order. Raw JSON members are
// compacted with the escaping of the side that writes the record.
template <class R>
Result<void> write(json::Writer& w, const R& r, bool raw_escape_html = false) {
  const bool raw_escape = raw_escape_html;
  w.begin_object();
  Result<void> out;
  std::apply([&](const auto&... m) { ((out ? (out = detail::write_member(w, r, m, raw_escape), 0) : 0), ...); },
             Shape<R>::members);
  if (!out) return out;
  w.end_object();
  return {};
}

// Reads the object that comes next in `in` into `out`, which holds the
// starting values; a null member reads as its value in `defaults`.
template <class R>
Result<void> read(pull::Reader& in, R& out, const R& defaults, Dup dup) {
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
          ((index == kCount && key == m.name ? (index = i, r = detail::read_member(in, out, defaults, m), 0) : 0,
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
    if (dup == Dup::in_order || r.error().is(jsonread::ErrSyntax)) return fail(r.error().wrap(key));
    pending[index] = r.error().wrap(key);
  }
  for (auto& e : pending) {
    if (e) return fail(std::move(*e));
  }
  return {};
}

// Reads a whole text holding one such record.
template <class R>
Result<R> read_text(std::string_view text, std::string_view what, Dup dup = Dup::last_wins) {
  pull::Reader in(text);
  R out{};
  static const R defaults{};
  auto r = read(in, out, defaults, dup);
  if (r) r = in.finish();
  if (!r) return fail(r.error().wrap("read " + std::string(what)));
  return out;
}

}  // namespace morvalix::contract::shape
