#include "server/internal/memory/recordfmt/recordfmt.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "common/text/text.h"
#include "server/internal/store/db/sqlfn/fts.h"

namespace morvalix::memory::recordfmt {

namespace {

constexpr std::string_view kPointerOpen = " (more: search_memory id=";
constexpr std::string_view kEllipsisBlank = "… ";
// The excerpt leaves room for "… " in front and the pointer behind it.
constexpr std::size_t kExcerptRoom = 576;
constexpr std::size_t kExcerptRoomWithRemark = 575;
// A word before a period this short, or one of these, is an abbreviation.
constexpr std::size_t kShortWord = 3;
constexpr std::array<std::u32string_view, 9> kAbbreviations = {U"dept", U"excl", U"incl", U"prof", U"resp",
                                                               U"yakl", U"assoc", U"approx", U"örneğin"};

bool space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool letter_or_number(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  return u_isalpha(cp) != 0 || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

// The first n characters of s.
std::string first_chars(std::string_view s, std::size_t n) { return std::string(s.substr(0, text::rune_offset(s, n))); }

std::string_view strip_newline(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// The text's words joined by single blanks.
std::string collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    auto r = text::decode_rune(s, i);
    if (r.valid && space(r.cp)) {
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(s, i, static_cast<std::size_t>(r.len));
    }
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

// The line cut so that the pointer fits, pointer appended.
std::string cut_with_pointer(std::string_view line, std::string_view id) {
  const std::string pointer = Pointer(id);
  const std::size_t k = Chars(pointer);
  return first_chars(line, MaxChars > k ? MaxChars - k : 0) + pointer;
}

std::string remark_of(const store::MemoryCandidate& c, const std::string& day) {
  if (c.FileState == "changed") return "(file changed since " + day + "; verify)";
  if (c.FileState == "unverified") return "(file content unverified)";
  return "";
}

}  // namespace

std::string Pointer(std::string_view id) {
  std::string p(kEllipsisBlank);
  p.pop_back();  // "…" then the pointer's own leading blank
  p += kPointerOpen;
  p += id;
  p += ')';
  return p;
}

std::string Day(timefmt::Time t) { return timefmt::utc_micro(t).substr(0, 10); }

std::size_t Chars(std::string_view s) { return text::rune_count(s); }

std::string Source(const store::MemoryCandidate& c) {
  if (c.SourceKind == "external") return "external";
  if (c.Origin == "user") return "user";
  if (c.StatedBy && *c.StatedBy == "user") return "user";
  if (c.SourceKind == "terminal") return "terminal";
  if (c.Status == "auto") return "auto";
  if (c.StatedBy && !c.StatedBy->empty()) return *c.StatedBy;
  return "unknown";
}

bool sentenceBoundary(std::u32string_view chars, std::size_t i) {
  if (i == 0 || i >= chars.size() || !space(chars[i])) return false;
  const char32_t mark = chars[i - 1];
  if (mark == U'!' || mark == U'?') return true;
  if (mark != U'.') return false;
  std::size_t from = i - 1;
  while (from > 0 && !space(chars[from - 1])) --from;
  std::u32string word;
  for (std::size_t k = from; k < i - 1; ++k) word.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(chars[k]))));
  std::size_t lead = 0;
  while (lead < word.size() && !letter_or_number(word[lead])) ++lead;
  word.erase(0, lead);
  if (word.size() <= kShortWord || word.find(U'.') != std::u32string::npos) return false;
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), word) == kAbbreviations.end();
}

