// Operations that add, replace, retire and take back records on someone's
// behalf: model batches, the user's replacement and retirement, the undo of
// one run's captures and the archiving of stale automatic records.
#include <algorithm>
#include <utility>

#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/memorystore/internal.h"
#include "server/internal/store/memorystore/keyfill/keyfill.h"
#include "server/internal/store/memorystore/store.h"
#include "server/internal/store/memorystore/writepolicy/writepolicy.h"

namespace morvalix::store::memorystore {

namespace {

bool is_user(const std::optional<std::string>& s) { return s && *s == "user"; }
// Counts as the user's word when the user either wrote the record or is named as having stated it.
// An unset StatedBy counts as not the user.
bool users(const Memory& m) { return m.Origin == "user" || is_user(m.StatedBy); }
bool active_status(std::string_view s) { return s == "auto" || s == "verified"; }

// Has to run before the writes it describes. A batch sets it again for each operation that reaches
// the write step, so one operation's source does not carry over to the next.
constexpr std::string_view kSetSource = "UPDATE write_context SET source = $1";

// The target as the operation may see it: global or of the operation's
// project, and of no staff agent or the operation's. $1 target, $2 project,
// $3 staff agent, $4..$7 the operation's scope, kind, project and staff agent.
constexpr std::string_view kTarget = R"(
SELECT status, kind, text, origin, stated_by, created_at,
       scope = $4 AND kind = $5 AND project_id IS $6 AND staff_agent_id IS $7
FROM memories
WHERE id = $1
  AND (scope = 'global' OR ($2 <> '' AND project_id = $2))
  AND (staff_agent_id IS NULL OR staff_agent_id IS $3)
)";

// Selecting from memories makes an unknown id insert nothing instead of failing, and id <> $1
// stops a record from linking to itself. A link that exists already is left as it is.
constexpr std::string_view kRelated = R"(
INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin, weight)
SELECT $1, 'memory', id, 'related_to', 'model', 1 FROM memories WHERE id = $2 AND id <> $1
ON CONFLICT (from_memory, to_type, to_ref, relation) DO NOTHING
)";

// The successor's id written here is what kRestore later searches for when a run is undone.
constexpr std::string_view kMarkSuperseded = R"(
UPDATE memories SET status = 'superseded', superseded_by = $2, updated_at = now() WHERE id = $1
)";

// Takes captures that are still automatic; one that has since been verified or has otherwise
// changed status stays out of the undo.
constexpr std::string_view kRunCaptures = R"(
SELECT id FROM memories WHERE source_thread_id = $1 AND source_run_id = $2 AND status = 'auto'
)";

constexpr std::string_view kRestore = R"(
UPDATE memories SET status = previous_status, superseded_by = NULL, updated_at = now()
WHERE status = 'superseded' AND previous_status IS NOT NULL
  AND superseded_by IN (SELECT value FROM json_each($1))
)";

// Age counts from the latest of creation, last use and last review. The coalesce calls matter
// because SQLite's max() of several values is NULL when one of them is. Created on day 1, used on
// day 40 and not reviewed gives 40, so a cutoff of day 30 leaves the record alone. IS NOT keeps
// rows with no stated_by in the running, where <> would skip them.
constexpr std::string_view kArchiveStale = R"(
UPDATE memories SET status = 'archived', updated_at = now()
WHERE status = 'auto' AND origin <> 'user' AND stated_by IS NOT 'user'
  AND max(coalesce(last_used_at, created_at), coalesce(reviewed_at, created_at), created_at) < $1
)";

// A default Target stands for one the operation may not see: it is not replaceable, has no time
// and no status, and so sends apply_op on to a plain add.
struct Target {
  std::string Status;
  std::string Kind;
  std::string Text;
  std::string Origin;
  std::optional<std::string> StatedBy;
  std::optional<timefmt::Time> CreatedAt;
  // True when the scope, kind, project and staff agent all equal the operation's, so that a
  // replacement would land in the same place.
  bool Replaceable = false;
  // Such a target gives way just to an operation that comes from the user.
  bool trusted() const { return Status == "verified" || Origin == "user" || is_user(StatedBy); }
};

