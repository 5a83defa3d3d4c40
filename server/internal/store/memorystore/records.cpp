/*
 * Reads and writes memory records, their revisions and the memory settings. The single read and
 * the list share one SELECT, put together from constants, so both fill a Memory from the same
 * columns. Create and patch scan the text first, then change the row and read it back inside one
 * transaction, which returns the values the database filled in. The remaining methods answer
 * questions about threads and runs: which provider and model a project last worked with, and
 * whether a run's user text asked for a save that no tool wrote.
 */
#include <utility>

#include "common/text/text.h"
#include "server/internal/memory/keys/keys.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/memory/saveintent/saveintent.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/memoryfiles/memoryfiles.h"
#include "server/internal/store/memorystore/internal.h"
#include "server/internal/store/memorystore/store.h"
#include "server/internal/store/procedurestore/procedurestore.h"

namespace morvalix::store::memorystore {

namespace {

// Superseded and archived lists grow without end and are paged.
constexpr std::int64_t kDefaultPage = 50;
constexpr std::int64_t kMaxPage = 100;

// Why a record needs the user's attention: a pending consolidation
// proposal, an inactive record (none), a conflict peer, a file state, a
// trusted record untouched for 180 days. The conflict peers are found from
// the record's own links and subject words, not by looking at every record
// of its project: every read of a record, the one inside each write
// included, would otherwise grow with the project.
constexpr std::string_view kReviewReason = R"(
  CASE
    WHEN m.status = 'proposed' AND EXISTS (SELECT 1 FROM memory_consolidation_proposals p WHERE p.memory_id = m.id)
      THEN 'consolidation'
    WHEN m.status NOT IN ('auto', 'verified') THEN ''
    WHEN EXISTS (
      SELECT 1 FROM memory_links l
      JOIN memories o ON o.id = CASE WHEN l.from_memory = m.id THEN l.to_memory ELSE l.from_memory END
      WHERE l.relation = 'conflicts_with' AND (l.from_memory = m.id OR l.to_memory = m.id)
        AND o.id <> m.id AND o.scope = m.scope AND o.project_id IS m.project_id AND o.kind = m.kind
        AND o.status IN ('auto', 'verified'))
      OR (m.subject <> '' AND EXISTS (
      SELECT 1 FROM memories o
      WHERE o.id IN (SELECT t.memory_id FROM memory_tokens t
                     WHERE t.token IN (SELECT w.value FROM json_each(fts_words(fts_tokens(m.subject))) w))
        AND o.id <> m.id AND o.scope = m.scope AND o.project_id IS m.project_id AND o.kind = m.kind
        AND o.status IN ('auto', 'verified')
        AND memory_conflict(m.subject, m.text, o.subject, o.text) = 1)) THEN 'conflict'
    WHEN m.file_state <> '' THEN 'file_' || m.file_state
    WHEN (m.status = 'verified' OR m.origin = 'user' OR m.stated_by = 'user')
         AND max(coalesce(m.last_used_at, m.created_at), coalesce(m.reviewed_at, m.created_at), m.created_at)
             <= date(substr(now(), 1, 10), '-180 days') || substr(now(), 11) THEN 'unused'
    ELSE ''
  END
)";

// The record read, in the field order of Memory.
constexpr std::string_view kColumnsHead = R"(
  (SELECT p.operation FROM memory_consolidation_proposals p WHERE p.memory_id = m.id),
  m.search_keys, m.subject, m.reviewed_at,
)";
// Usage is counted in distinct runs, so five signals from one run count as one. The cut-off moves
// the date part of now() back seven days and appends the unchanged rest, which keeps it comparable
// as text with the stored times. The counts by role treat a signal without a role as 'chat', and a
// run that signalled under two roles counts once under each.
constexpr std::string_view kColumnsTail = R"(,
  m.source_kind, m.id, m.scope, m.project_id, m.kind, m.text, m.status, m.pinned,
  m.source_thread_id, m.source_run_id, m.created_at, m.updated_at, m.used_count, m.superseded_by,
  m.last_used_at, m.revision, m.quote, m.stated_by, m.origin, m.previous_status,
  (SELECT count(DISTINCT s.run_id) FROM memory_usage_signals s
   WHERE s.memory_id = m.id AND s.at >= date(substr(now(), 1, 10), '-7 days') || substr(now(), 11)),
  (SELECT count(DISTINCT s.run_id) FROM memory_usage_signals s WHERE s.memory_id = m.id),
  (SELECT coalesce(json_group_object(r.role, r.n), '{}')
   FROM (SELECT coalesce(s.role, 'chat') AS role, count(DISTINCT s.run_id) AS n
         FROM memory_usage_signals s WHERE s.memory_id = m.id GROUP BY 1) r),
  m.reinforced_count, m.last_seen_at,
  (SELECT count(*) FROM memory_uses u WHERE u.memory_id = m.id),
  m.staff_agent_id
)";

