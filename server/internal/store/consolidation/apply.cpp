// Complete and Undo: an answer is checked against the job's input and the
// current rows, then applied as one batch under the write source "auto" with
// a before and after snapshot of every record it touched.
#include <map>
#include <set>

#include "common/text/text.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/consolidation/internal.h"
#include "server/internal/store/consolidation/store.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/memorystore/writepolicy/writepolicy.h"

namespace morvalix::store::consolidation {

namespace {

using detail::kFingerprint;
using Op = contract::ServerConsolidationOp;

// Finds the job only while the given owner holds it and its lease has not run out. julianday turns
// both times into numbers, so the comparison does not depend on how the texts are written.
constexpr std::string_view kAuthorize = R"(
SELECT project_id, input, watermark, started_at FROM memory_consolidation_job
WHERE id = $1 AND owner = $2 AND julianday(expires_at) > julianday(now())
)";

// The project is part of the condition, so a record that was removed or belongs to another project
// gives no row, which validate reports as ErrStale.
const std::string kCurrent = "SELECT " + std::string(kFingerprint) +
                             " FROM memories m WHERE m.id = $1 AND m.project_id = $2";

// The snapshot an undo compares and restores; "null" for a missing record.
constexpr std::string_view kSnapshot = R"(
SELECT coalesce((SELECT json_object('text', text, 'kind', kind, 'status', status, 'quote', quote,
                                    'revision', revision, 'origin', origin, 'speaker', stated_by, 'pinned', pinned,
                                    'superseded_by', superseded_by, 'previous_status', previous_status,
                                    'updated_at', updated_at, 'subject', subject, 'search_keys', search_keys)
                 FROM memories WHERE id = $1), 'null')
)";

constexpr std::string_view kSetAuto = "UPDATE write_context SET source = 'auto'";
constexpr std::string_view kInsertBatch = "INSERT INTO memory_consolidations(id, project_id) VALUES ($1, $2)";
// Selecting from memories means that a record deleted since the claim adds no row here.
constexpr std::string_view kSeen = R"(
INSERT INTO memory_consolidation_seen(memory_id, signature) SELECT id, $2 FROM memories WHERE id = $1
ON CONFLICT (memory_id) DO UPDATE SET signature = excluded.signature
)";
// Takes the fingerprint again after an operation, so the stored signature matches the record as
// the batch left it. The EXISTS test keeps a missing record from setting the signature to NULL.
const std::string kRefreshSeen = "UPDATE memory_consolidation_seen SET signature = (SELECT " +
                                 std::string(kFingerprint) +
                                 " FROM memories m WHERE m.id = memory_consolidation_seen.memory_id) "
                                 "WHERE memory_id = $1 AND EXISTS (SELECT 1 FROM memories WHERE id = $1)";
constexpr std::string_view kInsertOp =
    "INSERT INTO memory_consolidation_ops(batch_id, position, operation) VALUES ($1, $2, $3)";
constexpr std::string_view kRevision =
    "INSERT INTO memory_consolidation_revisions(batch_id, memory_id, before_state, after_state) VALUES ($1, $2, $3, $4)";
// IS NOT makes this a no-op when the text is already the wanted one, so updated_at does not move
// for nothing.
constexpr std::string_view kMergeText =
    "UPDATE memories SET text = $2, updated_at = now() WHERE id = $1 AND text IS NOT $2";
constexpr std::string_view kArchive =
    "UPDATE memories SET status = 'archived', superseded_by = NULL, updated_at = now() WHERE id = $1";
constexpr std::string_view kSupersede =
    "UPDATE memories SET status = 'superseded', superseded_by = $2, updated_at = now() WHERE id = $1";
// Copies the record into a new proposed one. An empty $2 keeps the source text, as for an archive
// or supersede; a merge passes its own text.
constexpr std::string_view kPropose = R"(
INSERT INTO memories(scope, project_id, kind, quote, source_kind, subject, search_keys, text, status, origin, stated_by)
SELECT scope, project_id, kind, quote, source_kind, subject, search_keys, coalesce(nullif($2, ''), text), 'proposed',
       'suggest', 'assistant'
