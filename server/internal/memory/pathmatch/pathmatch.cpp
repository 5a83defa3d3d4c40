/*
 * Finds file paths and globs in free text and decides whether two of them can meet. Extract cuts
 * the text into tokens, strips punctuation and keeps what valid_path accepts. Intersects compares
 * literal folders when both sides are globs; otherwise it splits both at "/" and match_segments
 * walks the elements, handing single ones to MatchElement. That function compiles its pattern into
 * tokens and compares code points, so a "?" stands for one character however many bytes it takes.
 */
#include "server/internal/memory/pathmatch/pathmatch.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "common/text/text.h"

namespace morvalix::memory::pathmatch {

namespace {

// A run of characters that can belong to a path: everything but white space,
// quotes, angle brackets, parentheses, commas and semicolons.
const RE2& token_pattern() {
  static const RE2 re(R"(([^\s`"'<>(),;]+))");
  return re;
}

const RE2& file_name_pattern() {
  // The extension must start with a letter, which keeps version numbers out: in "1.2.3" the last
  // dot is followed by a digit.
  static const RE2 re(R"(^[\p{L}\p{N}_*?][\p{L}\p{N}_.*?\[\]-]*\.[a-zA-Z][a-zA-Z0-9]*$)");
  return re;
}

const RE2& source_extension_pattern() {
  static const RE2 re(R"((?i)\.(go|rs|ts|tsx|js|jsx|md|json|sql|toml|ya?ml|css|scss|html|sh|py|txt|lock|swift|java|kt)$)");
  return re;
}

const RE2& path_part_pattern() {
  static const RE2 re(R"(^[\p{L}\p{N}_.*?\[\]-]+$)");
  return re;
}

constexpr std::string_view kGlobChars = "*?[";

bool has_glob(std::string_view s) { return s.find_first_of(kGlobChars) != std::string_view::npos; }

// Empty fields are kept, so "src/" gives "src" and "". valid_path relies on this to refuse a
// trailing slash.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool valid_path(std::string_view token) {
  if (token.find("//") != std::string_view::npos || token.find('@') != std::string_view::npos) return false;
  // A token without "/" could be an ordinary word, so it needs more proof: the shape of a file
  // name plus either "*" or "?" or a listed extension. "app.ts" passes and "notes.docx" does not.
  if (token.find('/') == std::string_view::npos) {
    if (!RE2::PartialMatch(token, file_name_pattern())) return false;
    return token.find_first_of("*?") != std::string_view::npos ||
           RE2::PartialMatch(token, source_extension_pattern());
  }
  if (token.starts_with('/')) token.remove_prefix(1);
  auto parts = split(token, '/');
  // The leading slash is already off, so "/app.ts" has one part and is refused while "/etc/passwd"
  // has two and stays.
  if (parts.size() < 2) return false;
  return std::ranges::all_of(parts, [](std::string_view p) { return RE2::PartialMatch(p, path_part_pattern()); });
}

// The folder part of a glob: up to and including the last "/" before its
// first glob character.
std::string_view literal_dir(std::string_view glob) {
  std::size_t first = glob.find_first_of(kGlobChars);
  if (first == std::string_view::npos) first = glob.size();
  std::size_t slash = glob.rfind('/', first);
  if (slash == std::string_view::npos) return {};
  return glob.substr(0, slash + 1);
}

// The last element of a slash-separated path ("." for an empty path, "/"
// for slashes only).
std::string_view base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view trim_dot_slash(std::string_view s) {
  if (s.starts_with("./")) s.remove_prefix(2);
  return s;
}

// One compiled element of an element pattern.
struct Tok {
  enum Kind { Lit, Any, Star, Class } kind = Lit;
  char32_t cp = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

std::u32string runes(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto r = text::decode_rune(s, i);
    out.push_back(r.cp);
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

// Nothing for a malformed pattern: an unclosed or empty class, an unescaped
// "-" or "]" where a class character is due, a trailing backslash.
std::optional<std::vector<Tok>> compile(const std::u32string& p) {
  std::vector<Tok> toks;
  std::size_t i = 0;
  // Reads one class character and moves i past it. A backslash makes the next character literal,
  // which is how "-" and "]" get into a class.
  auto class_char = [&](char32_t& out) {
    if (i >= p.size() || p[i] == U'-' || p[i] == U']') return false;
    if (p[i] == U'\\') {
      ++i;
      if (i >= p.size()) return false;
    }
    out = p[i++];
    return true;
  };
  while (i < p.size()) {
    char32_t c = p[i];
    if (c == U'*') {
      ++i;
      // Neighbouring stars match the same runs as one, so they are merged.
      if (toks.empty() || toks.back().kind != Tok::Star) toks.push_back({.kind = Tok::Star});
    } else if (c == U'?') {
      ++i;
      toks.push_back({.kind = Tok::Any});
    } else if (c == U'\\') {
      ++i;
      if (i >= p.size()) return std::nullopt;
      toks.push_back({.kind = Tok::Lit, .cp = p[i++]});
    } else if (c == U'[') {
      ++i;
      Tok t{.kind = Tok::Class};
      if (i < p.size() && p[i] == U'^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        if (i >= p.size()) return std::nullopt;
        // A "]" closes the class only after at least one range. In "[]]" the first one reaches
        // class_char instead, which rejects the pattern.
        if (p[i] == U']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo = 0;
        if (!class_char(lo)) return std::nullopt;
        // A single character is stored as a range from itself to itself. A reversed range such as
        // "z-a" is accepted here and contains no character.
        char32_t hi = lo;
        if (i < p.size() && p[i] == U'-') {
          ++i;
          if (!class_char(hi)) return std::nullopt;
        }
        t.ranges.emplace_back(lo, hi);
      }
      toks.push_back(std::move(t));
    } else {
      ++i;
      toks.push_back({.kind = Tok::Lit, .cp = c});
    }
  }
  return toks;
}

bool matches_one(const Tok& t, char32_t c) {
  switch (t.kind) {
    case Tok::Lit:
      return t.cp == c;
    case Tok::Any:
      return c != U'/';
    case Tok::Class: {
      bool in = std::ranges::any_of(t.ranges, [c](auto r) { return r.first <= c && c <= r.second; });
      return in != t.negated;
    }
    case Tok::Star:
      break;
  }
  return false;
}

// Whole-name match; a star backtracks to the latest star only, which is
// enough because a star matches any run.
bool match_tokens(const std::vector<Tok>& toks, const std::u32string& name) {
  std::size_t ti = 0, ni = 0;
  std::optional<std::size_t> star_t;
  std::size_t star_n = 0;
  while (ni < name.size()) {
    if (ti < toks.size() && toks[ti].kind == Tok::Star) {
      // The star first takes nothing; star_n marks where its run ends, so a later mismatch can
      // lengthen the run by one.
      star_t = ti++;
      star_n = ni;
      continue;
    }
    if (ti < toks.size() && matches_one(toks[ti], name[ni])) {
      ++ti;
      ++ni;
      continue;
    }
    // Let the last star take one more character, never a "/".
    if (star_t && name[star_n] != U'/') {
      // For "a*c" on "abbbc" the star starts empty at index 1, grows past the three b's one at a
      // time, and the "c" then matches at index 4.
      ti = *star_t + 1;
      ni = ++star_n;
      continue;
    }
    return false;
  }
  while (ti < toks.size() && toks[ti].kind == Tok::Star) ++ti;
  return ti == toks.size();
}

bool match_segments(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // memo[i][j]: 0 unknown, 1 no, 2 yes.
  std::vector<char> memo((a.size() + 1) * (b.size() + 1), 0);
  auto go = [&](auto& self, std::size_t i, std::size_t j) -> bool {
    // The reference stays valid through the recursion because memo is sized once and does not
    // grow. Storing results per (i, j) keeps several "**" elements from trying the same pair
    // again.
    char& m = memo[i * (b.size() + 1) + j];
    if (m) return m == 2;
    bool ok = false;
    if (i == a.size()) {
      ok = j == b.size();
    } else if (a[i] == "**") {
      ok = self(self, i + 1, j) || (j < b.size() && self(self, i, j + 1));
    } else {
      ok = j < b.size() && MatchElement(a[i], b[j]) && self(self, i + 1, j + 1);
    }
    m = ok ? 2 : 1;
    return ok;
  };
  return go(go, 0, 0);
}

}  // namespace

bool MatchElement(std::string_view pattern, std::string_view name) {
  auto toks = compile(runes(pattern));
  return toks && match_tokens(*toks, runes(name));
}

std::vector<std::string> Extract(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string token;
  while (RE2::FindAndConsume(&input, token_pattern(), &token)) {
    std::string_view t = token;
    // The cut at the first colon removes a line number and also reduces a web address to its
    // scheme, which valid_path then refuses.
    if (std::size_t colon = t.find(':'); colon != std::string_view::npos) t = t.substr(0, colon);
    if (t.ends_with('!')) t.remove_suffix(1);
    if (t.ends_with('.')) t.remove_suffix(1);
    std::string path(t);
    // "dir/..." lost one dot above; what is left names everything below dir.
    if (path.ends_with("/..")) path = path.substr(0, path.size() - 2) + "**";
    if (valid_path(path) && std::ranges::find(out, path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

bool Intersects(std::string_view a, std::string_view b) {
  a = trim_dot_slash(a);
  b = trim_dot_slash(b);
  bool ga = has_glob(a), gb = has_glob(b);
  if (ga && gb) {
    auto da = literal_dir(a), db = literal_dir(b);
    return da.starts_with(db) || db.starts_with(da);
  }
  // From here at most one side is a glob, and it must be a, because match_segments reads patterns
  // from its first argument.
  if (gb) std::swap(a, b);
  // Runs after the swap, so the bare-name rule also applies to a glob that was given second.
  if (a.find('/') == std::string_view::npos) b = base(b);
  return match_segments(split(a, '/'), split(b, '/'));
}

}  // namespace morvalix::memory::pathmatch
