#include "apps/runner/src/memory/parse.h"

namespace morvalix::runner::memory {

Result<Reply> read_reply(const json::Ordered& v) {
  if (!v.is_object()) return fail("not an object");
  auto it = v.find("items");
  if (it == v.end() || !it->is_array()) return fail("items missing");
  return Reply{std::vector<json::Ordered>(it->begin(), it->end())};
}

std::vector<contract::MemoryItem> items(const std::vector<json::Ordered>& proposed,
                                        const std::vector<contract::MemoryRecord>& existing) {
  return contract::accept_memory_items(proposed, existing);
}

}  // namespace morvalix::runner::memory
