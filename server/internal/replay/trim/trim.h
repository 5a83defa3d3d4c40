// Trimming of oversized texts in envelopes handed to clients: prompts
// ("run.accepted" text, cut from the head) and tool output (the "tool."
// types' output and output_delta, cut from the tail) keep at most
// kMaxTextBytes bytes and never split a UTF-8 sequence. The whole text stays
// in the store and is served by the run prompt and tool output routes.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/contract/envelope.h"

namespace morvalix::replay::trim {

inline constexpr std::size_t kMaxTextBytes = 16384;

contract::Envelope Envelope(const contract::Envelope& e);
// The trimmed copy; nothing when the envelope stays as it is.
std::optional<contract::Envelope> Trimmed(const contract::Envelope& e);
std::vector<contract::Envelope> Backlog(const std::vector<contract::Envelope>& list);
std::optional<std::vector<contract::Envelope>> Backlog(const std::optional<std::vector<contract::Envelope>>& list);

}  // namespace morvalix::replay::trim
