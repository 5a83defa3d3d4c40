#include "server/internal/store/capturerecovery/store.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/json/json.h"
#include "common/log/log.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/db/collect.h"

namespace morvalix::store::capturerecovery {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

constexpr std::string_view kInsert = R"(
INSERT INTO memory_capture_jobs(id, kind, source_id, project_id, provider, turns) VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (id) DO NOTHING
)";

constexpr std::string_view kClaim = R"(
SELECT j.kind, j.project_id, j.attempts FROM memory_capture_jobs j JOIN projects p ON p.id = j.project_id
WHERE j.id = $1 AND p.removed_at IS NULL AND j.attempts < $3 AND j.next_attempt_at <= $2
  AND EXISTS (SELECT 1 FROM app_settings s WHERE s.key = 'memory_auto' AND json_valid(s.value)
              AND json_extract(s.value, '$') = 1)
)";

constexpr std::string_view kSpend = R"(
INSERT INTO memory_capture_usage(kind, project_id, day, spent) VALUES ($1, $2, $3, 1)
ON CONFLICT (kind, project_id, day) DO UPDATE SET spent = spent + 1 WHERE spent < $4
)";

constexpr std::string_view kColumns = R"(
SELECT j.id, j.kind, j.source_id, j.project_id, j.provider, j.turns, j.attempts, j.next_attempt_at, j.created_at,
       p.name, coalesce(p.path, '')
FROM memory_capture_jobs j JOIN projects p ON p.id = j.project_id
)";

constexpr std::string_view kRetry = R"(
UPDATE memory_capture_jobs SET attempts = 0, next_attempt_at = now()
WHERE id = $2 AND project_id = $1
  AND EXISTS (SELECT 1 FROM projects p WHERE p.id = $1 AND p.removed_at IS NULL)
)";

nlohmann::ordered_json turns_json(const std::vector<RunText>& turns) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& t : turns) {
    out.push_back({{"run_id", t.run_id},
                   {"thread_id", t.thread_id},
                   {"user_text", t.user},
                   {"assistant_text", t.assistant},
                   {"created_at", timefmt::utc_micro(t.created_at)}});
  }
  return out;
}

// The turns' text as stored. The table refuses a text in which the secret
// scan finds anything, and the scan sees the encoded text, where escapes and
// neighbouring members can form what no single redacted member held; what it
// flags is redacted here first, so that one stubborn job cannot stall the
// queue behind it.
std::string stored_turns(const std::string& job, std::vector<RunText> turns) {
  for (auto& t : turns) {
    t.user = memory::safety::Redact(t.user);
    t.assistant = memory::safety::Redact(t.assistant);
  }
  std::string text = turns_json(turns).dump();
  if (memory::safety::Scan(text)) return text;
  for (auto& t : turns) {
    if (memory::safety::Scan(turns_json({t}).dump())) continue;
    t.user = std::string(kRedacted);
    t.assistant = std::string(kRedacted);
    if (!memory::safety::Scan(turns_json({t}).dump())) {
      t.run_id = std::string(kRedacted);
      t.thread_id = std::string(kRedacted);
    }
  }
  text = turns_json(turns).dump();
  if (!memory::safety::Scan(text)) {
    for (auto& t : turns) t = RunText{std::string(kRedacted), std::string(kRedacted), std::string(kRedacted),
                                      std::string(kRedacted), t.created_at};
    text = turns_json(turns).dump();
  }
  log::warn("capture job turns redacted", {{"job", job}});
  return text;
}

Result<std::vector<RunText>> read_turns(const std::string& text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_array()) return fail("decode capture turns: not a JSON array");
  std::vector<RunText> out;
  for (const auto& t : v) {
    if (!t.is_object()) return fail("decode capture turns: turn is not an object");
    RunText r;
    r.run_id = t.value("run_id", "");
    r.thread_id = t.value("thread_id", "");
    r.user = t.value("user_text", "");
    r.assistant = t.value("assistant_text", "");
    const std::string at = t.value("created_at", "");
    if (!at.empty()) {
      auto parsed = timefmt::parse_rfc3339(at);
      if (!parsed) return fail(parsed.error().wrap("decode capture turns"));
      r.created_at = *parsed;
    }
    out.push_back(std::move(r));
  }
  return out;
}

struct JobRow {
  std::string id, kind, source_id, project_id, provider, turns;
  std::int64_t attempts = 0;
  timefmt::Time next_attempt_at{}, created_at{};
  std::string project_name, project_path;
};

Result<std::vector<MemoryCapture>> jobs(Result<db::Rows> rows) {
  auto read = db::CollectRows(std::move(rows), db::RowToStruct<JobRow>);
  if (!read) return fail(read.error());
  std::vector<MemoryCapture> out;
  out.reserve(read->size());
  for (auto& r : *read) {
    auto turns = read_turns(r.turns);
    if (!turns) return fail(turns.error().wrap("capture job " + r.id));
    out.push_back({std::move(r.id), std::move(r.kind), std::move(r.source_id), std::move(r.project_id),
                   std::move(r.provider), std::move(*turns), r.attempts, r.next_attempt_at, r.created_at,
                   std::move(r.project_name), std::move(r.project_path)});
  }
  return out;
}

}  // namespace