// Callers append their own WHERE and must use the alias m. The review reason lands as the fifth
// column, after the four of kColumnsHead, and the comma before it and the one after it belong to
// the neighbouring constants. Moving a column means moving the field of Memory as well.
std::string select_records() {
  return "SELECT " + std::string(kColumnsHead) + std::string(kReviewReason) + std::string(kColumnsTail) +
         " FROM memories m ";
}

// Defaults are applied here and not by the callers: an empty status becomes 'verified', an empty
// origin 'user', and a null $16 the current time. $16 fills both times, so a new record starts
// with created_at equal to updated_at when a time is given.
constexpr std::string_view kInsert = R"(
INSERT INTO memories(scope, project_id, kind, text, status, pinned, source_thread_id, source_run_id, quote,
                     stated_by, origin, source_kind, search_keys, subject, staff_agent_id, created_at, updated_at)
VALUES ($1, $2, $3, $4, coalesce(nullif($5, ''), 'verified'), $6, $7, $8, $9, $10, coalesce(nullif($11, ''), 'user'),
        $12, $13, $14, $15, coalesce($16, now()), coalesce($16, now()))
RETURNING id
)";

// Every expression sees the row before the update. $2 text, $3 kind, $4
// pinned, $5 status, $6 whether superseded_by is given, $7 its value, $8
// confirm.
constexpr std::string_view kPatch = R"(
UPDATE memories SET
  text = coalesce($2, text),
  kind = coalesce($3, kind),
  pinned = coalesce($4, pinned),
  status = CASE WHEN $8 THEN 'verified' ELSE coalesce($5, status) END,
  search_keys = CASE WHEN $2 IS NOT NULL AND $2 <> text THEN '' ELSE search_keys END,
  subject = CASE WHEN $2 IS NOT NULL AND $2 <> text THEN '' ELSE subject END,
  reviewed_at = CASE WHEN $8 OR $2 IS NOT NULL THEN now() ELSE reviewed_at END,
  file_checked_at = CASE WHEN $8 OR $2 IS NOT NULL THEN now() ELSE file_checked_at END,
  file_state = CASE WHEN $8 OR $2 IS NOT NULL THEN '' ELSE file_state END,
  missing_checks = CASE WHEN $8 OR $2 IS NOT NULL THEN 0 ELSE missing_checks END,
  origin = CASE WHEN $2 IS NOT NULL THEN 'user' ELSE origin END,
  stated_by = CASE WHEN $2 IS NOT NULL THEN 'user' ELSE stated_by END,
  quote = CASE WHEN $2 IS NOT NULL THEN NULL ELSE quote END,
  source_kind = CASE WHEN $2 IS NOT NULL THEN '' ELSE source_kind END,
  superseded_by = CASE WHEN $6 THEN nullif($7, '') ELSE superseded_by END,
  updated_at = now()
WHERE id = $1
)";

// The live row and its stored revisions form one list, highest revision first. MemoryRevisions
// takes the first row as the current one, so the order is part of the contract. The coalesce calls
// replace nulls in stored revisions, so both halves of the union give plain values.
constexpr std::string_view kRevisions = R"(
SELECT revision, text, kind, status, updated_at AS changed_at FROM memories WHERE id = $1
UNION ALL
SELECT revision, coalesce(text, ''), coalesce(kind, ''), coalesce(status, ''), coalesce(changed_at, now())
FROM memory_revisions WHERE memory_id = $1
ORDER BY 1 DESC
)";

