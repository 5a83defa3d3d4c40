// Capture: what a thread offers to the capture model (its uncaptured turns,
// the last captured user turn before them, the runs that read outside tools),
// the existing records shown to the model, one capture result applied in one
// write, the user's own saves through an agent's tool, and the key lookups
// of capture and backfill tasks.
#include <utility>

#include "common/text/text.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/memorystore/internal.h"
#include "server/internal/store/memorystore/keyfill/keyfill.h"
#include "server/internal/store/memorystore/searchsql/searchsql.h"
#include "server/internal/store/memorystore/store.h"
#include "server/internal/store/memorystore/writepolicy/writepolicy.h"
#include "server/internal/store/staff_context.h"

namespace morvalix::store::memorystore {

namespace {

constexpr std::string_view kThread = R"(
SELECT t.project_id, p.kind, t.provider, t.model, p.name, coalesce(p.path, ''), t.kind = 'agent',
       coalesce(t.staff_agent_id, '')
FROM threads t JOIN projects p ON p.id = t.project_id
WHERE t.id = $1 AND p.removed_at IS NULL
)";

// A run's turn as capture reads it: the texts prepared for capture when the
// run has them, its saved texts otherwise.
constexpr std::string_view kTurnColumns = R"(
SELECT t.run_id, t.thread_id, coalesce(c.user_text, t.user_text), coalesce(c.assistant_text, t.assistant_text),
       t.created_at
FROM run_texts t JOIN runs r ON r.id = t.run_id
LEFT JOIN memory_capture_texts c ON c.run_id = t.run_id
)";

// Runs of the capture task itself never count as turns, nor do runs already
// captured.
constexpr std::string_view kNotCaptureRun = R"(
  substr(t.run_id, 1, 7) <> 'memory-' AND substr(coalesce(r.client_request_id, ''), 1, 14) <> 'memory.suggest'
  AND NOT EXISTS (SELECT 1 FROM memory_capture_processed d WHERE d.run_id = t.run_id)
)";

constexpr std::string_view kBlank = " ' ' || char(9, 10, 13) ";

// The user's own turns, and role runs whose prepared texts carry a user
// message, a lead's closing or summary text, or a staff agent's report.
std::string pending_turns() {
  const std::string blank(kBlank);
  return std::string(kTurnColumns) + "WHERE t.thread_id = $1 AND " + std::string(kNotCaptureRun) +
         "  AND (r.actor_role IS NULL OR (c.run_id IS NOT NULL AND (\n"
         "    trim(c.user_text," + blank + ") <> ''\n"
         "    OR (r.actor_role = 'lead' AND trim(c.assistant_text," + blank + ") <> ''\n"
         "        AND (instr(coalesce(r.task_id, ''), ':closing:') > 0\n"
         "             OR EXISTS (SELECT 1 FROM events e WHERE e.run_id = r.id AND e.type = 'run.accepted'\n"
         "                        AND e.envelope ->> '$.payload.capture_summary' = 1)))\n"
         "    OR (substr(coalesce(r.task_id, ''), 1, 6) = 'staff:' AND r.task_id <> 'staff:builder'\n"
         "        AND trim(c.assistant_text," + blank + ") <> ''))))\n"
         "ORDER BY t.created_at, t.run_id";
}

std::string previous_turn() {
  return std::string(kTurnColumns) +
         "WHERE t.thread_id = $1 AND r.actor_role IS NULL AND t.run_id <> $2 AND t.created_at <= $3\n"
         "  AND EXISTS (SELECT 1 FROM memory_capture_processed d WHERE d.run_id = t.run_id)\n"
         "ORDER BY t.created_at DESC, t.run_id DESC LIMIT 1";
}

constexpr std::string_view kToolStarts = R"(
SELECT DISTINCT e.run_id, coalesce(e.envelope ->> '$.payload.name', '')
FROM events e JOIN runs r ON r.id = e.run_id
WHERE r.thread_id = $1 AND e.type = 'tool.started'
)";

std::string pending_threads() {
  const std::string blank(kBlank);
  return "SELECT th.id FROM threads th JOIN run_texts t ON t.thread_id = th.id JOIN runs r ON r.id = t.run_id\n"
         "WHERE th.archived_at IS NULL AND t.created_at > $1 AND r.actor_role IS NULL\n"
         "  AND trim(t.user_text," + blank + ") <> '' AND " + std::string(kNotCaptureRun) +
         "GROUP BY th.id ORDER BY max(t.created_at) DESC, th.id LIMIT $2";
}

constexpr std::string_view kActive = R"(
SELECT m.id, m.kind, m.text, m.status, '[]' FROM memories m
WHERE m.status IN ('verified', 'auto') AND (m.scope = 'global' OR ($1 <> '' AND m.project_id = $1))
  AND (m.staff_agent_id IS NULL OR m.staff_agent_id = $3)
  AND memory_eligible(m.kind, m.text, m.status, m.origin, m.stated_by, m.source_kind) = 1