std::chrono::minutes Backoff(std::int64_t attempts) {
  const auto cap = std::chrono::duration_cast<std::chrono::minutes>(kMaxBackoff);
  auto delay = std::chrono::minutes(kFirstBackoff);
  for (std::int64_t i = 0; i < attempts && delay < cap; ++i) delay *= 2;
  return std::min(delay, cap);
}

Result<void> Store::Queue(const Context& ctx, const MemoryCapture& job) {
  const std::string turns = stored_turns(job.id, job.turns);
  auto r = db_.Exec(ctx, kInsert, {job.id, job.kind, job.source_id, job.project_id, job.provider, turns});
  if (!r) return fail(r.error().wrap("queue capture job"));
  return {};
}

Result<bool> Store::Begin(const Context& ctx, const Attempt& a) {
  bool started = false;
  auto w = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    std::string kind, project;
    std::int64_t attempts = 0;
    auto r = tx.QueryRow(wctx, kClaim, {a.id, a.at, kMaxAttempts}).Scan(kind, project, attempts);
    if (!r) {
      if (r.error().is(db::ErrNoRows)) return {};
      return fail(r.error());
    }
    const std::string day = timefmt::utc_micro(a.at).substr(0, 10);
    if (auto d = tx.Exec(wctx, "DELETE FROM memory_capture_usage WHERE day < $1", {day}); !d) return fail(d.error());
    if (a.daily_limit <= 0) return {};
    auto spent = tx.Exec(wctx, kSpend, {kind, project, day, a.daily_limit});
    if (!spent) return fail(spent.error());
    if (spent->RowsAffected() == 0) return {};
    const timefmt::Time next = a.at + Backoff(attempts);
    auto u = tx.Exec(wctx, "UPDATE memory_capture_jobs SET attempts = attempts + 1, next_attempt_at = $2 WHERE id = $1",
                     {a.id, next});
    if (!u) return fail(u.error());
    started = u->RowsAffected() == 1;
    return {};
  });
  if (!w) return fail(w.error().wrap("begin capture job"));
  return started;
}

Result<std::vector<MemoryCapture>> Store::Ready(const Context& ctx, const Query& q) {
  const std::int64_t limit = std::clamp<std::int64_t>(q.limit, 1, kMaxPage);
  const std::string sql = std::string(kColumns) +
                          "WHERE j.kind = $1 AND j.attempts < $4 AND j.next_attempt_at <= $2 AND p.removed_at IS NULL\n"
                          "ORDER BY j.created_at DESC, j.id ASC LIMIT $3";
  auto out = jobs(db_.Query(ctx, sql, {q.kind, q.at, limit, kMaxAttempts}));
  if (!out) return fail(out.error().wrap("ready capture jobs"));
  return out;
}

Result<std::vector<MemoryCapture>> Store::ListPage(const Context& ctx, const std::string& project_id,
                                                   std::int64_t offset, std::int64_t limit) {
  const std::string sql = std::string(kColumns) +
                          "WHERE j.project_id = $1 AND p.removed_at IS NULL\n"
                          "ORDER BY j.attempts >= $4 DESC, j.created_at DESC, j.id ASC LIMIT $2 OFFSET $3";
  auto out = jobs(db_.Query(ctx, sql, {project_id, std::clamp<std::int64_t>(limit, 1, kMaxPage),
                                       std::max<std::int64_t>(offset, 0), kMaxAttempts}));
  if (!out) return fail(out.error().wrap("list capture jobs"));
  return out;
}

Result<void> Store::Retry(const Context& ctx, const std::string& project_id, const std::string& id) {
  auto r = db_.Exec1(ctx, Error(ErrNotFound), kRetry, {project_id, id});
  if (!r) {
    if (r.error().is(ErrNotFound)) return fail(ErrNotFound);
    return fail(r.error().wrap("retry capture job"));
  }
  return {};
}

Result<void> Store::Complete(const Context& ctx, const std::string& id) {
  auto w = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    std::string kind, source;
    auto r = tx.QueryRow(wctx, "SELECT kind, source_id FROM memory_capture_jobs WHERE id = $1", {id}).Scan(kind, source);
    if (!r) {
      if (r.error().is(db::ErrNoRows)) return {};
      return fail(r.error());
    }
    if (kind == kCaptureTeam) {
      auto m = tx.Exec(wctx, "INSERT INTO team_note_digests(note_id) VALUES (CAST($1 AS INTEGER)) ON CONFLICT DO NOTHING",
                       {source});
      if (!m) return fail(m.error());
    }
    if (auto d = tx.Exec(wctx, "DELETE FROM memory_capture_jobs WHERE id = $1", {id}); !d) return fail(d.error());
    return {};
  });
  if (!w) return fail(w.error().wrap("complete capture job"));
  return {};
}

}  // namespace morvalix::store::capturerecovery
