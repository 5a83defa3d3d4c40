// Capture windows: a session's new messages grouped into turns (a prompt and
// the answers that follow it), each kept whole as a history entry and
// shortened to fit, then packed into windows of bounded size whose bounds
// are positions in the session's log. Pure functions, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/time/time.h"
#include "server/internal/store/terminal_types.h"
#include "server/internal/store/thread_types.h"
#include "server/internal/terminalmemory/readers.h"

namespace morvalix::terminalmemory {

// A turn's user text and each answer part are cut to these many characters.
inline constexpr std::size_t kUserChars = 4000;
inline constexpr std::size_t kPartChars = 1500;
// What a turn costs in a window beyond its own size.
inline constexpr std::size_t kTurnOverhead = 11;
// The size limit the terminal memory service cuts windows to.
inline constexpr std::size_t kWindowLimit = 10000;

// One batch of turns for the capture model.
struct Window {
  std::vector<store::RunText> turns;           // shortened
  std::vector<store::TerminalHistory> history;  // in full
  std::int64_t start = 0;
  std::int64_t end = 0;  // the next window's start; the caller's end for the last
};

// A prompt and what the agent said after it.
struct Turn {
  std::int64_t start = 0;
  std::int64_t end = 0;
  timefmt::Time at{};  // of the last message with a time; zero when none had one
  std::string user;
  std::vector<std::string> assistant;
};

// Every user message opens a turn, and so does the first message.
std::vector<Turn> turns(const std::vector<Message>& messages);
// The turn in full as a history row.
store::TerminalHistory historyOf(const Turn& t);
// Characters of the user text, plus 8, plus each part's characters plus 2.
std::size_t size(const Turn& t);
// The text redacted and cut to at most `limit` characters ("…" last when cut).
std::string clip(std::string_view text, std::size_t limit);
// Cuts the user text and the parts, then drops the oldest parts (never the
// last one) until the turn fits the limit.
void fit(Turn& t, std::size_t limit);
std::vector<Window> Windows(const std::vector<Message>& messages, std::int64_t end, std::size_t limit);

}  // namespace morvalix::terminalmemory
