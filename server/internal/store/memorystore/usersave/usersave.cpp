#include "server/internal/store/memorystore/usersave/usersave.h"

#include "common/time/time.h"
#include "server/internal/store/memorystore/searchterms/searchterms.h"

namespace morvalix::store::memorystore::usersave {

namespace {

// Whether the quote occurs in anything the user wrote in the thread: the
// chat messages of runs without a role, the user messages any run carried,
// the requests of the thread's plans and the user's own plan messages
// (those not routed on from another message).
constexpr std::string_view kEvidence = R"(
WITH texts AS (
  SELECT e.envelope ->> '$.payload.text' AS t
  FROM events e JOIN runs r ON r.id = e.run_id
  WHERE r.thread_id = $1 AND r.actor_role IS NULL AND e.type = 'run.accepted'
  UNION ALL
  SELECT m.value
  FROM events e JOIN runs r ON r.id = e.run_id, json_each(e.envelope, '$.payload.user_messages') m
  WHERE r.thread_id = $1 AND e.type = 'run.accepted' AND json_type(e.envelope, '$.payload.user_messages') = 'array'
  UNION ALL
  SELECT p.request FROM agent_plans p WHERE p.thread_id = $1
  UNION ALL
  SELECT pm.text FROM plan_messages pm JOIN agent_plans p ON p.id = pm.plan_id
  WHERE p.thread_id = $1 AND (pm.route IS NULL OR json_extract(pm.route, '$.source_message_id') IS NULL))
SELECT EXISTS (SELECT 1 FROM texts WHERE typeof(t) = 'text' AND memory_normalize($2) <> ''
               AND instr(memory_normalize(t), memory_normalize($2)) > 0)
)";

constexpr std::string_view kRecentSaves = "SELECT count(*) FROM memory_tool_writes WHERE thread_id = $1 AND at >= $2";

}  // namespace

Result<void> Validate(const Context& ctx, db::Tx& tx, const std::string& thread_id, const UserMemory& m) {
  bool found = false;
  if (auto r = tx.QueryRow(ctx, kEvidence, {thread_id, m.Quote}).Scan(found); !r) return fail(r.error());
  if (!found) return fail(ErrQuoteNotFromUser);
  std::int64_t saves = 0;
  if (auto r = tx.QueryRow(ctx, kRecentSaves, {thread_id, timefmt::now() - kRateWindow}).Scan(saves); !r) {
    return fail(r.error());
  }
  if (saves >= kMaxSaves) return fail(ErrRateLimit);
  if (!searchterms::Grounded(m.Text, m.Quote)) return fail(ErrNotGrounded);
  if (m.Kind != "fact" && m.Kind != "rule" && m.Kind != "preference" && m.Kind != "decision") {
    return fail(ErrInvalidKind);
  }
  return {};
}

}  // namespace morvalix::store::memorystore::usersave
