/*
 * Loads the attachments named by a list of ids and returns them only if each one belongs to the
 * given thread and has a size its kind allows; a single failing record refuses the whole batch.
 */
#include <algorithm>

#include "server/internal/attachments/attachments.h"

namespace morvalix::attachments {

Result<std::vector<Attachment>> Load(const Context& ctx, Reader& reader, const std::string& thread_id,
                                     const std::vector<std::string>& ids) {
  if (ids.size() > kMaxLoad) return fail(ErrInvalid);
  std::vector<std::string> distinct = ids;
  std::ranges::sort(distinct);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (distinct.empty()) return std::vector<Attachment>{};
  auto records = reader.Attachments(ctx, distinct);
  if (!records) return fail(records.error());
  // Repeats are already gone, so ids a, a, b need two records; fewer means some id was not found.
  if (records->size() < distinct.size()) return fail(ErrInvalid);
  for (const auto& r : *records) {
    if (r.thread_id != thread_id) return fail(ErrInvalid);
    if (r.size <= 0 || r.size > limit(r.kind)) return fail(ErrTooLarge);
  }
  return std::move(*records);
}

}  // namespace morvalix::attachments
