// The chat activity store: the origins the thread activity feed shows beside
// a chat thread (rows of chat_activity), the origins that team plans and UI
// test runs have by nature before anyone records them, and the clearing of
// both. One query or one write transaction per operation; no state in memory,
// so any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/activity/model/model.h"
#include "server/internal/store/db/db.h"

namespace morvalix::store::chatstore {

using activity::model::Key;
// The activity record; named apart from the Record operation.
using Origin = activity::model::Record;

// An origin whose thread is in another project than claimed, or without kind
// or ref.
inline constexpr Sentinel ErrOriginInvalid{"activity_origin_invalid"};

class Store {
 public:
  explicit Store(db::DB& db) : db_(db) {}

  // Plans and thread-started UI test runs of the project that have no row for
  // their kind and ref yet, by created time, then ref.
  Result<std::vector<Origin>> Native(const Context& ctx, const std::string& project_id);
  // Every row of the key, cleared or not, with its thread's project.
  Result<std::vector<Origin>> Origins(const Context& ctx, const Key& key);
  // The origin of one plan; db::ErrNoRows when the plan does not exist.
  Result<Origin> PlanOrigin(const Context& ctx, const std::string& plan_id);
  // The highest event cursor, 0 for an empty log.
  Result<std::int64_t> Cursor(const Context& ctx);
  // Inserts the origin unless its (thread, kind, ref) row exists; a missing
  // thread is db::ErrNoRows. Joins the caller's write when ctx carries one.
  Result<void> Record(const Context& ctx, const Origin& rec);
  // The project of a thread; ErrThreadNotFound when it does not exist.
  Result<std::string> Project(const Context& ctx, const std::string& thread_id);
  // The uncleared rows of the project, by created_at, kind, ref.
  Result<std::vector<Origin>> List(const Context& ctx, const std::string& project_id);
  // Marks the records of `thread_id` cleared (creating their rows when
  // missing); records of other threads are skipped. All or nothing.
  Result<void> Clear(const Context& ctx, const std::string& thread_id,
                     const std::vector<Origin>& records);

 private:
  Result<void> record_in(const Context& ctx, const Origin& rec);

  db::DB& db_;
};

}  // namespace morvalix::store::chatstore
