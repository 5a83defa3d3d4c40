/*
 * Turns one expectation line into a pass or a fail, with both sides shown as text. Evaluate cuts
 * the line into subject, operator and value and checks their form before it looks at the response;
 * then resolve fetches the received value and compare judges the two. Numbers meet as doubles and
 * times as milliseconds, so 2e2 equals 200 and 0.5s equals 500. BodyPath walks a parsed body and,
 * being public on its own, takes looser paths than valid_path lets through. Nothing is kept
 * between calls.
 */
#include "server/internal/apitool/expect/expect.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>

#include "common/jsonread/parse.h"
#include "common/text/text.h"

namespace morvalix::apitool::expect {
namespace {

constexpr std::array<std::string_view, 7> kOperators{"==", "!=", "<", "<=", ">", ">=", "contains"};
constexpr std::string_view kParseError = "parse error";
// A value that fails as JSON is a bare word only without these.
constexpr std::string_view kNotBare = "\"{}[] \t\n";

// Takes code points, not bytes, so that a multi-byte blank such as U+00A0 or U+3000 also separates
// words.
bool space(char32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The first word of s and the rest after it; nothing when s holds no white space.
std::optional<std::pair<std::string_view, std::string_view>> split_word(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    text::Rune r = text::decode_rune(s, i);
    if (r.valid && space(r.cp)) return std::pair{s.substr(0, i), s.substr(i)};
    i += static_cast<std::size_t>(r.len);
  }
  return std::nullopt;
}

// A decimal integer with an optional sign.
std::optional<std::int64_t> integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// Takes brackets one after another, so [1][0] passes; in [0]x the x stands where a bracket must
// start, and the path fails. An empty rest is valid: the part has no index.
bool valid_indexes(std::string_view rest) {
  while (!rest.empty()) {
    if (rest.front() != '[') return false;
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    auto n = integer(rest.substr(1, close - 1));
    if (!n || *n < 0) return false;
    rest.remove_prefix(close + 1);
  }
  return true;
}

// The stricter form of a body path that an expectation must have.
bool valid_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t pos = 0;
  while (true) {
    auto dot = path.find('.', pos);
    std::string_view part = path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    auto bracket = part.find('[');
    std::string_view key = part.substr(0, bracket);
    // Each part needs a key here, so body.[0] and a..b are refused, as is a trailing dot, which
    // leaves an empty last part. BodyPath itself takes [0].
    if (key.empty() || key.find_first_of("] \t") != std::string_view::npos) return false;
    if (bracket != std::string_view::npos && !valid_indexes(part.substr(bracket))) return false;
    if (dot == std::string_view::npos) return true;
    pos = dot + 1;
  }
}

bool valid_subject(std::string_view s) {
  if (s == "status" || s == "time" || s == "body") return true;
  if (s.starts_with("header.")) return s.size() > 7;
  if (s.starts_with("body.")) return valid_path(s.substr(5));
  return false;
}

// A JSON number as written: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

json::Ordered normalized(const json::Ordered& v) { return v.is_number() ? json::Ordered(v.get<double>()) : v; }

// The literal of an expression: a JSON scalar or a bare word.
std::optional<json::Ordered> literal(std::string_view value) {
  // JSON goes first: 200 is a number, "200" a string and null a null. What does not parse, such as
  // json or 500ms, gets a second chance as a bare word.
  if (auto v = jsonread::parse(value)) {
    if (v->is_object() || v->is_array()) return std::nullopt;
    return normalized(*v);
  }
  // A number beyond the double range has no value to compare with.
  if (json_number(value)) return std::nullopt;
  if (value.find_first_of(kNotBare) != std::string_view::npos) return std::nullopt;
  return json::Ordered(std::string(value));
}

// 2^63 is one more than the largest signed 64-bit value. It is the size of the smallest negative
// one, so a total may reach it, and the sign decides at the end.
constexpr std::uint64_t kMaxDuration = std::uint64_t{1} << 63;

// The leading decimal digits of s as a number; nothing on overflow.
std::optional<std::uint64_t> leading_int(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before the multiplication: with x at most 2^63 / 10, x * 10 + 9 still fits 64
    // unsigned bits, so the second test sees the true value.
    if (x > kMaxDuration / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxDuration) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// The leading digits of a fraction, with the power of ten they were scaled by;
// digits beyond what 63 bits hold are dropped.
std::pair<std::uint64_t, double> leading_fraction(std::string_view& s) {
  std::uint64_t x = 0;
  double scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Dropped digits are still consumed; otherwise they would be left in front of the unit and the
    // duration would be refused.
    if (overflow) continue;
    if (x > (kMaxDuration - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMaxDuration) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  return {x, scale};
}

std::optional<std::uint64_t> unit_of(std::string_view u) {
  struct Unit {
    std::string_view name;
    std::uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},           {"us", 1000},          {"\u00b5s", 1000},       {"\u03bcs", 1000},
      {"ms", 1000000},     {"s", 1000000000},     {"m", 60000000000ULL},   {"h", 3600000000000ULL},
  };
  for (const Unit& unit : kUnits) {
    if (unit.name == u) return unit.ns;
  }
  return std::nullopt;
}

// A duration such as "1m30s", "1.5s" or "250us" in nanoseconds; nothing when
// it is no duration or does not fit 64 bits.
std::optional<std::int64_t> duration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one amount that needs no unit. From Evaluate it comes here quoted or as +0, since
  // a plain 0 is already a number.
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // One number and unit per turn: 1m30s adds 60000000000 and 30000000000 to give 90000000000 ns.
  // The view shrinks as it is read, so a change in its size tells whether digits were there.
  while (!s.empty()) {
    if (!(s.front() == '.' || digit(s.front()))) return std::nullopt;
    std::size_t before = s.size();
    auto v = leading_int(s);
    if (!v) return std::nullopt;
    const bool pre = before != s.size();
    bool post = false;
    std::uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      before = s.size();
      std::tie(f, scale) = leading_fraction(s);
      post = before != s.size();
    }
    if (!pre && !post) return std::nullopt;
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !digit(s[i])) ++i;
    if (i == 0) return std::nullopt;
    auto unit = unit_of(s.substr(0, i));
    if (!unit) return std::nullopt;
    s.remove_prefix(i);
    // Dividing the limit first avoids a product that wraps: 2^63 / 3600000000000 is 2562047, so
    // 2562048h is refused here.
    if (*v > kMaxDuration / *unit) return std::nullopt;
    *v *= *unit;
    // 0.5s has f = 5 and scale = 10, which adds 5 * (1000000000 / 10) = 500000000 ns.
    if (f > 0) {
      *v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (*v > kMaxDuration) return std::nullopt;
    }
    total += *v;
    if (total > kMaxDuration) return std::nullopt;
  }
  // Negated while unsigned, because the size 2^63 has no positive signed form; the cast then gives
  // the smallest 64-bit value.
  if (negative) return static_cast<std::int64_t>(0 - total);
  if (total > kMaxDuration - 1) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// No value is different from an empty or null one: Evaluate fails the check on it whatever the