// Scalar subqueries give exactly one row even when no setting is stored. A provider or model that
// is not stored reads as '', while the automatic flag and the budget come back as null.
// json_extract turns the stored JSON into a plain value, so a stored "abc" with its quotes is read
// as abc.
constexpr std::string_view kSettings = R"(
SELECT (SELECT json_extract(value, '$') FROM app_settings WHERE key = 'memory_auto'),
       (SELECT json_extract(value, '$') FROM app_settings WHERE key = 'memory_budget_chars'),
       coalesce((SELECT json_extract(value, '$') FROM app_settings WHERE key = 'memory_suggest_provider'), ''),
       coalesce((SELECT json_extract(value, '$') FROM app_settings WHERE key = 'memory_suggest_model'), '')
)";

constexpr std::string_view kPutSetting = R"(
INSERT INTO app_settings (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value
)";

// The id breaks ties between equal times, so repeated calls pick the same thread. Archived threads
// are skipped even when they are the newest.
constexpr std::string_view kKeyThread = R"(
SELECT t.id, t.provider, t.model FROM threads t
WHERE t.project_id = $1 AND t.archived_at IS NULL
ORDER BY t.updated_at DESC, t.id DESC LIMIT 1
)";

constexpr std::string_view kNewestRun = R"(
SELECT id FROM runs WHERE thread_id = $1 ORDER BY created_at DESC, id DESC LIMIT 1
)";

constexpr std::string_view kRunEngine = R"(
SELECT r.provider, coalesce(
  nullif((SELECT e.envelope ->> '$.payload.model' FROM events e
          WHERE e.run_id = r.id AND e.type = 'run.started' ORDER BY e.cursor DESC LIMIT 1), ''),
  nullif((SELECT e.envelope ->> '$.payload.model' FROM events e
          WHERE e.run_id = r.id AND e.type = 'run.accepted' ORDER BY e.cursor DESC LIMIT 1), ''),
  nullif(CASE WHEN json_valid(r.runtime) THEN r.runtime ->> '$.Model' END, ''),
  '')
FROM runs r WHERE r.id = $1
)";

// A run with an actor_role, or one without a stored text, gives no row at all, which
// MissingMemorySave reads as "nothing missing".
constexpr std::string_view kSaveCheck = R"(
SELECT t.user_text, EXISTS (SELECT 1 FROM memory_tool_writes w WHERE w.run_id = r.id)
FROM runs r JOIN run_texts t ON t.run_id = r.id
WHERE r.id = $1 AND r.actor_role IS NULL
)";

}  // namespace

// n counts characters, and rune_offset turns it into a byte position. Cutting at n bytes could
// split a UTF-8 character in two.
std::string first_chars(std::string_view s, std::size_t n) { return std::string(s.substr(0, text::rune_offset(s, n))); }

// Keys are stored as one text with a key per line. Keys and subject go through the same call and
// are replaced together, so neither may be used from before it.
void clean_keys(Memory& m) {
  auto cleaned = memory::keys::Clean(text::split_lines(m.SearchKeys), m.Subject);
  m.SearchKeys = std::move(cleaned.Keys);
  m.Subject = std::move(cleaned.Subject);
}

// Redaction comes before the cut. The other way round, a secret lying across the limit could be
// shortened until it is no longer recognised, and its beginning would be stored. A record without
// a quote keeps null.
void cut_quote(Memory& m) {
  if (m.Quote) m.Quote = first_chars(memory::safety::Redact(*m.Quote), kMaxQuoteChars);
}

// Takes any Querier, so the same read works on the store and inside an open transaction, where it
// sees the change not yet committed. It filters by id alone: archived and superseded records are
// found too.
Result<Memory> read_memory(const Context& ctx, db::Querier& q, const std::string& id) {
  auto m = db::CollectExactlyOneRow(q.Query(ctx, select_records() + "WHERE m.id = $1", {id}), db::RowToStruct<Memory>);
  if (!m) {
    if (m.error().is(db::ErrNoRows)) return fail(ErrMemoryNotFound);
    return fail(m.error());
  }
  return m;
}

