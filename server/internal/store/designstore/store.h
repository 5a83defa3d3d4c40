// The design store: the rows of the design studio (designs, their directions
// and the conversation that produced their versions) and the agent threads
// the directions are drawn in. The design files themselves live on disk and
// belong to the design service.
//
// Stateless: every operation is SQL over the shared database handle. Create,
// Initialize, Prepare and Finish open their own write transaction and fail
// with db::ErrNestedWrite inside another; any thread of the blocking pool may
// call the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/design/model/model.h"
#include "server/internal/store/db/db.h"

namespace morvalix::store::designstore {

using design::model::DirectionRecord;
using design::model::MessageRecord;
using design::model::Record;

// What a direction's agent thread is called and how free it runs.
inline constexpr std::string_view kThreadTitle = "Design";
inline constexpr std::string_view kThreadAccess = "auto";
// staff_agent_id of a direction's thread: this prefix and the design's id.
inline constexpr std::string_view kThreadOwnerPrefix = "design:";

class Store {
 public:
  explicit Store(db::DB& db) : db_(db) {}

  // Designs of the project and those without one (every design for an empty
  // id), most recently updated first, ties by id.
  Result<std::vector<Record>> List(const Context& ctx, const std::string& project_id);
  // design::model::ErrNotFound when there is no such design.
  Result<Record> Get(const Context& ctx, const std::string& id);
  // The design and its directions, all or nothing.
  Result<void> Create(const Context& ctx, const Record& design, const std::vector<DirectionRecord>& directions);
  // The directions' agent threads in the oldest live drafts project, then the
  // design, its directions and the first message, all or nothing. Without a
  // drafts project: db::ErrNoRows.
  Result<void> Initialize(const Context& ctx, const Record& design, const std::vector<DirectionRecord>& directions,
                          const MessageRecord& first);
  // Name, project, selection and link mode; the platform never changes.
  Result<void> Save(const Context& ctx, const Record& design);
  // The design with its directions and messages; the agent threads stay.
  Result<void> Delete(const Context& ctx, const std::string& id);
  // Ordered by key.
  Result<std::vector<DirectionRecord>> Directions(const Context& ctx, const std::string& design_id);
  // The direction drawn in the thread; ErrNotFound when none is.
  Result<DirectionRecord> ByThread(const Context& ctx, const std::string& thread_id);
  // Rewrites the direction's mutable columns and touches its design. Two
  // statements: on its own it is not atomic.
  Result<void> Direction(const Context& ctx, const DirectionRecord& d);
  // Direction and the message in one write.
  Result<void> Prepare(const Context& ctx, const DirectionRecord& d, const MessageRecord& message);
  Result<void> Finish(const Context& ctx, const DirectionRecord& d, const std::optional<MessageRecord>& message);
  // One above the greatest message version of the design (1 for none).
  Result<std::int64_t> NextVersion(const Context& ctx, const std::string& design_id);
  // The greatest version of the direction's messages below the version it
  // shows; 0 and design::model::ErrInvalid when there is none.
  Result<std::int64_t> PreviousVersion(const Context& ctx, const DirectionRecord& d);
  // Running directions whose thread has no open run, by design, then key.
  Result<std::vector<DirectionRecord>> Stranded(const Context& ctx);
  Result<void> Message(const Context& ctx, const MessageRecord& message);
  // In creation order, then insertion order.
  Result<std::vector<MessageRecord>> Messages(const Context& ctx, const std::string& design_id);

 private:
  Result<void> create_threads(const Context& wctx, const Record& design,
                              const std::vector<DirectionRecord>& directions);
  Result<void> create(const Context& wctx, const Record& design, const std::vector<DirectionRecord>& directions);
  Result<void> update_direction(const Context& ctx, const DirectionRecord& d);
  Result<void> insert_message(const Context& ctx, const MessageRecord& m);

  db::DB& db_;
};

}  // namespace morvalix::store::designstore
