// Lexical path cleaning, pattern matching and scope coverage.
#include <algorithm>
#include <optional>
#include <vector>

#include "common/text/text.h"
#include "server/internal/plans/planspec/planspec.h"

namespace morvalix::plans::planspec {

namespace {

bool has_meta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto r = text::decode_rune(s, i);
    out.push_back(r.cp);
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

// The pattern read one rune at a time, in place: the matcher never copies or
// compiles it, so what it holds does not grow with the pattern's length.
struct PatternReader {
  std::string_view p;
  std::size_t at = 0;
  bool done() const { return at >= p.size(); }
  char32_t peek() const { return text::decode_rune(p, at).cp; }
  char32_t take() {
    auto r = text::decode_rune(p, at);
    at += static_cast<std::size_t>(r.len);
    return r.cp;
  }
};

// One class member character: a plain character or an escaped one; "-" and
// "]" must be escaped to be members.
std::optional<char32_t> class_char(PatternReader& r) {
  if (r.done()) return std::nullopt;
  const char32_t c = r.peek();
  if (c == U'-' || c == U']') return std::nullopt;
  r.take();
  if (c == U'\\') {
    if (r.done()) return std::nullopt;
    return r.take();
  }
  return c;
}

// Reads a class whose "[" was just taken and tells whether rune belongs to it.
// None for a malformed class; the reader then stands after the class.
std::optional<bool> read_class(PatternReader& r, char32_t rune) {
  bool negated = false;
  if (!r.done() && r.peek() == U'^') {
    negated = true;
    r.take();
  }
  bool in = false, any = false;
  while (true) {
    if (!r.done() && r.peek() == U']' && any) {
      r.take();
      break;
    }
    auto lo = class_char(r);
    if (!lo) return std::nullopt;
    char32_t hi = *lo;
    if (!r.done() && r.peek() == U'-') {
      r.take();
      auto h = class_char(r);
      if (!h || *h < *lo) return std::nullopt;
      hi = *h;
    }
    any = true;
    in = in || (*lo <= rune && rune <= hi);
  }
  return in != negated;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

bool matchPattern(std::string_view pattern, std::string_view name) {
  // A forward pass over the pattern with one row of name positions: can[j]
  // says the pattern read so far matches the first j runes. Memory is two
  // rows of the name's length whatever the pattern's length, so an entry of
  // any size in a lead's answer cannot exhaust the server.
  const auto s = runes(name);
  const std::size_t m = s.size();
  std::vector<char> can(m + 1, 0), next(m + 1, 0);
  can[0] = 1;
  PatternReader r{pattern};
  while (!r.done()) {
    const std::size_t token_at = r.at;
    const char32_t c = r.take();
    if (c == U'*') {
      // A run of stars means what one star means.
      while (!r.done() && r.peek() == U'*') r.take();
      // A star takes any run of runes other than "/".
      bool reach = false;
      for (std::size_t j = 0; j <= m; ++j) {
        reach = can[j] != 0 || (reach && s[j - 1] != U'/');
        next[j] = reach ? 1 : 0;
      }
    } else {
      std::optional<char32_t> literal;
      if (c == U'\\') {
        if (r.done()) return false;
        literal = r.take();
      } else if (c != U'?' && c != U'[') {
        literal = c;
      }
      if (c == U'[') {
        // Check the class once (and step past it) before testing runes with it.
        if (!read_class(r, 0)) return false;
      }
      const std::size_t after = r.at;
      next[0] = 0;
      for (std::size_t j = 1; j <= m; ++j) {
        bool ok = can[j - 1] != 0;
        if (ok) {
          const char32_t x = s[j - 1];
          if (literal) {
            ok = x == *literal;
          } else if (c == U'?') {
            ok = x != U'/';
          } else {
            PatternReader again{pattern, token_at + 1};
            ok = read_class(again, x).value_or(false);
          }
        }
        next[j] = ok ? 1 : 0;
      }
      r.at = after;
    }
    can.swap(next);
    // Nothing can match any more; a malformed rest matches nothing either.
    if (std::find(can.begin(), can.end(), 1) == can.end()) return false;
  }
  return can[m] != 0;
}

bool covers(std::string_view p_in, std::string_view q_in) {
  const std::string p = cleanPath(p_in), q = cleanPath(q_in);
  if (p == q || p == "**" || p == ".") return true;
  if (p.ends_with("/**")) {
    const std::string_view base = std::string_view(p).substr(0, p.size() - 3);
    return q == base || (q.starts_with(base) && q.size() > base.size() && q[base.size()] == '/');
  }
  if (has_meta(p)) {
    if (has_meta(q)) return false;
    return matchPattern(p, q);
  }
  return q.starts_with(p) && q.size() > p.size() && q[p.size()] == '/';
}

std::optional<std::pair<std::string, std::string>> overlapping(std::span<const std::string> a,
                                                               std::span<const std::string> b) {
  for (const auto& s : a) {
    for (const auto& t : b) {
      if (covers(s, t) || covers(t, s)) return std::make_pair(s, t);
    }
  }
  return std::nullopt;
}

}  // namespace morvalix::plans::planspec
