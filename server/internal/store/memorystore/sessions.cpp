// Provider and terminal session memory. A record's version time is the later
// of its updated_at and file_checked_at: it moves whenever the record is
// edited, retired or its file state changes.
#include <nlohmann/json.hpp>

#include "common/contract/envelope.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/memorystore/store.h"

namespace morvalix::store::memorystore {

namespace {

constexpr std::string_view kSessionRow = R"(
SELECT runs, records, labels FROM memory_session_sent
WHERE thread_id = $1 AND provider = $2 AND provider_session_id = $3
)";

// Retraction notices for the given ids, by id: retired records and records
// with a file state carry their text with a prefix; gone ones a notice at
// the zero time of this program's clock (the Unix epoch).
constexpr std::string_view kRetractions = R"(
SELECT i.value,
       CASE WHEN m.id IS NULL THEN 'Forgotten memory (id=' || i.value || '); do not use its previous contents.'
            WHEN m.file_state = 'changed' THEN '(file changed since ' || substr(m.updated_at, 1, 10) || '; verify) ' || m.text
            WHEN m.file_state = 'missing' THEN '(file missing) ' || m.text
            WHEN m.file_state = 'unverified' THEN '(file content unverified) ' || m.text
            ELSE m.text END,
       CASE WHEN m.id IS NULL THEN '1970-01-01T00:00:00.000000Z'
            ELSE max(m.updated_at, coalesce(m.file_checked_at, m.updated_at)) END
FROM json_each($1) i LEFT JOIN memories m ON m.id = i.value
WHERE m.id IS NULL OR m.status IN ('superseded', 'archived') OR m.file_state <> ''
ORDER BY i.value
)";

constexpr std::string_view kRecordRun = R"(
INSERT INTO memory_session_runs(run_id, provider_session_id) VALUES ($1, $2) ON CONFLICT DO NOTHING
)";

constexpr std::string_view kMergeSession = R"(
INSERT INTO memory_session_sent(thread_id, provider, provider_session_id, runs, records, labels)
VALUES ($1, $2, $3, 1, $4, $5)
ON CONFLICT (thread_id, provider, provider_session_id) DO UPDATE SET
  runs = runs + 1,
  records = json_patch(records, EXCLUDED.records),
  labels = json_patch(labels, EXCLUDED.labels)
)";

constexpr std::string_view kGeneration =
    "(SELECT coalesce((SELECT generation FROM terminal_memory_resets WHERE session_id = $1), 0))";

std::string encode_times(const std::map<std::string, timefmt::Time>& records) {
  json::Writer w;
  w.begin_object();
  for (const auto& [id, at] : records) w.member(id, timefmt::utc_micro(at));
  w.end_object();
  return w.take();
}

std::string encode_labels(const memory::citation::Labels& labels) {
  json::Writer w;
  memory::citation::write_json(w, labels);
  return w.take();
}

Result<std::map<std::string, timefmt::Time>> decode_times(const std::string& text) {
  std::map<std::string, timefmt::Time> out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return fail(Error("memory session records: not an object"));
  for (const auto& [id, v] : j.items()) {
    if (!v.is_string()) return fail(Error("memory session records: time of " + id + " is not text"));
    auto t = timefmt::parse_rfc3339(v.get<std::string>());
    if (!t) return fail(t.error().wrap("memory session records"));
    out[id] = *t;
  }
  return out;
}

Result<memory::citation::Labels> decode_labels(const std::string& text) {
  memory::citation::Labels out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return fail(Error("memory session labels: not an object"));
  try {
    for (const auto& [label, v] : j.items()) memory::citation::from_json(v, out[label]);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(std::string("memory session labels: ") + e.what()));
  }
  return out;
}

}  // namespace