ORDER BY m.created_at DESC, m.id LIMIT $2
)";

constexpr std::string_view kMarkProcessed = R"(
INSERT INTO memory_capture_processed(run_id)
SELECT r.id FROM runs r WHERE r.id IN (SELECT value FROM json_each($1)) AND r.thread_id = $2
ON CONFLICT (run_id) DO NOTHING
)";

constexpr std::string_view kMark = R"(
INSERT INTO memory_state(thread_id, marker) VALUES ($1, $2)
ON CONFLICT (thread_id) DO UPDATE SET marker = max(marker, excluded.marker)
)";

constexpr std::string_view kToolWrite =
    "INSERT INTO memory_tool_writes(thread_id, run_id, memory_id) VALUES ($1, nullif($2, ''), $3)";

// One row of the capture reads, converted to the wire record; a kind the
// model cannot take (none is read, procedures are left out) is skipped.
struct RecordRow {
  std::string id;
  std::string kind;
  std::string text;
  std::string status;
  std::vector<std::string> conflicts;
};

struct ToolStart {
  std::string run_id;
  std::string name;
};

std::optional<contract::MemoryKind> wire_kind(std::string_view k) {
  for (auto v : {contract::MemoryKind::rule, contract::MemoryKind::decision, contract::MemoryKind::fact,
                 contract::MemoryKind::preference}) {
    if (contract::name(v) == k) return v;
  }
  return std::nullopt;
}

std::vector<contract::MemoryRecord> wire_records(std::vector<RecordRow> rows) {
  std::vector<contract::MemoryRecord> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    auto kind = wire_kind(r.kind);
    if (!kind) continue;
    out.push_back({std::move(r.id), *kind, std::move(r.text), std::move(r.status), std::move(r.conflicts)});
  }
  return out;
}

}  // namespace

Result<store::SuggestSource> Store::SuggestSource(const Context& ctx, const std::string& thread_id) {
  store::SuggestSource src;
  auto r = db_.QueryRow(ctx, kThread, {thread_id})
               .Scan(src.project_id, src.kind, src.provider, src.model, src.project_name, src.project_path, src.team,
                     src.staff_agent_id);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return fail(ErrThreadNotFound);
    return fail(r.error().wrap("suggest source"));
  }
  static const std::string turns_sql = pending_turns();
  auto turns = db::CollectRows(db_.Query(ctx, turns_sql, {thread_id}), db::RowToStruct<RunText>);
  if (!turns) return fail(turns.error().wrap("suggest source: turns"));
  src.runs = std::move(*turns);

  auto tools = db::CollectRows(db_.Query(ctx, kToolStarts, {thread_id}), db::RowToStruct<ToolStart>);
  if (!tools) return fail(tools.error().wrap("suggest source: tools"));
  for (const auto& t : *tools) {
    if (memory::safety::ExternalTool(t.name)) src.external_runs[t.run_id] = true;
  }

  if (src.runs.empty()) return src;
  static const std::string previous_sql = previous_turn();
  const RunText& first = src.runs.front();
  auto previous =
      db::CollectRows(db_.Query(ctx, previous_sql, {thread_id, first.run_id, first.created_at}), db::RowToStruct<RunText>);
  if (!previous) return fail(previous.error().wrap("suggest source: previous turn"));
  src.context = std::move(*previous);
  return src;
}

Result<std::vector<std::string>> Store::PendingCaptureThreads(const Context& ctx, timefmt::Time since,
                                                              std::int64_t limit) {
  static const std::string sql = pending_threads();
  auto ids = db::CollectRows(db_.Query(ctx, sql, {since, limit}), db::RowToValue<std::string>);
  if (!ids) return fail(ids.error().wrap("pending capture threads"));
  return ids;
}

Result<std::vector<contract::MemoryRecord>> Store::SuggestionMemories(const Context& ctx, const std::string& project_id,
                                                                      const std::string& text) {
  auto rows = db::CollectRows(
      db_.Query(ctx, searchsql::Suggestion(), {project_id, text, kSuggestionMatches, StaffAgent(ctx)}),
      db::RowToStruct<RecordRow>);
  if (!rows) return fail(rows.error().wrap("suggestion memories"));
  return wire_records(std::move(*rows));
}

Result<std::vector<contract::MemoryRecord>> Store::ActiveMemories(const Context& ctx, const std::string& project_id,
                                                                  std::int64_t limit) {
  auto rows = db::CollectRows(db_.Query(ctx, kActive, {project_id, limit, StaffAgent(ctx)}), db::RowToStruct<RecordRow>);
  if (!rows) return fail(rows.error().wrap("active memories"));
  return wire_records(std::move(*rows));
}