// Stores the record as given, without scanning its text or cleaning its keys and quote; the caller
// does that first. Database errors are returned as they are, so that the caller can still
// recognise a foreign key failure.
Result<std::string> insertRecord(const Context& ctx, db::Tx& tx, const Memory& m) {
  std::optional<timefmt::Time> said;
  // A default-constructed time means "not given" and is sent as null, which kInsert turns into the
  // current time.
  if (m.CreatedAt != timefmt::Time{}) said = m.CreatedAt;
  std::string id;
  auto r = tx.QueryRow(ctx, kInsert,
                       {m.Scope, m.ProjectID, m.Kind, m.Text, m.Status, m.Pinned, m.SourceThreadID, m.SourceRunID,
                        m.Quote, m.StatedBy, m.Origin, m.SourceKind, m.SearchKeys, m.Subject, m.StaffAgentID, said})
               .Scan(id);
  if (!r) return fail(r.error());
  return id;
}

// Drops the stored fingerprints and captures them again, so that the files as they are now become
// the new reference. Both steps use the caller's transaction.
Result<void> confirmFiles(const Context& ctx, db::Tx& tx, const std::string& id) {
  if (auto r = tx.Exec(ctx, "DELETE FROM memory_file_fingerprints WHERE memory_id = $1", {id}); !r) {
    return fail(r.error());
  }
  return memoryfiles::Capture(ctx, tx, {id}, "");
}

Result<std::vector<Memory>> Store::ListMemories(const Context& ctx, const MemoryFilter& f) {
  // The condition that is true for every row lets each filter below add itself with a leading AND.
  std::string sql = select_records() + "WHERE 1=1";
  std::vector<db::Arg> args;
  // Stores a value and returns the placeholder for it: the third value added gives "$3". Filter
  // values therefore reach the database as arguments and not as SQL text, and the numbers stay
  // right whichever filters are set.
  auto param = [&](db::Arg a) {
    args.push_back(std::move(a));
    return "$" + std::to_string(args.size());
  };
  // A project's list includes the global records. Setting Scope as well narrows it to one of the
  // two.
  if (!f.ProjectID.empty()) sql += " AND (m.project_id = " + param(f.ProjectID) + " OR m.scope = 'global')";
  if (!f.Scope.empty()) sql += " AND m.scope = " + param(f.Scope);
  // Superseded and archived records are listed only when asked for by status.
  if (f.Status.empty()) {
    sql += " AND m.status IN ('verified', 'auto', 'proposed')";
  } else {
    sql += " AND m.status = " + param(f.Status);
  }
  if (!f.ThreadID.empty()) sql += " AND m.source_thread_id = " + param(f.ThreadID);
  if (!f.Query.empty()) {
    sql += " AND m.id IN (SELECT id FROM memories_fts WHERE memories_fts MATCH fts_any(" + param(f.Query) + "))";
  }
  if (f.Unused) sql += " AND m.last_used_at IS NULL";
  if (!f.Kind.empty()) sql += " AND m.kind = " + param(f.Kind);
  // An empty agent id selects the records that belong to no staff agent, not the records of all
  // agents. A given id selects that agent's own records without the shared ones.
  if (f.StaffAgentID.empty()) {
    sql += " AND m.staff_agent_id IS NULL";
  } else {
    sql += " AND m.staff_agent_id = " + param(f.StaffAgentID);
  }
  // The reason is '' when nothing needs attention. It is also '' for superseded and archived
  // records, so asking for their review gives an empty list.
  if (f.Review) sql += " AND (" + std::string(kReviewReason) + ") <> ''";
  // The id settles equal times; without it, records created at the same moment could be repeated
  // or skipped between pages.
  sql += " ORDER BY m.created_at DESC, m.id ASC";
  if (f.Status == "superseded" || f.Status == "archived") {
    // A limit out of range falls back to the default and is not clamped: 100 gives 100, but 500
    // and 0 both give 50. A negative offset starts at the first row.
    const std::int64_t limit = f.Limit >= 1 && f.Limit <= kMaxPage ? f.Limit : kDefaultPage;
    const std::int64_t offset = f.Offset > 0 ? f.Offset : 0;
    sql += " LIMIT " + param(limit);
    sql += " OFFSET " + param(offset);
  }
  return db::CollectRows(db_.Query(ctx, sql, db::Args(args.data(), args.size())), db::RowToStruct<Memory>);
}