Result<MemorySession> Store::GetMemorySession(const Context& ctx, const MemorySessionKey& key) {
  MemorySession s;
  std::string records = "{}", labels = "{}";
  auto r = db_.QueryRow(ctx, kSessionRow, {key.ThreadID, key.Provider, key.SessionID}).Scan(s.Runs, records, labels);
  if (!r && !r.error().is(db::ErrNoRows)) return fail(r.error().wrap("memory session"));
  auto times = decode_times(records);
  if (!times) return fail(times.error());
  s.Records = std::move(*times);
  auto l = decode_labels(labels);
  if (!l) return fail(l.error());
  s.Labels = std::move(*l);
  if (s.Records.empty()) return s;
  std::vector<std::string> ids;
  for (const auto& [id, _] : s.Records) ids.push_back(id);
  auto notices = db::CollectRows(db_.Query(ctx, kRetractions, {db::Array(ids)}), db::RowToStruct<MemoryRetraction>);
  if (!notices) return fail(notices.error().wrap("memory retractions"));
  for (auto& n : *notices) {
    auto shown = s.Records.find(n.ID);
    if (s.Runs == 0 || shown == s.Records.end() || shown->second != n.UpdatedAt) s.Retired.push_back(std::move(n));
  }
  return s;
}

Result<void> Store::RecordMemorySent(const Context& ctx, const MemorySessionKey& key, const MemorySent& sent) {
  auto w = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    auto ins = tx.Exec(wctx, kRecordRun, {sent.RunID, key.SessionID});
    if (!ins) return fail(ins.error());
    // A run is counted once however often it is reported.
    if (ins->RowsAffected() == 0) return {};
    auto r = tx.Exec(wctx, kMergeSession,
                     {key.ThreadID, key.Provider, key.SessionID, encode_times(sent.Records), encode_labels(sent.Labels)});
    if (!r) return fail(r.error());
    return {};
  });
  if (!w) return fail(w.error().wrap("record memory sent"));
  return {};
}

Result<std::map<std::string, timefmt::Time>> Store::TerminalShown(const Context& ctx, const std::string& session) {
  const std::string sql =
      "SELECT m.id, max(m.updated_at, coalesce(m.file_checked_at, m.updated_at)) FROM memory_uses u "
      "JOIN memories m ON m.id = u.memory_id "
      "WHERE u.run_id = $1 AND u.kind = 'context' AND u.revision = m.revision AND u.context_generation = " +
      std::string(kGeneration);
  auto rows = db_.Query(ctx, sql, {session});
  if (!rows) return fail(rows.error().wrap("terminal shown"));
  std::map<std::string, timefmt::Time> out;
  while (rows->Next()) {
    std::string id;
    timefmt::Time at{};
    if (auto r = rows->Scan(id, at); !r) {
      rows->Close();
      return fail(r.error().wrap("terminal shown"));
    }
    out[id] = at;
  }
  auto err = rows->Err();
  rows->Close();
  if (!err) return fail(err.error().wrap("terminal shown"));
  return out;
}

Result<void> Store::LogTerminalContext(const Context& ctx, const std::string& session,
                                       const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  const std::string sql =
      "INSERT INTO memory_uses(memory_id, run_id, thread_id, role, reason, revision, kind, context_generation) "
      "SELECT m.id, $1, $1, 'terminal', 'context', m.revision, 'context', " + std::string(kGeneration) +
      " FROM memories m WHERE m.id IN (SELECT value FROM json_each($2)) "
      "ON CONFLICT (memory_id, run_id) WHERE kind = 'context' DO UPDATE SET "
      "revision = excluded.revision, at = now(), context_generation = excluded.context_generation";
  auto w = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    if (auto r = tx.Exec(wctx, sql, {session, db::Array(ids)}); !r) return fail(r.error());
    return {};
  });
  if (!w) return fail(w.error().wrap("log terminal context"));
  return {};
}

Result<void> Store::ResetTerminalContext(const Context& ctx, const std::string& session) {
  auto r = db_.Exec(ctx,
                    "INSERT INTO terminal_memory_resets(session_id, generation) VALUES ($1, 1) "
                    "ON CONFLICT (session_id) DO UPDATE SET generation = generation + 1",
                    {session});
  if (!r) return fail(r.error().wrap("reset terminal context"));
  return {};
}

}  // namespace morvalix::store::memorystore
