// Reading an agent's brief answer. The answer is untrusted: the first JSON
// object in it that has the reply's shape is taken, and every item is checked
// against the transcript that was sent (known message ids only, each once,
// and a user message behind the goal, decisions and out-of-scope items);
// failing items are dropped, a failing goal fails the whole brief. Pure
// functions.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/contract/brief.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::runner::brief {

// The reply object the question asks for. The items stay raw JSON until
// each is checked on its own. Other members are ignored.
struct Reply {
  json::Ordered goal;  // required, any value
  std::vector<json::Ordered> decisions;
  std::vector<json::Ordered> out_of_scope;
  std::vector<json::Ordered> open_questions;
};

// A list member that is null or not an array refuses the reply.
Result<Reply> read_reply(const json::Ordered& v);

// One item, checked: decoded as {text, sources}, sources narrowed to known
// ids in order without repeats, text trimmed. None when the text is empty, no
// source is left, or a user source is required and none is left.
std::optional<contract::BriefItem> valid(const json::Ordered& value,
                                         const std::vector<contract::TranscriptMessage>& transcript, bool need_user);

// The brief of the first reply object in answer; none when there is no
// reply object or its goal fails. At most kMaxBriefListItems per list.
std::optional<contract::Brief> brief(std::string_view answer,
                                     const std::vector<contract::TranscriptMessage>& transcript);

}  // namespace morvalix::runner::brief
