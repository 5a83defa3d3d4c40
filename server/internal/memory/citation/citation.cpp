#include "server/internal/memory/citation/citation.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "common/jsonread/parse.h"

namespace morvalix::memory::citation {

namespace {

// Fences may be indented by at most this many white-space characters.
constexpr std::size_t kMaxFenceIndent = 3;
constexpr std::size_t kMinFence = 3;

// An escaped bracket group (swallowed so it cannot cite), or a label with an
// optional link target.
const RE2& citation_pattern() {
  static const RE2 re(R"((?s)\\\[[^\]]*\]|\[(M[1-9][0-9]*)\](\([^)]*\))?)");
  return re;
}

[[maybe_unused]] const bool kCompiled = [] {
  citation_pattern();
  return true;
}();

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Whether position i starts its line after at most three white-space bytes.
bool starts_line(std::string_view s, std::size_t i) {
  std::size_t indent = 0;
  while (i > 0 && s[i - 1] != '\n') {
    if (!blank(s[i - 1])) return false;
    if (++indent > kMaxFenceIndent) return false;
    --i;
  }
  return true;
}

std::size_t run_length(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && s[j] == s[i]) ++j;
  return j - i;
}

// Whether only white space follows position i on its line.
bool rest_of_line_blank(std::string_view s, std::size_t i) {
  for (; i < s.size() && s[i] != '\n'; ++i) {
    if (!blank(s[i])) return false;
  }
  return true;
}

// The end of the code opened by the run of `len` bytes at `open`, or the end
// of the text when it is never closed.
std::size_t code_end(std::string_view s, std::size_t open, std::size_t len, bool fence) {
  const char c = s[open];
  std::size_t k = open + len;
  while (k < s.size()) {
    if (s[k] != c) {
      ++k;
      continue;
    }
    std::size_t m = run_length(s, k);
    bool closes = fence ? (m >= len && starts_line(s, k) && rest_of_line_blank(s, k + m)) : m == len;
    if (closes) return k + m;
    k += m;
  }
  return s.size();
}

// Inline code spans and fenced blocks replaced by blanks, byte for byte, so
// labels inside them are not read and positions stay where they were.
std::string mask_code(std::string_view s) {
  std::string out(s);
  if (s.find_first_of("`~") == std::string_view::npos) return out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c != '`' && c != '~') {
      ++i;
      continue;
    }
    const std::size_t len = run_length(s, i);
    const bool fence = len >= kMinFence && starts_line(s, i);
    if (c == '~' && !fence) {
      i += len;
      continue;
    }
    const std::size_t end = code_end(s, i, len, fence);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(end), ' ');
    i = end;
  }
  return out;
}

// The number after a label's first character; 0 when it is not a number.
std::int64_t label_number(std::string_view label) {
  if (label.empty()) return 0;
  std::string_view tail = label.substr(1);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), n);
  if (ec != std::errc() || p != tail.data() + tail.size()) return 0;
  return n;
}

}  // namespace

void write_json(json::Writer& w, const Ref& r) {
  w.begin_object();
  w.member("id", r.ID);
  w.member("revision", r.Revision);
  if (!r.Kind.empty()) w.member("kind", r.Kind);
  if (!r.Date.empty()) w.member("date", r.Date);
  if (!r.Source.empty()) w.member("source", r.Source);
  w.end_object();
}

void write_json(json::Writer& w, const Labels& labels) {
  w.begin_object();
  for (const auto& [label, ref] : labels) {
    w.key(label);
    write_json(w, ref);
  }
  w.end_object();
}

void from_json(const nlohmann::json& j, Ref& r) {
  r = Ref{};
  auto text = [&](const char* key, std::string& dest) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) dest = it->get<std::string>();
  };
  text("id", r.ID);
  if (auto it = j.find("revision"); it != j.end() && !it->is_null()) r.Revision = it->get<std::int64_t>();
  text("kind", r.Kind);
  text("date", r.Date);
  text("source", r.Source);
}

std::string Assign(Labels& labels, const Ref& ref) {
  std::int64_t highest = 0;
  for (auto& [label, existing] : labels) {
    if (existing.ID == ref.ID && existing.Revision == ref.Revision) {
      existing = ref;
      return label;
    }
    highest = std::max(highest, label_number(label));
  }
  std::string label = "M" + std::to_string(highest + 1);
  labels[label] = ref;
  return label;
}

std::vector<Ref> Parse(std::string_view text, const Labels& labels) {
  std::vector<Ref> out;
  if (labels.empty()) return out;
  const std::string masked = mask_code(text);
  const RE2& re = citation_pattern();
  re2::StringPiece input(masked);
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  while (pos <= masked.size() && re.Match(input, pos, masked.size(), RE2::UNANCHORED, groups, 3)) {
    const std::size_t end = static_cast<std::size_t>(groups[0].data() - masked.data()) + groups[0].size();
    pos = groups[0].empty() ? end + 1 : end;
    // An escaped group has no label; a link target makes the label a link text.
    if (groups[1].data() == nullptr || groups[2].data() != nullptr) continue;
    auto it = labels.find(std::string(groups[1].data(), groups[1].size()));
    if (it == labels.end() || it->second.ID.empty()) continue;
    if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
  }
  return out;
}

std::string ReportText(std::string_view text, std::string_view role) {
  std::string out(text);
  if (role.empty()) return out;
  constexpr std::string_view kOpen = "```json\n";
  constexpr std::string_view kClose = "```";
  const std::size_t open = text.rfind(kOpen);
  if (open == std::string_view::npos) return out;
  const std::size_t start = open + kOpen.size();
  const std::size_t close = text.find(kClose, start);
  if (close == std::string_view::npos) return out;
  auto report = jsonread::parse(text.substr(start, close - start), {.duplicates = jsonread::Duplicates::last_wins});
  if (!report || !report->is_object()) return out;
  std::string summary;
  if (auto it = report->find("summary"); it != report->end() && it->is_string()) summary = it->get<std::string>();
  out += '\n';
  out += summary;
  return out;
}

}  // namespace morvalix::memory::citation
