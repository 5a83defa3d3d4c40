#include <string>

#include "common/jsonread/parse.h"
#include "server/internal/store/planstore/store.h"

namespace morvalix::store::planstore {
namespace {

// The worker list of a team snapshot as JSON array text; "[]" when the
// snapshot has none.
std::string snapshot_workers(const std::string& snapshot) {
  auto members = jsonread::object_members(snapshot);
  if (!members) return "[]";
  std::string out = "[]";
  for (const auto& m : *members) {
    if (m.key == "workers" && m.value != "null") out = std::string(m.value);
  }
  return out;
}

}  // namespace

Result<void> Store::SavePlanLead(const Context& ctx, const store::Plan& plan, const PlanRevision& revision) {
  return db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    if (auto r = savePlan(wctx, tx, plan, revision); !r) return r;
    // The thread comes from the stored plan: the row update never changes
    // it, and a record with a stale or empty thread must not spare the old
    // lead's sessions.
    auto r = tx.Exec(wctx,
                     "DELETE FROM agent_sessions WHERE thread_id = (SELECT thread_id FROM agent_plans WHERE id = $1) "
                     "AND worker_id IN (SELECT w.value ->> '$.id' FROM json_each($2) w "
                     "WHERE w.type = 'object' AND w.value ->> '$.role' = 'lead')",
                     {plan.id, snapshot_workers(plan.team_snapshot)});
    if (!r) return fail(r.error());
    return {};
  });
}

Result<std::string> Store::AgentSession(const Context& ctx, const AgentSessionKey& key) {
  std::string session;
  auto r = db_.QueryRow(ctx,
                        "SELECT provider_session_id FROM agent_sessions "
                        "WHERE thread_id = $1 AND worker_id = $2 AND provider = $3 AND task_id = $4",
                        {key.thread_id, key.worker_id, key.provider, key.task_id})
               .Scan(session);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return std::string();
    return fail(r.error());
  }
  return session;
}

Result<void> Store::SaveAgentSession(const Context& ctx, const AgentSessionKey& key, const std::string& session_id) {
  auto r = db_.Exec(ctx,
                    "INSERT INTO agent_sessions(thread_id, worker_id, provider, provider_session_id, task_id) "
                    "VALUES($1, $2, $3, $4, $5) ON CONFLICT(thread_id, worker_id, task_id) DO UPDATE SET "
                    "provider = excluded.provider, provider_session_id = excluded.provider_session_id",
                    {key.thread_id, key.worker_id, key.provider, session_id, key.task_id});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace morvalix::store::planstore
