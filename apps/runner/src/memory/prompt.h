// The capture question: fixed instructions, the reply's shape, the existing
// records with the conflicts between them, the repository's own rules and
// the transcript. Rules and transcript are data: their closing markers are
// escaped so that nothing inside can end its section early. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/contract/memory.h"

namespace morvalix::runner::memory {

// What the agent is asked to keep and how; no final line feed.
std::string_view instructions();

std::string prompt(std::string_view transcript, const std::vector<contract::MemoryRecord>& existing,
                   const std::vector<std::string>& repo_rules);

}  // namespace morvalix::runner::memory