FROM memories WHERE id = $1
RETURNING id
)";
constexpr std::string_view kProposal =
    "INSERT INTO memory_consolidation_proposals(memory_id, operation, batch_id) VALUES ($1, $2, $3)";
constexpr std::string_view kCount = R"(
UPDATE memory_consolidations SET merges = merges + $2, archives = archives + $3, supersedes = supersedes + $4,
                                 proposals = proposals + $5
WHERE id = $1
)";
// day takes the later of today and the day the job started: a job begun on 2026-01-02 and finished
// on 2026-01-03 stores 2026-01-03, and a clock set back cannot store a day before the start. The
// error and retry fields are cleared too.
constexpr std::string_view kFinish = R"(
UPDATE memory_consolidation_state
SET watermark = $2, day = max(substr(now(), 1, 10), substr($3, 1, 10)), error = '', attempts = 0, retry_at = NULL
WHERE project_id = $1
)";
constexpr std::string_view kEnd = "DELETE FROM memory_consolidation_job WHERE id = $1 AND owner = $2";

constexpr std::string_view kBatch = "SELECT undone FROM memory_consolidations WHERE id = $1 AND project_id = $2";
constexpr std::string_view kBatchRevisions = R"(
SELECT memory_id, before_state, after_state FROM memory_consolidation_revisions WHERE batch_id = $1 ORDER BY memory_id
)";
constexpr std::string_view kDelete = "DELETE FROM memories WHERE id = $1";
// Reads each column out of the snapshot in $2; a JSON null becomes SQL NULL, so an empty
// superseded_by is restored as such. updated_at is set to the time of the undo and not to the old
// value.
constexpr std::string_view kRestore = R"(
UPDATE memories SET text = $2 ->> 'text', kind = $2 ->> 'kind', status = $2 ->> 'status', quote = $2 ->> 'quote',
                    superseded_by = $2 ->> 'superseded_by', previous_status = $2 ->> 'previous_status',
                    subject = $2 ->> 'subject', search_keys = $2 ->> 'search_keys', updated_at = now()
WHERE id = $1
)";
constexpr std::string_view kUndone = "UPDATE memory_consolidations SET undone = 1 WHERE id = $1";

bool blank(std::string_view s) { return text::trim_space(s).empty(); }
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Asks the memory write policy about a record made of nothing but project and text.
Result<bool> deleted_text(const Context& ctx, db::Tx& tx, const std::string& project, const std::string& text) {
  Memory m;
  m.ProjectID = project;
  m.Text = text;
  return memorystore::writepolicy::Deleted(ctx, tx, m);
}

// Returns one row even for a missing record, so an error here is a failed query and not an unknown
// id.
Result<std::string> snapshot(const Context& ctx, db::Tx& tx, const std::string& id) {
  std::string s;
  if (auto r = tx.QueryRow(ctx, kSnapshot, {id}).Scan(s); !r) return fail(r.error());
  return s;
}

// Checks what an operation can show by itself, before any record is looked up. Each kind has its
// own form: keep names no target or text, merge needs two or more ids, a target among them and a
// text, archive takes exactly one id, and supersede is like merge but without text. An unknown
// kind is ErrInvalid.
Result<void> shape(const Op& o) {
  const auto invalid = [] { return fail(ErrInvalid); };
  if (blank(o.reason) || o.reason.size() > kMaxReasonBytes) return invalid();
  // One piece of evidence per id; validate relies on the equal sizes when it matches them up.
  if (o.ids.empty() || o.ids.size() > kMaxOpIds || o.evidence.size() != o.ids.size()) return invalid();
  if (!memory::safety::Scan(o.reason) || !memory::safety::Scan(o.text)) return invalid();
  const bool target_named = std::find(o.ids.begin(), o.ids.end(), o.target) != o.ids.end();
  if (o.op == "keep") {
    if (!o.target.empty() || !o.text.empty()) return invalid();
  } else if (o.op == "merge") {
    if (o.ids.size() < 2 || !target_named || o.text.empty() || !text::valid_utf8(o.text) ||
        text::rune_count(o.text) > kMaxMergeChars) {
      return invalid();
    }
  } else if (o.op == "archive") {
    if (o.ids.size() != 1 || !o.target.empty() || !o.text.empty()) return invalid();
  } else if (o.op == "supersede") {
    if (o.ids.size() < 2 || !target_named || !o.text.empty()) return invalid();
  } else {
    return invalid();
  }
  return {};
}

