/*
 * Converts points, selectors, typing steps and subflows to and from ordered JSON, and packs a code
 * with its file, line and column into an error that carries them as a detail. The read_json
 * overloads for records share one path: reset the output, accept null as the default record,
 * refuse the wrong JSON kind, then walk the members and stop at the first that fails. Members with
 * an unknown key are passed over without an error. Selectors nest, so their comparison, reading
 * and writing are recursive.
 */
#include <cmath>
#include <limits>

#include "server/internal/flows/flowfile/flowfile.h"

namespace morvalix::flows::flowfile {

namespace {

// Compares what the pointers hold, not the pointers, so two selectors built apart can still be
// equal. Two absent selectors are equal; an absent one never equals a present one. It and
// Selector's operator== call each other down the nesting.
bool same_nested(const std::shared_ptr<const Selector>& a, const std::shared_ptr<const Selector>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

morvalix::Error refused(std::string_view what) { return morvalix::Error(std::string(what)); }

// Null leaves out as it was. The record readers reset their record first, so a null member there
// means the default value.
Result<void> read_string(const json::Ordered& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(refused(std::string(key) + ": not a text"));
  out = v.get<std::string>();
  return {};
}

Result<void> read_bool(const json::Ordered& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return fail(refused(std::string(key) + ": not a boolean"));
  out = v.get<bool>();
  return {};
}

Result<void> read_number(const json::Ordered& v, std::string_view key, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return fail(refused(std::string(key) + ": not a number"));
  out = v.get<double>();
  return {};
}

// An integer as its JSON text reads: 3 and 3.0 (written "3"), not 3.5.
Result<std::int64_t> read_integer(const json::Ordered& v, std::string_view key) {
  // The JSON library counts unsigned values as integers too, so they are excluded here and go
  // through the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    // Compared as unsigned, so 9223372036854775808 falls through to the refusal instead of
    // wrapping to a negative number.
    if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 is the first double past int64's range.
    if (std::isfinite(d) && std::floor(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      // The checks above make this cast exact and defined: 3.0 gives 3, while 3.5 differs from its
      // floor and is refused. The lower bound is included because -2^63 is itself an int64.
      return static_cast<std::int64_t>(d);
    }
  }
  return fail(refused(std::string(key) + ": not an integer"));
}

// A null env means no variables, but a null value inside env is refused, unlike a null member
// elsewhere. On a refusal, out may already hold the entries read before the bad one.
Result<void> read_env(const json::Ordered& v, Env& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(refused("env: not an object"));
  for (const auto& [name, value] : v.items()) {
    if (!value.is_string()) return fail(refused("env: a value is not a text"));
    out.insert_or_assign(name, value.get<std::string>());
  }
  return {};
}

}  // namespace

// Empty or zero position fields are left out, so an error without a place in a file is written as
// its code alone.
void write(json::Writer& w, const Error& v) {
  w.begin_object();
  w.member("code", v.code);
  if (!v.file.empty()) w.member("file", v.file);
  if (v.line != 0) w.member("line", v.line);
  if (v.column != 0) w.member("column", v.column);
  w.end_object();
}

// The code is stored twice: in the returned error, where is() matches it, and as text in the
// detail record, which as_error gives back and write puts out.
morvalix::Error make_error(const Sentinel& code, std::string file, int line, int column) {
  auto rec = std::make_shared<Error>();
  rec->code = std::string(code.text);
  rec->file = std::move(file);
  rec->line = line;
  rec->column = column;
  return morvalix::Error(code).with_detail(std::move(rec));
}

const Error* as_error(const morvalix::Error& e) { return e.detail<Error>(); }

bool operator==(const Selector& a, const Selector& b) {
  return a.text == b.text && a.id == b.id && a.label == b.label && a.type == b.type && a.index == b.index &&
         a.regex == b.regex && same_nested(a.below, b.below) && same_nested(a.above, b.above) &&
         same_nested(a.near, b.near) && a.point == b.point;
}

json::Ordered to_json(const Point& v) { return json::Ordered{{"x", v.x}, {"y", v.y}}; }

json::Ordered to_json(const Selector& v) {
  // Starts as an explicit object because a default JSON value is null; a selector with nothing set
  // is therefore written as {}.
  json::Ordered out = json::Ordered::object();
  if (!v.text.empty()) out["text"] = v.text;
  if (!v.id.empty()) out["id"] = v.id;
  if (!v.label.empty()) out["label"] = v.label;
  if (!v.type.empty()) out["type"] = v.type;
  // Tests whether an index is present, not its value, so index 0 is still written.
  if (v.index) out["index"] = *v.index;
  if (v.regex) out["regex"] = true;
  if (v.below) out["below"] = to_json(*v.below);
  if (v.above) out["above"] = to_json(*v.above);
  if (v.near) out["near"] = to_json(*v.near);
  if (v.point) out["point"] = to_json(*v.point);
  return out;
}

json::Ordered to_json(const Type& v) {
  return json::Ordered{{"into", to_json(v.into)}, {"text", v.text}, {"secret", v.secret}};
}

json::Ordered to_json(const Subflow& v) {
  // The file is written even when empty, while env appears only when it has entries.
  json::Ordered out = json::Ordered::object();
  out["file"] = v.file;
  if (!v.env.empty()) {
    json::Ordered env = json::Ordered::object();
    for (const auto& [name, value] : v.env) env[name] = value;
    out["env"] = std::move(env);
  }
  return out;
}

Result<void> read_json(const json::Ordered& v, Point& out) {
  // Clears values left from an earlier use of out, so a missing x or y keeps Point's default.
  out = Point{};
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(refused("point: not an object"));
  for (const auto& [key, m] : v.items()) {
    if (key == "x") {
      if (auto r = read_number(m, key, out.x); !r) return r;
    } else if (key == "y") {
      if (auto r = read_number(m, key, out.y); !r) return r;
    }
  }
  return {};
}

Result<void> read_json(const json::Ordered& v, Selector& out) {
  out = Selector{};
  if (v.is_null()) return {};
  // A bare text is short for a selector by text: "Login" reads the same as {"text": "Login"}.
  // to_json writes the object form back.
  if (v.is_string()) {
    out.text = v.get<std::string>();
    return {};
  }
  if (!v.is_object()) return fail(refused("selector: neither a text nor an object"));
  for (const auto& [key, m] : v.items()) {
    // Starts as a success, so an unknown key matches no branch and passes the check at the end of
    // the loop.
    Result<void> r;
    if (key == "text") {
      r = read_string(m, key, out.text);
    } else if (key == "id") {
      r = read_string(m, key, out.id);
    } else if (key == "label") {
      r = read_string(m, key, out.label);
    } else if (key == "type") {
      r = read_string(m, key, out.type);
    } else if (key == "index") {
      if (m.is_null()) {
        out.index.reset();
        continue;
      }
      auto n = read_integer(m, key);
      if (!n) return fail(n.error());
      out.index = *n;
    } else if (key == "regex") {
      r = read_bool(m, key, out.regex);
    } else if (key == "below" || key == "above" || key == "near") {
      // Binds to one of the three relative fields, so the null case and the recursive read below
      // serve them all.
      auto& slot = key == "below" ? out.below : key == "above" ? out.above : out.near;
      if (m.is_null()) {
        slot.reset();
        continue;
      }
      // Read into a local first and stored only on success. Once stored it is const, so copies of
      // the outer selector can share it without one changing the other.
      Selector nested;
      r = read_json(m, nested);
      if (r) slot = std::make_shared<const Selector>(std::move(nested));
    } else if (key == "point") {
      if (m.is_null()) {
        out.point.reset();
        continue;
      }
      Point p;
      r = read_json(m, p);
      if (r) out.point = p;
    }
    if (!r) return r;
  }
  return {};
}

Result<void> read_json(const json::Ordered& v, Type& out) {
  out = Type{};
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(refused("type: not an object"));
  for (const auto& [key, m] : v.items()) {
    Result<void> r;
    if (key == "into") {
      // Goes through the selector reader, so a bare text works here as well, and null gives an
      // empty selector.
      r = read_json(m, out.into);
    } else if (key == "text") {
      r = read_string(m, key, out.text);
    } else if (key == "secret") {
      r = read_bool(m, key, out.secret);
    }
    if (!r) return r;
  }
  return {};
}

Result<void> read_json(const json::Ordered& v, Subflow& out) {
  out = Subflow{};
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(refused("run: not an object"));
  for (const auto& [key, m] : v.items()) {
    Result<void> r;
    if (key == "file") {
      r = read_string(m, key, out.file);
    } else if (key == "env") {
      r = read_env(m, out.env);
    }
    if (!r) return r;
  }
  return {};
}

// Takes any value as it is, null included, and cannot fail.
Result<void> read_json(const json::Ordered& v, json::Ordered& out) {
  out = v;
  return {};
}

// JSON has no form for NaN or the infinities, so one such number at any depth makes the whole
// value unencodable. Empty arrays and objects pass.
bool encodable(const json::Ordered& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (const auto& item : v) {
      if (!encodable(item)) return false;
    }
  }
  return true;
}

}  // namespace morvalix::flows::flowfile
