#include "server/internal/memory/suggesttext/suggesttext.h"

#include <re2/re2.h>

#include "common/text/text.h"

namespace morvalix::memory::suggesttext {

namespace {

// A fenced block: three backticks to the next three backticks, across lines.
const RE2& fence() {
  static const RE2 re("(?s)```.*?```");
  return re;
}

bool blank(std::string_view s) { return text::trim_space(s).empty(); }

// Byte offset of the n-th character of s (s.size() past the end).
std::size_t offset_of(std::string_view s, std::size_t n) { return text::rune_offset(s, n); }

std::string head(std::string_view s, std::size_t n) { return std::string(s.substr(0, offset_of(s, n))); }

std::string tail(std::string_view s, std::size_t n) {
  const std::size_t total = chars(s);
  if (n >= total) return std::string(s);
  return std::string(s.substr(offset_of(s, total - n)));
}

std::string joined(const std::vector<std::string>& parts) { return text::join(parts, kSeparator); }

}  // namespace

std::size_t chars(std::string_view s) { return text::rune_count(s); }

std::vector<std::string> Messages(const std::vector<Turn>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) {
    if (!blank(t.user)) out.push_back(std::string(kUserLabel) + t.user);
    if (!blank(t.assistant)) out.push_back(std::string(kAssistantLabel) + t.assistant);
  }
  return out;
}

std::string Earlier(const std::vector<Turn>& turns) {
  if (turns.empty()) return "";
  Turn t = turns.front();
  if (chars(t.user) > kEarlierUserChars) t.user = head(t.user, kEarlierUserChars - 1) + std::string(kEllipsis);
  if (chars(t.assistant) > kEarlierAssistantChars) {
    t.assistant = std::string(kEllipsis) + tail(t.assistant, kEarlierAssistantChars - 1);
  }
  std::string out(kEarlierHeader);
  for (const auto& m : Messages({t})) {
    out += m;
    out += kSeparator;
  }
  out += kNewTurns;
  return out;
}

std::size_t size(const Turn& turn) { return chars(joined(Messages({turn}))) + kSeparator.size(); }

std::vector<Turn> Fit(const std::vector<Turn>& turns, std::size_t limit) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    total += size(turns[i]);
    if (total <= limit) continue;
    if (i == 0) return {Shorten(limit, turns[0])};
    return std::vector<Turn>(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return turns;
}

Turn Shorten(std::size_t limit, const Turn& turn) {
  Turn out = turn;
  const std::size_t half = limit / 2;
  if (chars(out.user) > half) out.user = head(out.user, half > 0 ? half - 1 : 0) + std::string(kEllipsis);
  Turn probe = out;
  probe.assistant = "x";
  const std::size_t used = size(probe);
  const std::size_t budget = limit > used ? limit - used : 0;
  if (chars(out.assistant) > budget) {
    std::string cut = out.assistant;
    RE2::GlobalReplace(&cut, fence(), std::string(kEllipsis));
    out.assistant = std::string(text::trim_space(cut));
  }
  if (chars(out.assistant) > budget && budget > 2) {
    const std::size_t front = budget * 3 / 5;
    out.assistant = head(out.assistant, front) + std::string(kEllipsis) + tail(out.assistant, budget - front - 1);
  }
  return out;
}

std::string Tail(const std::vector<std::string>& messages, std::size_t limit) {
  std::size_t total = 0;
  std::size_t first = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;) {
    const std::size_t n = chars(messages[i]);
    if (total + n > limit) break;
    total += n + kSeparator.size();
    first = i;
  }
  if (first < messages.size()) {
    return joined(std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(first), messages.end()));
  }
  if (messages.empty()) return "";
  return std::string(kEllipsis) + tail(messages.back(), limit > 0 ? limit - 1 : 0);
}

std::vector<std::string> UserLines(const std::vector<Turn>& turns, std::string_view transcript) {
  const std::size_t full = chars(joined(Messages(turns)));
  std::string_view shown = transcript;
  if (shown.starts_with(kEllipsis)) shown.remove_prefix(kEllipsis.size());
  const std::size_t visible = chars(shown);
  const std::size_t start = full > visible ? full - visible : 0;
  std::vector<std::string> out;
  std::size_t offset = 0;
  for (const auto& t : turns) {
    if (!blank(t.user)) {
      const std::size_t label = chars(kUserLabel);
      const std::size_t len = chars(t.user);
      if (offset + label + len > start) {
        const std::size_t skip = start > offset + label ? start - offset - label : 0;
        out.push_back(tail(t.user, len - skip));
      }
      offset += label + len + kSeparator.size();
    }
    if (!blank(t.assistant)) offset += chars(kAssistantLabel) + chars(t.assistant) + kSeparator.size();
  }
  return out;
}

}  // namespace morvalix::memory::suggesttext