// Works in two passes: the first holds the operations against the job's input, the second compares
// each named record with its current row. ErrInvalid marks an answer that breaks the rules,
// ErrStale one whose records no longer qualify or have changed. It writes nothing itself, so apply
// starts after the whole answer has passed.
Result<void> validate(const Context& ctx, db::Tx& tx, const std::string& project, const Consolidation& input,
                      const std::vector<Op>& ops) {
  if (ops.size() > kMaxOps) return fail(ErrInvalid);
  std::map<std::string, const ConsolidationRecord*> records;
  for (const auto& r : input.records) records.emplace(r.id, &r);
  std::set<std::string> named;
  std::vector<const ConsolidationRecord*> order;
  for (const auto& o : ops) {
    if (auto r = shape(o); !r) return r;
    if (!o.text.empty()) {
      auto d = deleted_text(ctx, tx, project, o.text);
      if (!d) return fail(d.error());
      if (*d) return fail(ErrInvalid);
    }
    for (const auto& id : o.ids) {
      auto it = records.find(id);
      // The set spans all operations, so a record can be named once in the whole answer. Two
      // operations can therefore not change the same record.
      if (it == records.end() || !named.insert(id).second) return fail(ErrInvalid);
      const ConsolidationRecord& r = *it->second;
      order.push_back(&r);
      // Superseded input records are context only.
      if (r.status != "auto" && r.status != "verified") return fail(ErrStale);
      std::size_t found = 0;
      for (const auto& e : o.evidence) {
        if (e.id != r.id) continue;
        if (blank(e.quote) || !contains(r.quote, e.quote) || !memory::safety::Scan(e.quote)) return fail(ErrInvalid);
        ++found;
      }
      // Exactly one piece per record, together with the equal sizes, leaves no room for evidence
      // on an id the operation does not name.
      if (found != 1) return fail(ErrInvalid);
      // The merged text must appear word for word in the target's quote, so a merge cannot bring
      // in wording that the surviving record does not support.
      if (o.op == "merge" && o.target == r.id && !contains(r.quote, o.text)) return fail(ErrInvalid);
    }
  }
  // Records that are merely kept are checked here as well, so a change to any named record turns
  // the whole answer away.
  for (const auto* r : order) {
    std::string current;
    auto q = tx.QueryRow(ctx, kCurrent, {r->id, project}).Scan(current);
    if (!q) {
      if (q.error().is(db::ErrNoRows)) return fail(ErrStale);
      return fail(q.error());
    }
    // The signature is the fingerprint taken for the job's input; a difference means the record is
    // no longer the one the answer was based on.
    if (current != r->signature) return fail(ErrStale);
    auto d = deleted_text(ctx, tx, project, r->text);
    if (!d) return fail(d.error());
    if (*d) return fail(ErrInvalid);
  }
  return {};
}

struct Counts {
  std::int64_t merges = 0, archives = 0, supersedes = 0, proposals = 0;
};

// Leaves the records of the operation untouched and adds a new proposed record that carries the
// operation as JSON. The before state "null" tells Undo to delete that record rather than restore
// it.
Result<void> propose(const Context& ctx, db::Tx& tx, const std::string& batch, const Op& o, const std::string& json,
                     Counts& counts) {
  // An archive has no target, so its single id is the one copied; merge and supersede copy the
  // record meant to survive.
  const std::string& subject = o.target.empty() ? o.ids.front() : o.target;
  std::string id;
  if (auto r = tx.QueryRow(ctx, kPropose, {subject, o.text}).Scan(id); !r) return fail(r.error());
  if (auto r = tx.Exec(ctx, kProposal, {id, json, batch}); !r) return fail(r.error());
  auto after = snapshot(ctx, tx, id);
  if (!after) return fail(after.error());
  if (auto r = tx.Exec(ctx, kRevision, {batch, id, "null", *after}); !r) return fail(r.error());
  ++counts.proposals;
  return {};
}