Result<Memory> Store::GetMemory(const Context& ctx, const std::string& id) { return read_memory(ctx, db_, id); }

Result<Memory> Store::CreateMemory(const Context& ctx, const Memory& in) {
  // Runs before the transaction opens, so a refused text writes nothing.
  if (auto r = memory::safety::Scan(in.Text); !r) return fail(r.error());
  Memory m = in;
  cut_quote(m);
  clean_keys(m);
  // Clears any time the caller set, so insertRecord passes null and the record is dated by the
  // database.
  m.CreatedAt = {};
  Memory out;
  auto w = db_.ChangeRecords(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    auto id = insertRecord(wctx, tx, m);
    if (!id) return fail(id.error());
    // Read back through the same transaction, because the id, the defaults and the computed
    // columns exist only in the database.
    auto got = read_memory(wctx, tx, *id);
    if (!got) return fail(got.error());
    out = std::move(*got);
    return {};
  });
  if (!w) {
    // Tested before wrapping, so that callers get ErrProjectNotFound itself to compare with.
    if (db::sqlite::IsForeignKey(w.error())) return fail(ErrProjectNotFound);
    return fail(w.error().wrap("create memory"));
  }
  return out;
}

Result<Memory> Store::PatchMemory(const Context& ctx, const std::string& id, const MemoryPatch& in) {
  if (in.Text) {
    if (auto r = memory::safety::Scan(*in.Text); !r) return fail(r.error());
  }
  // The preparation and the update work with this copy, so the caller's patch stays as it was
  // given.
  MemoryPatch p = in;
  Memory out;
  auto w = db_.ChangeRecords(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    if (auto r = procedurestore::PreparePatch(wctx, tx, id, p); !r) return fail(r.error());
    // Unset fields are sent as null and keep their column. superseded_by needs a flag of its own
    // to tell three cases apart: unset keeps the value, an empty string clears it to null, and an
    // id replaces it. Confirm wins over Status: with both given, the record becomes 'verified'.
    auto tag = tx.Exec(wctx, kPatch,
                       {id, p.Text, p.Kind, p.Pinned, p.Status, p.SupersededBy.has_value(),
                        p.SupersededBy.value_or(""), p.Confirm});
    if (!tag) return fail(tag.error());
    // An UPDATE that matches no row is not an error in SQL, so an unknown id shows only in the row
    // count. Failing here also skips the fingerprints.
    if (tag->RowsAffected() == 0) return fail(ErrMemoryNotFound);
    // The condition matches the one in kPatch that clears file_state and sets file_checked_at.
    // Marking the files as checked while keeping old fingerprints would have the next check
    // compare against the wrong reference.
    if (p.Confirm || p.Text) {
      if (auto r = confirmFiles(wctx, tx, id); !r) return fail(r.error());
    }
    auto got = read_memory(wctx, tx, id);
    if (!got) return fail(got.error());
    out = std::move(*got);
    return {};
  });
  if (!w) {
    if (w.error().is(ErrMemoryNotFound)) return fail(ErrMemoryNotFound);
    if (db::sqlite::IsForeignKey(w.error())) return fail(ErrMemoryRefInvalid);
    return fail(w.error().wrap("patch memory"));
  }
  return out;
}

Result<void> Store::DeleteMemory(const Context& ctx, const std::string& id) {
  auto w = db_.ChangeRecords(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    auto tag = tx.Exec(wctx, "DELETE FROM memories WHERE id = $1", {id});
    if (!tag) return fail(tag.error());
    // Deleting an unknown id succeeds with zero rows, so a second delete of the same record ends
    // here with ErrMemoryNotFound.
    if (tag->RowsAffected() == 0) return fail(ErrMemoryNotFound);
    return {};
  });
  if (!w) {
    if (w.error().is(ErrMemoryNotFound)) return fail(ErrMemoryNotFound);
    return fail(w.error().wrap("delete memory"));
  }
  return {};
}

