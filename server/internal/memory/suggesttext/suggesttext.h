// The transcript of a memory capture task: turns written as labelled
// messages, the block that shows the last already-captured turn as context,
// and the cuts that keep the whole within the task's character budget. Every
// length counts characters (code points), and a cut text carries the single
// character "…". Pure functions; the one package value is the compiled fence
// pattern, read-only after start. Safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/store/thread_types.h"

namespace morvalix::memory::suggesttext {

inline constexpr std::string_view kEllipsis = "\u2026";
inline constexpr std::string_view kUserLabel = "User: ";
inline constexpr std::string_view kAssistantLabel = "Assistant: ";
inline constexpr std::string_view kSeparator = "\n\n";
inline constexpr std::string_view kEarlierHeader = "[Earlier turn: context only, already processed]\n";
inline constexpr std::string_view kNewTurns = "[New turns]\n";
// Cuts of the earlier turn: the head of its user text, the tail of its answer.
inline constexpr std::size_t kEarlierUserChars = 1000;
inline constexpr std::size_t kEarlierAssistantChars = 2000;

using Turn = store::RunText;

// Characters (code points) of s.
std::size_t chars(std::string_view s);

// "User: ..." and "Assistant: ..." for each turn's non-blank texts, in order.
std::vector<std::string> Messages(const std::vector<Turn>& turns);
// The first turn as context before "[New turns]"; empty without turns.
std::string Earlier(const std::vector<Turn>& turns);
// The oldest turns whose sizes fit the limit; a first turn that alone does
// not fit comes back alone, shortened.
std::vector<Turn> Fit(const std::vector<Turn>& turns, std::size_t limit);
// The turn cut to the limit: the user text's head, then the answer without
// its fenced blocks, then the answer's head and tail.
Turn Shorten(std::size_t limit, const Turn& turn);
// The newest messages that fit, oldest first and separated by blank lines;
// when not even the newest fits, "…" and its last limit-1 characters.
std::string Tail(const std::vector<std::string>& messages, std::size_t limit);
// The user texts that lie inside the transcript, which is the end of the
// turns' full text (a line cut at its start keeps its visible tail).
std::vector<std::string> UserLines(const std::vector<Turn>& turns, std::string_view transcript);

// A turn's messages joined by blank lines, plus the separator after it.
std::size_t size(const Turn& turn);

}  // namespace morvalix::memory::suggesttext