// Takes a snapshot around each record's update, including a survivor that is not changed, because
// Undo needs both states. For a merge of a, b and c into b, b gets the new text while a and c
// become superseded by b.
Result<void> change(const Context& ctx, db::Tx& tx, const std::string& batch, const Op& o, Counts& counts) {
  for (const auto& id : o.ids) {
    auto before = snapshot(ctx, tx, id);
    if (!before) return fail(before.error());
    Result<db::Tag> r;
    if (id == o.target && o.op == "merge") {
      r = tx.Exec(ctx, kMergeText, {id, o.text});
    } else if (id == o.target) {
      // The survivor of a supersede stays as it is.
    } else if (o.op == "archive") {
      r = tx.Exec(ctx, kArchive, {id});
    } else {
      r = tx.Exec(ctx, kSupersede, {id, o.target});
    }
    if (!r) return fail(r.error());
    auto after = snapshot(ctx, tx, id);
    if (!after) return fail(after.error());
    if (auto ins = tx.Exec(ctx, kRevision, {batch, id, *before, *after}); !ins) return fail(ins.error());
  }
  // Counted once per operation, however many records it touched.
  if (o.op == "merge") ++counts.merges;
  if (o.op == "archive") ++counts.archives;
  if (o.op == "supersede") ++counts.supersedes;
  return {};
}

// Needs operations that validate has accepted. The write source is set before any memory changes,
// and the batch row is written before the operations and revisions that carry its id.
Result<void> apply(const Context& ctx, db::Tx& tx, const std::string& batch, const std::string& project,
                   const Consolidation& input, const std::vector<Op>& ops) {
  if (auto r = tx.Exec(ctx, kSetAuto); !r) return fail(r.error());
  if (auto r = tx.Exec(ctx, kInsertBatch, {batch, project}); !r) return fail(r.error());
  std::map<std::string, const ConsolidationRecord*> records;
  // Every input record is marked as seen with its claim-time signature, whether or not an
  // operation names it.
  for (const auto& r : input.records) {
    records.emplace(r.id, &r);
    if (auto s = tx.Exec(ctx, kSeen, {r.id, r.signature}); !s) return fail(s.error());
  }
  Counts counts;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& o = ops[i];
    const std::string json = encode(o);
    // The position keeps the order of the answer; keep operations are stored too, though they
    // change no record.
    if (auto r = tx.Exec(ctx, kInsertOp, {batch, static_cast<std::int64_t>(i), json}); !r) return fail(r.error());
    if (o.op != "keep") {
      // What the user stated or verified is only ever proposed to.
      const bool protect = std::any_of(o.ids.begin(), o.ids.end(), [&](const std::string& id) {
        const ConsolidationRecord& r = *records.at(id);
        return r.status == "verified" || r.origin == "user" || r.speaker == "user";
      });
      auto r = protect ? propose(ctx, tx, batch, o, json, counts) : change(ctx, tx, batch, o, counts);
      if (!r) return r;
    }
    // Must follow the change, so that the new fingerprint replaces the claim-time one stored
    // above.
    for (const auto& id : o.ids) {
      if (auto r = tx.Exec(ctx, kRefreshSeen, {id}); !r) return fail(r.error());
    }
  }
  if (auto r = tx.Exec(ctx, kCount, {batch, counts.merges, counts.archives, counts.supersedes, counts.proposals}); !r) {
    return fail(r.error());
  }
  return {};
}

}  // namespace