Result<MemoryHistory> Store::MemoryRevisions(const Context& ctx, const std::string& id) {
  auto rows = db::CollectRows(db_.Query(ctx, kRevisions, {id}), db::RowToStruct<MemoryRevision>);
  if (!rows) return fail(rows.error().wrap("memory revisions"));
  // An existing record yields at least its live row, so an empty result means there is no such
  // record. The check must also come before front(), which needs a row.
  if (rows->empty()) return fail(ErrMemoryNotFound);
  MemoryHistory h;
  h.Current = std::move(rows->front());
  // The rest starts at the second row; a record that was not changed yet gets an empty list.
  h.Revisions.assign(std::make_move_iterator(rows->begin() + 1), std::make_move_iterator(rows->end()));
  return h;
}

Result<MemorySettings> Store::GetMemorySettings(const Context& ctx) {
  MemorySettings s;
  auto r = db_.QueryRow(ctx, kSettings).Scan(s.auto_, s.budget_chars, s.suggest_provider, s.suggest_model);
  if (!r) return fail(r.error().wrap("memory settings"));
  return s;
}

Result<void> Store::PutMemorySettings(const Context& ctx, const MemorySettings& s) {
  auto w = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    // The values are written as JSON because kSettings reads them with json_extract, which fails
    // on bare text. One transaction covers the four rows, so readers do not see half of a change.
    const std::pair<const char*, json::Value> rows[] = {
        {"memory_auto", s.auto_},
        {"memory_budget_chars", s.budget_chars},
        {"memory_suggest_provider", s.suggest_provider},
        {"memory_suggest_model", s.suggest_model},
    };
    for (const auto& [key, value] : rows) {
      if (auto r = tx.Exec(wctx, kPutSetting, {key, json::encode(value)}); !r) return fail(r.error());
    }
    return {};
  });
  if (!w) return fail(w.error().wrap("put memory settings"));
  return {};
}

// Looks for the engine from the newest trace of work: the newest run of the newest open thread,
// then the thread's own provider and model if it has no run. A project without an open thread gets
// an empty result, not an error.
Result<contract::MemorySuggest> Store::MemoryKeyEngine(const Context& ctx, const std::string& project_id) {
  std::string thread, provider, model;
  auto r = db_.QueryRow(ctx, kKeyThread, {project_id}).Scan(thread, provider, model);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return contract::MemorySuggest{};
    return fail(r.error());
  }
  std::string run;
  auto rr = db_.QueryRow(ctx, kNewestRun, {thread}).Scan(run);
  // Once a run exists its answer is final. An empty model from the run is not filled in from the
  // thread.
  if (rr) return MemoryRunEngine(ctx, run);
  if (!rr.error().is(db::ErrNoRows)) return fail(rr.error());
  contract::MemorySuggest s;
  s.provider = provider;
  s.model = model;
  return s;
}

// Unlike MemoryKeyEngine, an unknown run is an error here and comes back as the database's
// ErrNoRows.
Result<contract::MemorySuggest> Store::MemoryRunEngine(const Context& ctx, const std::string& run_id) {
  std::string provider, model;
  auto r = db_.QueryRow(ctx, kRunEngine, {run_id}).Scan(provider, model);
  if (!r) return fail(r.error());
  contract::MemorySuggest s;
  s.provider = provider;
  s.model = model;
  return s;
}

Result<bool> Store::MissingMemorySave(const Context& ctx, const std::string& run_id) {
  std::string text;
  bool saved = false;
  auto r = db_.QueryRow(ctx, kSaveCheck, {run_id}).Scan(text, saved);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return false;
    return fail(r.error());
  }
  // A recorded tool write settles the answer, so the text is examined only when the run saved
  // nothing.
  if (saved) return false;
  return memory::saveintent::Requested(text);
}

}  // namespace morvalix::store::memorystore
