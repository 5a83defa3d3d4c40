// The consolidation question: a fixed instruction text and the server's
// memory evidence between markers, and the all-or-nothing acceptance of the
// agent's list of operations (shape only; the server checks the rest and
// applies them). Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace morvalix::runner::memory::consolidate {

inline constexpr std::string_view kOpenMarker = "<memory_evidence>";
inline constexpr std::string_view kCloseMarker = "</memory_evidence>";

std::string_view instructions();

// The question for the command's consolidation value (JSON text): the
// instructions, a line feed, and the value as compact JSON with object
// members in byte order between the markers. A value that does not read is
// passed as it came.
std::string prompt(std::string_view consolidation);

// The operations of the first reply object in the answer, as the agent
// wrote them (members in byte order); none when no reply is found or any
// operation breaks the shape rules. An empty list is a valid reply.
std::optional<std::vector<json::Ordered>> parse(std::string_view answer);

}  // namespace morvalix::runner::memory::consolidate