// Runs authorisation, checks, changes and the end of the job inside one ChangeRecords call. The
// job id also serves as the batch id, which is the id Undo later expects.
Result<void> Store::Complete(const Context& ctx, const Job& job, const std::vector<Op>& ops) {
  auto w = db_.ChangeRecords(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    std::string project, input_text, started;
    std::int64_t watermark = 0;
    auto a = tx.QueryRow(wctx, kAuthorize, {job.ID, job.Owner}).Scan(project, input_text, watermark, started);
    if (!a) {
      // A job that is gone, expired or held by another owner is reported as stale, not as a
      // missing row.
      if (a.error().is(db::ErrNoRows)) return fail(ErrStale);
      return fail(a.error());
    }
    auto input = decode_consolidation(input_text);
    if (!input) return fail(input.error());
    auto idle = detail::idle_since(wctx, tx, project, started);
    if (!idle) return fail(idle.error());
    if (!*idle) return fail(ErrStale);
    // Has to be read before apply, since the batch's own changes could no longer be told from
    // those of others afterwards.
    auto g = detail::generation(wctx, tx, project);
    if (!g) return fail(g.error());
    if (auto r = validate(wctx, tx, project, *input, ops); !r) return r;
    if (auto r = apply(wctx, tx, job.ID, project, *input, ops); !r) return r;
    // Changes by others since the claim keep the claim-time watermark, so
    // that they make the project due again.
    if (*g == watermark) {
      auto now = detail::generation(wctx, tx, project);
      if (!now) return fail(now.error());
      watermark = *now;
    }
    if (auto r = tx.Exec(wctx, kFinish, {project, watermark, started}); !r) return fail(r.error());
    if (auto r = tx.Exec(wctx, kEnd, {job.ID, job.Owner}); !r) return fail(r.error());
    return {};
  });
  if (!w) return fail(w.error().wrap("complete consolidation"));
  return {};
}

// Puts the records of a batch back to their before states, provided each one still looks exactly
// as the batch left it. A batch id that is unknown or belongs to another project fails with the
// error of the first query.
Result<void> Store::Undo(const Context& ctx, const std::string& project_id, const std::string& batch_id) {
  auto w = db_.ChangeRecords(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    bool undone = false;
    if (auto r = tx.QueryRow(wctx, kBatch, {batch_id, project_id}).Scan(undone); !r) return fail(r.error());
    // Undoing a batch a second time succeeds without touching anything.
    if (undone) return {};
    struct Revision {
      std::string ID, Before, After;
    };
    auto revisions = db::CollectRows(tx.Query(wctx, kBatchRevisions, {batch_id}), db::RowToStruct<Revision>);
    if (!revisions) return fail(revisions.error());
    // All records are compared before the first one is written, so the restores below cannot upset
    // a later comparison. The snapshot includes revision and updated_at, so even an edit that was
    // reverted by hand can make the undo stale; a deleted record reads as "null" and does too.
    for (const auto& r : *revisions) {
      auto now = snapshot(wctx, tx, r.ID);
      if (!now) return fail(now.error());
      if (*now != r.After) return fail(ErrStale);
    }
    if (auto r = tx.Exec(wctx, kSetAuto); !r) return fail(r.error());
    for (const auto& r : *revisions) {
      // The batch created this record as a proposal, so undoing it means removing it.
      if (r.Before == "null") {
        if (auto d = tx.Exec(wctx, kDelete, {r.ID}); !d) return fail(d.error());
        continue;
      }
      std::string text;
      if (auto t = tx.QueryRow(wctx, "SELECT $1 ->> 'text'", {r.Before}).Scan(text); !t) return fail(t.error());
      // The old text may have been deleted by the user's wish since; the write policy is asked
      // again so that an undo does not bring it back.
      auto d = deleted_text(wctx, tx, project_id, text);
      if (!d) return fail(d.error());
      if (*d) return fail(ErrStale);
      if (auto u = tx.Exec(wctx, kRestore, {r.ID, r.Before}); !u) return fail(u.error());
    }
    // Set last, after every record has been restored.
    if (auto r = tx.Exec(wctx, kUndone, {batch_id}); !r) return fail(r.error());
    return {};
  });
  if (!w) return fail(w.error().wrap("undo consolidation"));
  return {};
}

}  // namespace morvalix::store::consolidation
