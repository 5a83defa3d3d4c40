// Links stored attachments to a plan (plan_attachments), for plan creation
// and for plan messages. A linked attachment can no longer be deleted, which
// is what keeps a plan's files readable for the plan's whole life.
//
// Stateless; runs only inside a write transaction that its caller opened.
#pragma once

#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"

namespace morvalix::store::planfiles {

// Links each attachment to the plan, in list order, on `tx`: the transaction
// handed to a DB::Write (or ChangeRecords) function, with `ctx` its scoped
// context. A pair already linked is kept as it is. An attachment (or plan)
// that does not exist gives attachments::ErrInvalid; any other failure stops
// at that attachment and is returned unchanged. On an error the caller rolls
// its transaction back, so no partial link survives.
Result<void> Bind(const Context& ctx, db::Tx& tx, const std::string& plan_id,
                  const std::vector<std::string>& attachment_ids);

}  // namespace morvalix::store::planfiles