Result<Target> read_target(const Context& ctx, db::Tx& tx, const std::string& project_id, const MemoryOp& op) {
  Target t;
  timefmt::Time created{};
  const Memory& m = op.Record;
  // The staff agent is passed twice: once to decide visibility, where a target without one also
  // fits, and once for the exact comparison behind Replaceable.
  auto r = tx.QueryRow(ctx, kTarget, {op.TargetID, project_id, m.StaffAgentID, m.Scope, m.Kind, m.ProjectID, m.StaffAgentID})
               .Scan(t.Status, t.Kind, t.Text, t.Origin, t.StatedBy, created, t.Replaceable);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return Target{};
    return fail(r.error());
  }
  t.CreatedAt = created;
  return t;
}

// The statement time of an operation when it is set and not in the future.
std::optional<timefmt::Time> said_at(const Memory& m, timefmt::Time now) {
  if (m.CreatedAt == timefmt::Time{} || m.CreatedAt > now) return std::nullopt;
  return m.CreatedAt;
}

Result<void> link_related(const Context& ctx, db::Tx& tx, const std::string& id, const std::vector<std::string>& related) {
  for (const auto& other : related) {
    if (auto r = tx.Exec(ctx, kRelated, {id, other}); !r) return fail(r.error());
  }
  return {};
}

// Works on a copy, so the operation keeps its own values. New records start unpinned, and a
// missing or future statement time is passed on as the zero time.
Result<std::string> insert_op(const Context& ctx, db::Tx& tx, const MemoryOp& op) {
  Memory m = op.Record;
  m.Pinned = false;
  auto when = said_at(m, timefmt::now());
  m.CreatedAt = when.value_or(timefmt::Time{});
  return insertRecord(ctx, tx, m);
}

// Returns 1 when a record was inserted and 0 when the statement only reinforced one that exists.
// In that second case no source, link or subject step follows.
Result<std::int64_t> add_memory(const Context& ctx, db::Tx& tx, MemoryOp& op) {
  if (auto r = writepolicy::SubjectProposal(ctx, tx, op.Record); !r) return fail(r.error());
  auto repeated = writepolicy::Reinforce(ctx, tx, op.Record);
  if (!repeated) return fail(repeated.error());
  if (*repeated) return 0;
  auto id = insert_op(ctx, tx, op);
  if (!id) return fail(id.error());
  if (auto r = writepolicy::RecordSource(ctx, tx, *id, op.Record.SourceRunID); !r) return fail(r.error());
  if (auto r = link_related(ctx, tx, *id, op.RelatedIDs); !r) return fail(r.error());
  // Needs the new record's id, so it comes after the insert; records without a subject skip it.
  if (!op.Record.Subject.empty()) {
    if (auto r = keyfill::Demote(ctx, tx, *id); !r) return fail(r.error());
  }
  return 1;
}

// Puts a successor in place of the target. The successor is a duplicate found elsewhere or else a
// newly inserted record, and its id must be known before the target can be marked.
Result<std::int64_t> supersede(const Context& ctx, db::Tx& tx, MemoryOp& op) {
  std::optional<Memory> dup;
  if (auto d = writepolicy::Duplicate(ctx, tx, op.Record); d) {
    dup = std::move(*d);
  } else if (!d.error().is(db::ErrNoRows)) {
    return fail(d.error());
  }
  // The same statement exists but is no longer active, for example archived. It is not brought
  // back unless the new one is verified, and the target stays as it was.
  if (dup && !active_status(dup->Status) && op.Record.Status != "verified") return 0;
  if (op.Record.Status == "verified") op.Record.Origin = "user";
  std::string successor;
  // When the duplicate is the target itself it cannot be its own successor, so a new record is
  // inserted.
  if (dup && dup->ID != op.TargetID) successor = dup->ID;
  if (successor.empty()) {
    auto id = insert_op(ctx, tx, op);
    if (!id) return fail(id.error());
    successor = *id;
  } else if (op.Record.Status == "verified") {
    if (auto r = writepolicy::Promote(ctx, tx, successor, op.Record); !r) return fail(r.error());
  }
  if (auto r = tx.Exec(ctx, kMarkSuperseded, {op.TargetID, successor}); !r) return fail(r.error());
  if (auto r = writepolicy::RecordSource(ctx, tx, successor, op.Record.SourceRunID); !r) return fail(r.error());
  if (auto r = link_related(ctx, tx, successor, op.RelatedIDs); !r) return fail(r.error());
  if (!op.Record.Subject.empty()) {
    if (auto r = keyfill::Demote(ctx, tx, successor); !r) return fail(r.error());
  }
  return 1;
}

