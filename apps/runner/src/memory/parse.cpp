/*
 * Takes the items array of a capture answer as raw JSON and passes it through the contract's
 * acceptance, logging how many related ids were removed.
 */
#include "apps/runner/src/memory/parse.h"

#include <fmt/format.h>

#include "apps/runner/src/runlog/runlog.h"

namespace morvalix::runner::memory {

Result<Reply> read_reply(const json::Ordered& v) {
  if (!v.is_object()) return fail("not an object");
  auto it = v.find("items");
  // An empty array passes: it means that nothing was worth keeping.
  if (it == v.end() || !it->is_array()) return fail("items missing");
  return Reply{std::vector<json::Ordered>(it->begin(), it->end())};
}

std::vector<contract::MemoryItem> items(const std::vector<json::Ordered>& proposed,
                                        const std::vector<contract::MemoryRecord>& existing) {
  // The log line carries counts only, without ids or texts.
  return contract::accept_memory_items(proposed, existing, [](std::size_t removed, std::size_t kept) {
    runlog::line(fmt::format("memory related ids filtered: removed={}, kept={}", removed, kept));
  });
}

}  // namespace morvalix::runner::memory
