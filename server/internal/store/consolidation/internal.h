// Shared by the claim and the apply halves of the consolidation store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/db/db.h"

namespace morvalix::store::consolidation::detail {

// The fingerprint of memory row `m`: what a consolidation last covered.
inline constexpr std::string_view kFingerprint =
    "memory_fingerprint(json_array(m.revision, m.text, m.quote, m.kind, m.status, m.subject, m.search_keys, "
    "m.origin, m.stated_by, m.pinned, m.source_kind))";

// Whether project $1 had no run, thread, plan or plan message activity
// after $2 (all four are compared through julianday).
inline constexpr std::string_view kIdle = R"(
SELECT NOT EXISTS (SELECT 1 FROM runs r JOIN threads t ON t.id = r.thread_id
                   WHERE t.project_id = $1 AND (r.ended_at IS NULL OR julianday(r.ended_at) > julianday($2)))
   AND NOT EXISTS (SELECT 1 FROM threads t WHERE t.project_id = $1 AND julianday(t.updated_at) > julianday($2))
   AND NOT EXISTS (SELECT 1 FROM agent_plans p JOIN threads t ON t.id = p.thread_id
                   WHERE t.project_id = $1 AND julianday(p.updated_at) > julianday($2))
   AND NOT EXISTS (SELECT 1 FROM plan_messages pm JOIN agent_plans p ON p.id = pm.plan_id
                   WHERE p.project_id = $1 AND julianday(pm.created_at) > julianday($2))
)";

inline constexpr std::string_view kGeneration =
    "SELECT coalesce((SELECT version FROM memory_consolidation_dirty WHERE project_id = $1), 0)";

// The ids of the project's candidates, at most 128, in candidate order (before
// the secret scan).
Result<std::vector<std::string>> CandidateIDs(const Context& ctx, db::Tx& tx, const std::string& project);

inline Result<bool> idle_since(const Context& ctx, db::Tx& tx, const std::string& project, const std::string& since) {
  bool idle = false;
  if (auto r = tx.QueryRow(ctx, kIdle, {project, since}).Scan(idle); !r) return fail(r.error());
  return idle;
}

inline Result<std::int64_t> generation(const Context& ctx, db::Tx& tx, const std::string& project) {
  std::int64_t g = 0;
  if (auto r = tx.QueryRow(ctx, kGeneration, {project}).Scan(g); !r) return fail(r.error());
  return g;
}

}  // namespace morvalix::store::consolidation::detail