// operator. The last BodyPath call relies on valid_subject, since what is left by then must start
// with "body." and those 5 characters are cut unchecked.
std::optional<json::Ordered> resolve(std::string_view subject, const Response& in) {
  if (subject == "status") return json::Ordered(static_cast<double>(in.status));
  if (subject == "time") return json::Ordered(static_cast<double>(in.ms));
  if (subject == "body") return json::Ordered(in.body);
  if (subject.starts_with("header.")) {
    std::string_view name = subject.substr(7);
    // The map is keyed by exact spelling, so this scans it; of two names that differ in case
    // alone, the first in key order is used.
    for (const auto& [k, v] : in.headers) {
      if (equal_fold(k, name)) return json::Ordered(v);
    }
    return std::nullopt;
  }
  auto v = BodyPath(in.body, subject.substr(5));
  if (!v) return std::nullopt;
  return normalized(*v);
}

// Deep equality, kind included; no literal equals an object or an array.
bool equal(const json::Ordered& a, const json::Ordered& b) {
  // Numbers come first because their stored kinds may differ, and the test of type() below would
  // then keep 1 and 1.0 apart.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.is_object() || a.is_array() || b.is_object() || b.is_array()) return false;
  return a.type() == b.type() && a == b;
}

bool compare(std::string_view op, const json::Ordered& got, const json::Ordered& want) {
  if (op == "==") return equal(got, want);
  if (op == "!=") return !equal(got, want);
  if (op == "contains") {
    return got.is_string() && want.is_string() &&
           got.get_ref<const std::string&>().find(want.get_ref<const std::string&>()) != std::string::npos;
  }
  // Ordering converts nothing: a body member "5" is not greater than 2.
  if (!got.is_number() || !want.is_number()) return false;
  const double g = got.get<double>(), w = want.get<double>();
  if (op == "<") return g < w;
  if (op == "<=") return g <= w;
  if (op == ">") return g > w;
  return g >= w;
}

}  // namespace

