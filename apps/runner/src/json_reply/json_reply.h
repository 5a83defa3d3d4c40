// Finds the JSON object an agent meant as its answer inside free text. Agents
// wrap the object in prose or a code fence, show example objects first, or
// repeat it; the first object (by the position of its opening brace) that the
// caller's reader accepts wins, and nothing after it is looked at. Stateless;
// safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::runner::json_reply {

// Deeper candidates are refused; the answer is untrusted input.
inline constexpr int kMaxDepth = 128;

// The one JSON value that starts at text[0] (strict grammar, duplicate keys
// refused, at most kMaxDepth levels); what follows it is ignored. None when
// no complete value starts there.
std::optional<json::Ordered> value_at(std::string_view text);

// The first candidate, trying every "{" of answer from the start, that read
// (const json::Ordered& -> Result<T>) accepts. A refused candidate is skipped
// just past its opening brace, so objects nested in it are tried in turn.
template <class Read, class T = typename std::invoke_result_t<Read, const json::Ordered&>::value_type>
std::optional<T> extract(std::string_view answer, Read&& read) {
  for (std::size_t at = answer.find('{'); at != std::string_view::npos; at = answer.find('{', at + 1)) {
    auto value = value_at(answer.substr(at));
    if (!value) continue;
    auto record = read(*value);
    if (record) return std::move(*record);
  }
  return std::nullopt;
}

}  // namespace morvalix::runner::json_reply
