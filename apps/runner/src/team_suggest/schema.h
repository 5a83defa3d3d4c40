// The team suggestion schema (version 1) as the runner embeds it for its side
// of the "team.suggest" task: the same contract file the server checks
// answers against (common/contract/team_suggestion_v1.schema.json).
#pragma once

#include <string_view>

namespace morvalix::runner::team_suggest {

std::string_view Schema();

}  // namespace morvalix::runner::team_suggest
