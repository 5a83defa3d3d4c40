// The prompt of the agent brief question: fixed instructions, the reply shape
// and the transcript as one compact JSON message per line. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/contract/brief.h"

namespace morvalix::runner::brief {

extern const std::string_view kInstructions;
inline constexpr std::string_view kReplyShape =
    R"({"goal":{"text":"...","sources":["<id>"]},"decisions":[{"text":"...","sources":["<id>"]}],"out_of_scope":[],"open_questions":[]})";

// The whole prompt. A closing transcript marker inside a message is written
// "<\/transcript" so the data cannot end its own section.
std::string prompt(const std::vector<contract::TranscriptMessage>& transcript);

}  // namespace morvalix::runner::brief