Result<std::int64_t> Store::ApplyMemorySuggestion(const Context& ctx, MemorySuggestion s) {
  std::int64_t changed = 0;
  auto w = db_.ChangeRecords(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    auto n = applyOps(wctx, tx, s.project_id, s.ops);
    if (!n) return fail(n.error());
    auto k = keyfill::Apply(wctx, tx, s);
    if (!k) return fail(k.error());
    if (auto r = keyfill::Progress(wctx, tx, s.backfill_project, *k); !r) return fail(r.error());
    if (!s.run_ids.empty()) {
      if (auto r = tx.Exec(wctx, kMarkProcessed, {db::Array(s.run_ids), s.thread_id}); !r) return fail(r.error());
    }
    if (s.through != timefmt::Time{} && !s.thread_id.empty()) {
      if (auto r = tx.Exec(wctx, kMark, {s.thread_id, s.through}); !r) return fail(r.error());
    }
    changed = *n;
    return {};
  });
  if (!w) return fail(w.error().wrap("apply memory suggestion"));
  return changed;
}

Result<Memory> Store::SaveUserMemory(const Context& ctx, const MemorySearchScope& scope, const usersave::UserMemory& in) {
  usersave::UserMemory save = in;
  save.Text = std::string(text::trim_space(in.Text));
  if (save.Text.empty() || !text::valid_utf8(save.Text) || text::rune_count(save.Text) > kMaxUserTextChars ||
      memory::safety::Normalize(save.Quote).empty()) {
    return fail(ErrInvalidSave);
  }
  if (auto r = memory::safety::Scan(save.Text); !r) return fail(r.error());
  if (save.Kind.empty()) save.Kind = "fact";

  Memory m;
  m.Scope = "global";
  m.Status = "verified";
  m.Origin = "user";
  m.Kind = save.Kind;
  m.Text = save.Text;
  m.StatedBy = "user";
  m.Quote = save.Quote;
  cut_quote(m);
  if (!scope.thread_id.empty()) m.SourceThreadID = scope.thread_id;
  if (!scope.run_id.empty()) m.SourceRunID = scope.run_id;
  if (!scope.project_id.empty()) {
    m.Scope = "project";
    m.ProjectID = scope.project_id;
  }
  // A staff agent's saves are its own, whichever project it works in.
  if (auto staff = StaffAgent(ctx); !staff.empty()) {
    m.Scope = "global";
    m.ProjectID.reset();
    m.StaffAgentID = staff;
  }
  std::string keys;
  for (const auto& k : save.Keys) {
    if (!keys.empty()) keys += '\n';
    keys += k;
  }
  m.SearchKeys = keys;
  m.Subject = save.Subject;
  clean_keys(m);

  Memory out;
  auto w = db_.ChangeRecords(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    if (auto r = usersave::Validate(wctx, tx, scope.thread_id, save); !r) return fail(r.error());
    auto reused = writepolicy::ReuseUser(wctx, tx, m);
    if (!reused) return fail(reused.error());
    std::string id = *reused;
    if (id.empty()) {
      auto inserted = insertRecord(wctx, tx, m);
      if (!inserted) return fail(inserted.error());
      id = *inserted;
    }
    if (auto r = tx.Exec(wctx, kToolWrite, {scope.thread_id, scope.run_id, id}); !r) return fail(r.error());
    auto got = read_memory(wctx, tx, id);
    if (!got) return fail(got.error());
    out = std::move(*got);
    return {};
  });
  if (!w) {
    if (w.error().is(usersave::ErrQuoteNotFromUser) || w.error().is(usersave::ErrRateLimit) ||
        w.error().is(usersave::ErrNotGrounded) || w.error().is(usersave::ErrInvalidKind) ||
        w.error().is(memory::safety::ErrSecret)) {
      return fail(w.error());
    }
    if (db::sqlite::IsForeignKey(w.error())) return fail(ErrProjectNotFound);
    return fail(w.error().wrap("save user memory"));
  }
  return out;
}

Result<std::vector<contract::MemoryKeyRecord>> Store::MemoryKeyRecords(const Context& ctx,
                                                                       const std::string& project_id) {
  return keyfill::records(ctx, db_, project_id, false);
}

Result<std::vector<contract::MemoryKeyRecord>> Store::MemoryBackfillRecords(const Context& ctx,
                                                                            const std::string& project_id) {
  return keyfill::records(ctx, db_, project_id, true);
}

Result<std::vector<std::string>> Store::MemoryKeyProjects(const Context& ctx) { return keyfill::Projects(ctx, db_); }

}  // namespace morvalix::store::memorystore