Range excerptRange(std::u32string_view text, const std::vector<std::string>& terms, std::size_t limit) {
  // Folding maps one character to one, so positions in the folded text are
  // positions in the text.
  const std::u32string folded = text::to_utf32(store::db::sqlfn::Fold(text::to_utf8(text)));
  std::size_t anchor = std::u32string::npos;
  for (const auto& t : terms) {
    const std::u32string term = text::to_utf32(store::db::sqlfn::Fold(t));
    if (term.empty()) continue;
    for (std::size_t at = folded.find(term); at != std::u32string::npos; at = folded.find(term, at + 1)) {
      if (at > 0 && letter_or_number(folded[at - 1])) continue;
      const std::size_t after = at + term.size();
      if (term.size() < 3 && after < folded.size() && letter_or_number(folded[after])) continue;
      anchor = std::min(anchor, at);
      break;
    }
  }
  if (anchor == std::u32string::npos) return {};
  std::size_t start = 0;
  for (std::size_t i = 1; i <= anchor && i < text.size(); ++i) {
    if (sentenceBoundary(text, i)) start = i + 1;
  }
  std::size_t end = text.size();
  for (std::size_t i = anchor + 1; i < text.size(); ++i) {
    if (sentenceBoundary(text, i)) {
      end = i;
      break;
    }
  }
  if (limit >= end - start + 2) return {start, end};
  return {};
}

std::string Line(const store::MemoryCandidate& c) {
  const std::string day = Day(c.UpdatedAt);
  const std::string prefix = "- [" + c.Kind + " · " + day + " · " + Source(c) + "] ";
  const std::string remark = remark_of(c, day);
  const std::string body = collapse(c.Text);
  std::string line = prefix + body;
  const std::size_t full = Chars(line);
  if (full > MaxChars) line = cut_with_pointer(line, c.ID);
  const bool excerptable = !c.Pinned && c.Kind != "rule" && c.Kind != "preference" && c.Conflicts.empty();
  if (excerptable && full > MaxChars) {
    const std::size_t count = Chars(prefix) + Chars(Pointer(c.ID));
    const std::size_t room = remark.empty() ? kExcerptRoom : kExcerptRoomWithRemark;
    const std::size_t taken = count + (remark.empty() ? 0 : Chars(remark));
    const std::size_t limit = room > taken ? room - taken : 0;
    const std::u32string chars = text::to_utf32(body);
    const Range r = excerptRange(chars, c.MatchedTerms, limit);
    if (r.start > 0) {
      line = prefix + std::string(kEllipsisBlank) + text::to_utf8(std::u32string_view(chars).substr(r.start, r.end - r.start)) +
             Pointer(c.ID);
    }
  }
  line += '\n';
  if (!remark.empty()) return Note(line, c.ID, remark);
  return line;
}

std::string Label(std::string_view line_in, std::string_view id, std::string_view label) {
  std::string line(strip_newline(line_in));
  if (auto at = line.find("- ["); at != std::string::npos) {
    line.insert(at + 3, std::string(label) + " · ");
  }
  const std::string tail_end = std::string(kPointerOpen) + std::string(id) + ")";
  const auto ellipsis = line.rfind(kEllipsisBlank);
  if (line.ends_with(tail_end) && ellipsis != std::string::npos) {
    const std::string tail = line.substr(ellipsis);
    const std::size_t t = Chars(tail);
    line = first_chars(std::string_view(line).substr(0, ellipsis), MaxChars > t ? MaxChars - t : 0) + tail;
  } else if (Chars(line) > MaxChars) {
    line = cut_with_pointer(line, id);
  }
  line += '\n';
  return line;
}

std::string Note(std::string_view line_in, std::string_view id, std::string_view remark) {
  std::string_view line = strip_newline(line_in);
  const std::string pointer = Pointer(id);
  const bool shortened = line.ends_with(pointer);
  const std::string_view base = shortened ? line.substr(0, line.size() - pointer.size()) : line;
  if (!shortened && Chars(base) + 1 + Chars(remark) <= MaxChars) {
    return std::string(base) + " " + std::string(remark) + "\n";
  }
  const std::string tail = std::string(kEllipsisBlank) + std::string(remark) + std::string(kPointerOpen) + std::string(id) + ")";
  const std::size_t t = Chars(tail);
  return first_chars(base, MaxChars > t ? MaxChars - t : 0) + tail + "\n";
}

}  // namespace morvalix::memory::recordfmt
