// Procedure memories: at most one active procedure per project and purpose.
// The rules here run inside the caller's write transaction, before the
// caller's own statement, so the unique index on active procedures holds at
// every step. Stateless; called on the single writer.
#pragma once

#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/memory_types.h"
#include "server/internal/store/plan_types.h"
#include "server/internal/store/planstore/store.h"

namespace morvalix::store::procedurestore {

// Prepares a user's edit of record id. For a procedure, a new text without a
// status confirms it ("verified"), and a "verified" edit first retires every
// other active procedure of the same project and purpose, superseded by id.
// Other records are left alone.
Result<void> PreparePatch(const Context& ctx, db::Tx& tx, const std::string& id, MemoryPatch& patch);

// The commands of a task to keep on its plan note: "verify" (the QA checks)
// and "setup" (the plan's setup steps) when the task is done and its QA
// verdict is "pass", each a sorted list without duplicates; an empty map
// otherwise. Reads no database; QA evidence or a checkpoint that does not
// decode is an error.
Result<planstore::ProcedureCommands> Capture(const std::string& task_id, const Plan& plan);

// Turns the merged note's kept commands into the project's procedure records
// (one per purpose), on the caller's write and under the write source
// "auto". A note that is missing or not merged is db::ErrNoRows.
Result<void> Learn(const Context& ctx, db::Tx& tx, std::int64_t note_id);

// Learns one purpose's text for the project: nothing for a text with a
// secret or one the user deleted; the same text as the active record
// reinforces it (unless it is protected); another text replaces an
// automatic record or is proposed beside a protected one.
Result<void> learnSet(const Context& ctx, db::Tx& tx, const std::string& project_id, const std::string& thread_id,
                      const std::string& purpose, const std::string& text);
// Inserts the procedure, or updates the active (or, for "proposed", the
// proposed) one of its project and purpose.
Result<void> upsertSet(const Context& ctx, db::Tx& tx, const std::string& project_id, const std::string& thread_id,
                       const std::string& purpose, const std::string& text, const std::string& status);

// The plan store's note procedures over these functions.
class NoteProcedures final : public planstore::NoteProcedures {
 public:
  Result<planstore::ProcedureCommands> Capture(const std::string& task_id, const Plan& plan) override {
    return procedurestore::Capture(task_id, plan);
  }
  Result<void> Learn(const Context& ctx, db::Tx& tx, std::int64_t note_id) override {
    return procedurestore::Learn(ctx, tx, note_id);
  }
};

}  // namespace morvalix::store::procedurestore