// Decides how an operation with a target is carried out; the order of the checks matters, as each
// relies on the earlier ones having returned. Operations other than update and supersede go
// straight to the add.
Result<std::int64_t> apply_op(const Context& ctx, db::Tx& tx, const std::string& project_id, MemoryOp& op) {
  if (op.Op != "update" && op.Op != "supersede") return add_memory(ctx, tx, op);
  auto target = read_target(ctx, tx, project_id, op);
  if (!target) return fail(target.error());
  // Procedures are not changed through this path, and the operation is dropped.
  if (target->Kind == "procedure") return 0;
  // An older statement must not replace a newer one: said at 09:00 against a target created at
  // 10:00, it is added as a record of its own. Equal times go on.
  if (auto when = said_at(op.Record, timefmt::now()); when && target->CreatedAt && *when < *target->CreatedAt) {
    return add_memory(ctx, tx, op);
  }
  const bool is_protected = target->trusted() && !users(op.Record);
  // Same wording after normalising, so there is nothing to replace. The repeat is recorded as
  // evidence and counts as no change.
  if (target->Replaceable && active_status(target->Status) &&
      memory::safety::Normalize(target->Text) == memory::safety::Normalize(op.Record.Text)) {
    if (auto r = writepolicy::RepeatEvidence(ctx, tx, op.TargetID, is_protected, op.Record); !r) return fail(r.error());
    return 0;
  }
  // The target stays untouched and the new text is kept beside it as a proposal.
  if (is_protected) {
    op.Record.Status = "proposed";
    return add_memory(ctx, tx, op);
  }
  if (target->Replaceable && op.Record.Status != "proposed" && active_status(target->Status)) {
    // Keeps the standing of the record being replaced. A target of this kind gets here just for an
    // operation of the user's, since others were turned into proposals above.
    if (target->Status == "verified" || target->Origin == "user") op.Record.Status = "verified";
    return supersede(ctx, tx, op);
  }
  // Reached when the target is not visible, not active or in a different place, or when the
  // operation is itself a proposal.
  return add_memory(ctx, tx, op);
}

// Cleans the operation in place; false drops it.
bool prepare_op(MemoryOp& op) {
  Memory& m = op.Record;
  clean_keys(m);
  // Trimmed first, so the checks below see the text that will be stored.
  m.Text = std::string(text::trim_space(m.Text));
  if (auto r = memory::safety::Scan(m.Text); !r) {
    // Logs the reason and the kind but not the text itself.
    log::warn("memory suggestion dropped", {{"reason", r.error().message()}, {"kind", m.Kind}});
    return false;
  }
  memory::safety::Memory check{m.Kind, m.Text, m.Status, m.Origin, m.StatedBy, m.SourceKind, m.Quote};
  if (!memory::safety::CaptureEligible(check)) return false;
  // Shortened after the eligibility check, which gets the quote at full length.
  cut_quote(m);
  if (m.Origin.empty()) m.Origin = m.Status == "proposed" ? "suggest" : "auto";
  return true;
}

}  // namespace

// Dropped and previously deleted operations are skipped, while an error ends the whole batch. The
// operations are edited in place, and the result adds up the 0 or 1 each one reports.
Result<std::int64_t> applyOps(const Context& ctx, db::Tx& tx, const std::string& project_id, std::vector<MemoryOp>& ops) {
  std::int64_t changed = 0;
  for (auto& op : ops) {
    if (!prepare_op(op)) continue;
    // Read after prepare_op, which fills in an empty origin, and before apply_op, which may change
    // the record.
    const std::string source = users(op.Record) ? "user" : op.Record.Origin;
    auto deleted = writepolicy::Deleted(ctx, tx, op.Record);
    if (!deleted) return fail(deleted.error());
    if (*deleted) continue;
    if (auto r = tx.Exec(ctx, kSetSource, {source}); !r) return fail(r.error());
    auto n = apply_op(ctx, tx, project_id, op);
    if (!n) return fail(n.error());
    changed += *n;
  }
  return changed;
}

