// Lexical path cleaning, pattern matching and scope coverage.
#include <variant>

#include "common/text/text.h"
#include "server/internal/plans/planspec/planspec.h"

namespace morvalix::plans::planspec {

namespace {

bool has_meta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// One element of a compiled pattern.
struct Star {};
struct AnyRune {};
struct Literal {
  char32_t cp;
};
struct Class {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};
using Token = std::variant<Star, AnyRune, Literal, Class>;

std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto r = text::decode_rune(s, i);
    out.push_back(r.cp);
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

// One class member character: a plain character or an escaped one; "-" and
// "]" must be escaped to be members.
std::optional<char32_t> class_char(const std::vector<char32_t>& p, std::size_t& i) {
  if (i >= p.size() || p[i] == U'-' || p[i] == U']') return std::nullopt;
  if (p[i] == U'\\') {
    if (++i >= p.size()) return std::nullopt;
  }
  return p[i++];
}

std::optional<std::vector<Token>> compile(std::string_view pattern) {
  const auto p = runes(pattern);
  std::vector<Token> out;
  for (std::size_t i = 0; i < p.size();) {
    const char32_t c = p[i];
    if (c == U'*') {
      out.emplace_back(Star{});
      ++i;
    } else if (c == U'?') {
      out.emplace_back(AnyRune{});
      ++i;
    } else if (c == U'\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      out.emplace_back(Literal{p[i + 1]});
      i += 2;
    } else if (c == U'[') {
      ++i;
      Class cls;
      if (i < p.size() && p[i] == U'^') {
        cls.negated = true;
        ++i;
      }
      while (true) {
        if (i < p.size() && p[i] == U']' && !cls.ranges.empty()) {
          ++i;
          break;
        }
        auto lo = class_char(p, i);
        if (!lo) return std::nullopt;
        char32_t hi = *lo;
        if (i < p.size() && p[i] == U'-') {
          ++i;
          auto h = class_char(p, i);
          if (!h || *h < *lo) return std::nullopt;
          hi = *h;
        }
        cls.ranges.emplace_back(*lo, hi);
      }
      out.emplace_back(std::move(cls));
    } else {
      out.emplace_back(Literal{c});
      ++i;
    }
  }
  return out;
}

bool in_class(const Class& c, char32_t r) {
  bool in = false;
  for (auto [lo, hi] : c.ranges) in = in || (lo <= r && r <= hi);
  return in != c.negated;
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
  const auto tokens = compile(pattern);
  if (!tokens) return false;
  const auto s = runes(name);
  // can[i][j]: tokens from i on match the runes from j on. Filled backwards,
  // so a run of stars costs no backtracking.
  const std::size_t n = tokens->size(), m = s.size();
  std::vector<std::vector<char>> can(n + 1, std::vector<char>(m + 1, 0));
  can[n][m] = 1;
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m + 1; j-- > 0;) {
      const Token& t = (*tokens)[i];
      bool ok = false;
      if (std::holds_alternative<Star>(t)) {
        ok = can[i + 1][j] || (j < m && s[j] != U'/' && can[i][j + 1]);
      } else if (j < m) {
        if (std::holds_alternative<AnyRune>(t)) {
          ok = s[j] != U'/';
        } else if (const auto* l = std::get_if<Literal>(&t)) {
          ok = s[j] == l->cp;
        } else {
          ok = in_class(std::get<Class>(t), s[j]);
        }
        ok = ok && can[i + 1][j + 1];
      }
      can[i][j] = ok ? 1 : 0;
    }
  }
  return can[0][0] != 0;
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
