/*
 * Turns proposed keys and a subject into the text that is stored, or into empty strings when they
 * are refused. Clean handles the two independently: the subject goes through Subject, and the keys
 * are trimmed, checked and compared in normalised form. Both paths share storable as their gate,
 * which runs before the text is taken apart.
 */
#include "server/internal/memory/keys/keys.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_set>

#include "common/text/text.h"
#include "server/internal/memory/safety/safety.h"

namespace morvalix::memory::keys {

namespace {

// Texts that may be stored as a key or subject: valid UTF-8, short, on one
// line and free of secrets.
bool storable(std::string_view s, std::size_t max_chars) {
  if (!text::valid_utf8(s)) return false;
  if (text::rune_count(s) > max_chars) return false;
  // The explicit length 3 keeps the NUL in the set; built from a plain C string, the view would
  // end before it.
  if (s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  return safety::Scan(s).has_value();
}

// White space runs collapsed to one blank, trimmed, lower-cased.
std::string tidy(std::string_view part) {
  std::string out;
  bool pending_blank = false;
  for (std::size_t i = 0; i < part.size();) {
    auto r = text::decode_rune(part, i);
    i += static_cast<std::size_t>(r.len);
    if (u_isUWhiteSpace(static_cast<UChar32>(r.cp))) {
      // A blank is only remembered here and written before the next visible character, so leading
      // and trailing white space leave nothing behind: "  release   notes " becomes "release
      // notes".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    text::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.cp))));
  }
  return out;
}

}  // namespace

std::string Subject(std::string_view subject) {
  if (!storable(subject, kMaxSubjectChars)) return {};
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = subject.find('/', start);
    std::string part = tidy(subject.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // One empty part refuses the whole subject. For "a/" the last start equals the size, which
    // substr allows, and the empty part ends here.
    if (part.empty()) return {};
    parts.push_back(std::move(part));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::sort(parts.begin(), parts.end());
  // Unique drops neighbours only, so it needs the sort above; parts are already lower-cased, so
  // "Zeta / alpha / zeta" gives "alpha / zeta".
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  return text::join(parts, " / ");
}

Cleaned Clean(const std::vector<std::string>& keys, std::string_view subject) {
  // The subject is set first, so the early returns below refuse the keys and still hand back a
  // usable subject.
  Cleaned out{.Keys = {}, .Subject = Subject(subject)};
  if (keys.size() < kMinKeys || keys.size() > kMaxKeys) return out;
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& key : keys) {
    std::string_view trimmed = text::trim_space(key);
    if (trimmed.empty() || !storable(trimmed, kMaxKeyChars)) return out;
    // The set holds normalised forms while kept holds the trimmed original, so the first spelling
    // of a repeated key is the one stored.
    if (!seen.insert(safety::Normalize(trimmed)).second) continue;
    kept.emplace_back(trimmed);
  }
  // Counted again because repeats are gone: six keys with "one", "ONE" and "One" among them leave
  // four, which is too few.
  if (kept.size() < kMinKeys) return out;
  out.Keys = text::join(kept, "\n");
  return out;
}

}  // namespace morvalix::memory::keys
