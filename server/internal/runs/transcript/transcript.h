// Folding a run's stored message events back into plain texts: the chat
// transcript of a thread, the messages of one run, the captured user and
// assistant texts, and the handover text a moved or re-routed chat receives.
// Pure functions over carried runs; nothing is stored. Sizes are counted in
// Unicode code points.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/contract/brief.h"
#include "common/contract/payloads.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::runs::transcript {

inline constexpr std::size_t kHandoverLimit = 8000;
inline constexpr std::size_t kChatLimit = 24000;

struct Message {
  std::string Speaker;
  std::string Text;
  std::string String() const { return Speaker + ": " + Text; }
};

std::vector<contract::TranscriptMessage> Chat(const store::CarriedRun& run);
std::vector<Message> RunMessages(const store::CarriedRun& run);
// (user text, assistant text).
std::pair<std::string, std::string> Capture(const store::CarriedRun& run);

struct HandoverText {
  std::string text;
  contract::Handover handover;
};
// None when the runs hold no message at all.
std::optional<HandoverText> HandoverOf(const std::vector<store::CarriedRun>& runs,
                                       std::optional<contract::HandoverReason> reason);

// The handover folded from runs handed newest first, so that reading can stop
// at the first run whose messages no longer fit: older ones would change
// nothing but the providers, which the caller lists.
class Handover {
 public:
  // Takes the run older than every run taken so far; true once the text is
  // settled.
  bool Older(const store::CarriedRun& run);
  // None when the runs taken hold no message at all; `from` names the
  // providers of all the runs, taken or not, in the order they first ran.
  std::optional<HandoverText> Text(std::vector<std::string> from,
                                   std::optional<contract::HandoverReason> reason) const;

 private:
  std::vector<std::vector<Message>> newest_first_;
  std::size_t total_ = 0, count_ = 0;
  bool settled_ = false;
};

// The newest messages whose texts add up to at most limit code points; the
// newest one is kept whatever its length.
std::vector<contract::TranscriptMessage> Budget(std::vector<contract::TranscriptMessage> messages,
                                                std::size_t limit = kChatLimit);

// Internal: the text forms of the newest messages that fit in limit code
// points (joined by blank lines) and their count; a newest message that alone
// does not fit is cut to its last limit-1 code points after "…".
std::pair<std::string, std::size_t> transcript(const std::vector<Message>& messages, std::size_t limit);
std::size_t codepoints(std::string_view s);

}  // namespace morvalix::runs::transcript