Check Evaluate(std::string_view expr, const Response& in) {
  Check c;
  c.expr = std::string(expr);
  // Set up front, so that the early returns below report a parse error with expected still empty.
  c.got = std::string(kParseError);
  auto first = split_word(text::trim_space(expr));
  if (!first) return c;
  auto second = split_word(text::trim_space(first->second));
  if (!second) return c;
  const std::string_view subject = first->first, op = second->first;
  const std::string_view value = text::trim_space(second->second);
  if (!valid_subject(subject) ||
      std::find(kOperators.begin(), kOperators.end(), op) == kOperators.end() || value.empty()) {
    return c;
  }
  auto want = literal(value);
  if (!want) return c;
  // A number is already in milliseconds. A string, bare or quoted, must be a duration: 500ms is
  // 500000000 ns, which divided by 1e6 is 500.
  if (subject == "time" && want->is_string()) {
    auto ns = duration(want->get_ref<const std::string&>());
    if (!ns) return c;
    want = json::Ordered(static_cast<double>(*ns) / 1e6);
  }
  auto got = resolve(subject, in);
  // A missing value fails even !=. It shows as null just as a JSON null does, but a JSON null can
  // pass == null.
  c.pass = got && compare(op, *got, *want);
  c.expected = value_text(*want);
  c.got = got ? value_text(*got) : "null";
  return c;
}

std::optional<json::Ordered> BodyPath(std::string_view body, std::string_view path) {
  auto parsed = jsonread::parse(body, {.duplicates = jsonread::Duplicates::last_wins});
  if (!parsed) return std::nullopt;
  if (path.empty()) return std::move(*parsed);
  // cur points into parsed, which ends with this call, so the return at the bottom copies the
  // value out.
  const json::Ordered* cur = &*parsed;
  std::size_t pos = 0;
  while (true) {
    auto dot = path.find('.', pos);
    std::string_view part = path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    auto bracket = part.find('[');
    std::string_view key = part.substr(0, bracket);
    // An empty key is fine when an index follows, as in [0]; with neither, as at the end of "a.",
    // the path leads nowhere.
    if (!key.empty()) {
      if (!cur->is_object()) return std::nullopt;
      auto it = cur->find(std::string(key));
      if (it == cur->end()) return std::nullopt;
      cur = &*it;
    } else if (bracket == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view rest = bracket == std::string_view::npos ? std::string_view{} : part.substr(bracket);
    while (!rest.empty()) {
      if (rest.front() != '[') return std::nullopt;
      auto close = rest.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      auto n = integer(rest.substr(1, close - 1));
      if (!n || !cur->is_array() || *n < 0 || static_cast<std::uint64_t>(*n) >= cur->size()) return std::nullopt;
      cur = &(*cur)[static_cast<std::size_t>(*n)];
      rest.remove_prefix(close + 1);
    }
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return *cur;
}

}  // namespace morvalix::apitool::expect
