/*
 * Opens the database and binds every store of the aggregate to that one handle, which the
 * aggregate then owns.
 */
#include "server/internal/store/stores/stores.h"

#include "server/internal/store/memorystore/searchterms/searchterms.h"

namespace morvalix::store::stores {

// Members are made in the order the class declares them, not the order listed here. So answers_
// and procedures_, absent from this list, already exist when thread_ and plan_ take their
// addresses.
Stores::Stores(std::unique_ptr<db::DB> handle)
    : db_(std::move(handle)),
      // The operation history search reads query terms as memory search does.
      thread_(*db_, &answers_, memorystore::searchterms::ContentTerms),
      plan_(*db_, &procedures_),
      project_(*db_),
      event_(*db_),
      planThread_(*db_),
      staff_(*db_),
      plugin_(*db_),
      clip_(*db_),
      design_(*db_),
      suggestion_(*db_),
      memory_(*db_),
      memoryGraph_(*db_),
      memoryActivity_(*db_),
      memoryRecall_(*db_),
      capture_(*db_),
      teamNotes_(*db_, capture_),
      transcript_(*db_, capture_) {}

Result<std::unique_ptr<Stores>> OpenConfig(const Context& ctx, const db::Config& cfg,
                                           const std::vector<db::Hook>& hooks) {
  auto handle = db::DB::Open(ctx, cfg, hooks);
  if (!handle) return fail(handle.error());
  return std::make_unique<Stores>(std::move(*handle));
}

}  // namespace morvalix::store::stores
