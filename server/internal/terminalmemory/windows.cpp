/*
 * Cuts a list of messages into bounded batches in one forward pass. Windows has turns group the
 * messages, copies each turn in full with historyOf, lets fit shorten the turn in place, and adds
 * both forms to the current window at the same index. A window closes when the next turn would
 * take it over the limit.
 */
#include "server/internal/terminalmemory/windows.h"

#include "common/text/text.h"
#include "server/internal/memory/safety/safety.h"

namespace morvalix::terminalmemory {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kPartSeparator = "\n\n";

}  // namespace

std::vector<Turn> turns(const std::vector<Message>& messages) {
  std::vector<Turn> out;
  for (const auto& m : messages) {
    if (m.user || out.empty()) {
      out.emplace_back();
      out.back().start = m.start;
    }
    Turn& t = out.back();
    t.end = m.end;
    if (m.at != timefmt::Time{}) t.at = m.at;
    if (m.user) {
      t.user = m.text;
    } else {
      t.assistant.push_back(m.text);
    }
  }
  return out;
}

store::TerminalHistory historyOf(const Turn& t) {
  store::TerminalHistory h;
  h.start = t.start;
  h.end = t.end;
  h.user = t.user;
  h.assistant = text::join(t.assistant, kPartSeparator);
  if (t.at != timefmt::Time{}) h.at = t.at;
  return h;
}

std::size_t size(const Turn& t) {
  std::size_t n = text::rune_count(t.user) + 8;
  for (const auto& p : t.assistant) n += text::rune_count(p) + 2;
  return n;
}

std::string clip(std::string_view text, std::size_t limit) {
  // Redacting first means Redact sees the whole text before any cut, and the limit counts the
  // redacted text.
  std::string s = memory::safety::Redact(text);
  if (text::rune_count(s) <= limit) return s;
  // One character is held back for the ellipsis: a limit of 2 keeps one character and adds "…".
  const std::size_t keep = limit == 0 ? 0 : text::rune_offset(s, limit - 1);
  s.resize(keep);
  if (limit > 0) s += kEllipsis;
  return s;
}

void fit(Turn& t, std::size_t limit) {
  t.user = clip(t.user, kUserChars);
  for (auto& p : t.assistant) p = clip(p, kPartChars);
  while (t.assistant.size() > 1 && size(t) + kTurnOverhead > limit) t.assistant.erase(t.assistant.begin());
}

std::vector<Window> Windows(const std::vector<Message>& messages, std::int64_t end, std::size_t limit) {
  std::vector<Window> out;
  Window current;
  std::size_t total = 0;
  for (auto& t : turns(messages)) {
    // Must come before fit, which shortens the turn in place.
    auto history = historyOf(t);
    fit(t, limit);
    const std::size_t n = size(t);
    // The first turn of a window is accepted even when it is over the limit, so no empty window is
    // emitted.
    if (!current.turns.empty() && total + n + kTurnOverhead > limit) {
      current.end = t.start;
      out.push_back(std::move(current));
      current = Window{};
      total = 0;
    }
    if (current.turns.empty()) current.start = t.start;
    current.history.push_back(std::move(history));
    store::RunText rt;
    rt.user = t.user;
    rt.assistant = text::join(t.assistant, kPartSeparator);
    rt.created_at = t.at;
    current.turns.push_back(std::move(rt));
    total += n + kTurnOverhead;
  }
  if (!current.turns.empty()) {
    current.end = end;
    out.push_back(std::move(current));
  }
  return out;
}

}  // namespace morvalix::terminalmemory