Result<std::int64_t> Store::ApplyMemoryOps(const Context& ctx, const std::string& project_id, std::vector<MemoryOp> ops) {
  std::int64_t changed = 0;
  auto w = db_.ChangeRecords(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    auto n = applyOps(wctx, tx, project_id, ops);
    if (!n) return fail(n.error());
    changed = *n;
    return {};
  });
  if (!w) return fail(w.error().wrap("apply memory ops"));
  return changed;
}

// An empty text retires the record with no successor; other text replaces it with a verified
// record of the user's. Either way the result is the old record as it now stands, not the
// successor.
Result<Memory> Store::SupersedeMemory(const Context& ctx, const std::string& id, const std::string& new_text) {
  if (auto r = memory::safety::Scan(new_text); !r) return fail(r.error());
  auto w = db_.ChangeRecords(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    auto cur = read_memory(wctx, tx, id);
    if (!cur) return fail(cur.error());
    if (new_text.empty()) {
      if (auto r = tx.Exec(wctx, "UPDATE memories SET status = 'superseded', updated_at = now() WHERE id = $1", {id});
          !r) {
        return fail(r.error());
      }
      return {};
    }
    MemoryOp op;
    Memory& m = op.Record;
    // Taking over the scope, project, kind and staff agent keeps the successor visible in the same
    // places as the record it replaces.
    m.Scope = cur->Scope;
    m.ProjectID = cur->ProjectID;
    m.Kind = cur->Kind;
    m.SourceKind = cur->SourceKind;
    m.StaffAgentID = cur->StaffAgentID;
    m.CreatedAt = cur->CreatedAt;
    m.Text = new_text;
    // Verified also lets supersede() use an inactive duplicate, which it promotes instead of
    // giving up.
    m.Status = "verified";
    m.Origin = "user";
    op.TargetID = id;
    auto n = supersede(wctx, tx, op);
    if (!n) return fail(n.error());
    return {};
  });
  if (!w) {
    // Returned without wrapping, so callers get the plain not-found error.
    if (w.error().is(ErrMemoryNotFound)) return fail(ErrMemoryNotFound);
    return fail(w.error().wrap("supersede memory"));
  }
  return read_memory(ctx, db_, id);
}

Result<void> Store::UndoMemoryRun(const Context& ctx, const std::string& thread_id, const std::string& run_id) {
  auto w = db_.ChangeRecords(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    // Collected up front because the restore and the delete must work on the same set.
    auto ids = db::CollectRows(tx.Query(wctx, kRunCaptures, {thread_id, run_id}), db::RowToValue<std::string>);
    if (!ids) return fail(ids.error());
    if (ids->empty()) return {};
    // Comes before the delete: records replaced by this run's captures get their earlier status
    // back and lose the link while the captures still exist.
    if (auto r = tx.Exec(wctx, kRestore, {db::Array(*ids)}); !r) return fail(r.error());
    if (auto r = tx.Exec(wctx, "DELETE FROM memories WHERE id IN (SELECT value FROM json_each($1))", {db::Array(*ids)});
        !r) {
      return fail(r.error());
    }
    return {};
  });
  if (!w) return fail(w.error().wrap("undo memory run"));
  return {};
}

Result<std::int64_t> Store::ArchiveStaleMemories(const Context& ctx, timefmt::Time cutoff) {
  std::int64_t n = 0;
  auto w = db_.ChangeRecords(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    if (auto r = tx.Exec(wctx, kSetSource, {"auto"}); !r) return fail(r.error());
    auto tag = tx.Exec(wctx, kArchiveStale, {cutoff});
    if (!tag) return fail(tag.error());
    n = tag->RowsAffected();
    return {};
  });
  if (!w) return fail(w.error().wrap("archive stale memories"));
  return n;
}

}  // namespace morvalix::store::memorystore
