// The items of a capture answer, kept by the task's rules (the contract's
// acceptance): shape, quote and speaker, targets among the existing records,
// related ids cleaned, at most 5. Pure functions.
#pragma once

#include <vector>

#include "common/contract/memory.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::runner::memory {

// The capture reply object: its items stay raw until each is checked.
struct Reply {
  std::vector<json::Ordered> items;
};
Result<Reply> read_reply(const json::Ordered& v);

std::vector<contract::MemoryItem> items(const std::vector<json::Ordered>& proposed,
                                        const std::vector<contract::MemoryRecord>& existing);

}  // namespace morvalix::runner::memory
