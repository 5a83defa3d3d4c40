/*
 * Turns the commands recorded in a passed task into "verify" and "setup" procedure memories for a
 * project. Capture reads them out of a plan's evidence; Learn later loads such commands from a
 * merged note, renders a text per purpose and hands each to learnSet, which reinforces, replaces
 * or only proposes. A row that is verified or came from the user is not overwritten by learning.
 * PreparePatch serves edits instead, retiring rival procedures before a row is confirmed. The
 * database steps run in the caller's transaction, so the caller must roll back on error.
 */
#include "server/internal/store/procedurestore/procedurestore.h"

#include "common/json/json.h"
#include "common/log/log.h"
#include "server/internal/memory/procedure/procedure.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/lessonstore/lessonstore.h"
#include "server/internal/store/memorystore/writepolicy/writepolicy.h"

namespace morvalix::store::procedurestore {

namespace {

constexpr std::string_view kIsProcedure = "SELECT EXISTS (SELECT 1 FROM memories WHERE id = $1 AND kind = 'procedure')";

// Moves the other active rows of the same project and purpose out of the active statuses and
// points them at $1. IS is used for project_id because it also matches NULL with NULL, which =
// would not.
constexpr std::string_view kRetireOthers = R"(
UPDATE memories SET status = 'superseded', superseded_by = $1, updated_at = now()
WHERE kind = 'procedure' AND status IN ('auto', 'verified') AND id <> $1
  AND project_id IS (SELECT project_id FROM memories WHERE id = $1)
  AND procedure_purpose = (SELECT procedure_purpose FROM memories WHERE id = $1)
)";

// A note that isn't merged yields no row, just like an unknown id. The left join keeps notes
// without a plan, whose thread becomes ''; the upsert turns that back into NULL.
constexpr std::string_view kNote = R"(
SELECT n.project_id, coalesce(p.thread_id, ''), n.procedure_commands
FROM plan_notes n LEFT JOIN agent_plans p ON p.id = n.plan_id
WHERE n.id = $1 AND n.merged_at IS NOT NULL
)";

// Reads at most one row in practice, since the upsert's conflict target relies on a unique index
// over project and purpose for these statuses.
constexpr std::string_view kActive = R"(
SELECT id, text, status, origin, stated_by FROM memories
WHERE project_id = $1 AND kind = 'procedure' AND procedure_purpose = $2 AND status IN ('auto', 'verified')
)";

constexpr std::string_view kReinforce =
    "UPDATE memories SET reinforced_count = reinforced_count + 1, last_seen_at = now() WHERE id = $1";

// The conflict target names the partial unique index of the status.
constexpr std::string_view kUpsertHead = R"(
INSERT INTO memories(scope, project_id, kind, text, status, origin, source_thread_id, procedure_purpose, last_seen_at)
VALUES ('project', $1, 'procedure', $2, $3, 'auto', nullif($4, ''), $5, now())
ON CONFLICT (project_id, procedure_purpose) WHERE kind = 'procedure' AND )";
// Bare column names mean the row before the update, so the comparisons still see the old text
// although text is assigned too. The comparison counts as 1 or 0: a count of 4 becomes 5 for the
// same text and stays 4 for a new one. Only a changed text moves updated_at, while last_seen_at
// moves either way.
constexpr std::string_view kUpsertTail = R"( DO UPDATE SET
  reinforced_count = reinforced_count + (text = excluded.text),
  updated_at = CASE WHEN text = excluded.text THEN updated_at ELSE now() END,
  text = excluded.text, status = excluded.status, origin = 'auto',
  source_thread_id = excluded.source_thread_id, last_seen_at = now()
)";

using memory::procedure::Check;

// Missing or null input gives an empty list, but a wrong shape fails the whole list. Inside an
// object, a field of the wrong type is skipped and keeps its default, so an exit_code of "0" in
// quotes isn't read as a number.
Result<std::vector<Check>> checks(const json::Value& v) {
  std::vector<Check> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail(Error("checks are not a list"));
  for (const auto& c : v) {
    if (!c.is_object()) return fail(Error("a check is not an object"));
    Check k;
    if (auto cmd = c.find("command"); cmd != c.end() && cmd->is_string()) k.Command = cmd->get<std::string>();
    if (auto code = c.find("exit_code"); code != c.end() && code->is_number_integer()) k.ExitCode = code->get<std::int64_t>();
    if (auto res = c.find("result"); res != c.end() && res->is_string()) k.Result = res->get<std::string>();
    out.push_back(std::move(k));
  }
  return out;
}

Result<json::Value> decode(std::string_view text, std::string_view what) {
  // The false argument turns exceptions off; a syntax error then shows up as a discarded value,
  // which becomes an ordinary error.
  auto v = json::Value::parse(text, nullptr, false);
  if (v.is_discarded()) return fail(Error(std::string(what) + " does not decode"));
  return v;
}

// True if any one of the three marks is present. An empty stated_by compares unequal to "user", so
// an auto row of auto origin with no speaker is unprotected.
bool isProtected(const std::string& status, const std::string& origin, const std::optional<std::string>& stated_by) {
  return status == "verified" || origin == "user" || stated_by == "user";
}

}  // namespace

// Returns an empty map when no matching done task carries a passing verdict. Missing evidence is
// passed over, while evidence that is present but undecodable is an error.
Result<planstore::ProcedureCommands> Capture(const std::string& task_id, const Plan& plan) {
  planstore::ProcedureCommands out;
  if (!plan.tasks) return out;
  for (const auto& t : *plan.tasks) {
    if (t.task_id != task_id || t.status != "done" || t.evidence.empty()) continue;
    auto evidence = decode(t.evidence, "task evidence");
    if (!evidence) return fail(evidence.error());
    if (!evidence->is_object()) continue;
    auto qa_it = evidence->find("qa");
    if (qa_it == evidence->end() || qa_it->is_null()) continue;
    json::Value qa = *qa_it;
    // Kept either as the verdict itself or as its JSON text.
    if (qa.is_string()) {
      // Empty text counts as no verdict. Other text is decoded once more, so the string
      // "{\"verdict\":\"pass\"}" ends up as the same object as an inline verdict.
      if (qa.get<std::string>().empty()) continue;
      auto inner = decode(qa.get<std::string>(), "qa evidence");
      if (!inner) return fail(inner.error());
      qa = std::move(*inner);
    }
    if (!qa.is_object()) return fail(Error("qa evidence does not decode"));
    const auto verdict = qa.find("verdict");
    // Anything but an exact "pass" ends the scan, so commands from a failed check are not captured
    // from this task.
    if (verdict == qa.end() || !verdict->is_string() || verdict->get<std::string>() != "pass") return out;
    auto qa_checks = checks(qa.value("checks", json::Value()));
    if (!qa_checks) return fail(qa_checks.error().wrap("qa evidence"));
    out["verify"] = memory::procedure::Commands(*qa_checks);
    // Setup commands come from the plan's shared work checkpoint, not from the task. Without a
    // checkpoint the list stays empty, yet the "setup" key is still set beside "verify".
    std::vector<Check> setup;
    if (plan.work && !plan.work->checkpoint.empty()) {
      auto cp = decode(plan.work->checkpoint, "work checkpoint");
      if (!cp) return fail(cp.error());
      if (cp->is_object()) {
        auto s = checks(cp->value("setup_commands", json::Value()));
        if (!s) return fail(s.error().wrap("work checkpoint"));
        setup = std::move(*s);
      }
    }
    out["setup"] = memory::procedure::Commands(setup);
  }
  return out;
}

// The status chooses the conflict predicate: a proposal can only collide with another proposal,
// and an auto text only with the active row. That lets a proposal sit beside a protected procedure
// without touching it.
Result<void> upsertSet(const Context& ctx, db::Tx& tx, const std::string& project_id, const std::string& thread_id,
                       const std::string& purpose, const std::string& text, const std::string& status) {
  const std::string sql = std::string(kUpsertHead) +
                          (status == "proposed" ? "status = 'proposed'" : "status IN ('auto', 'verified')") +
                          std::string(kUpsertTail);
  if (auto r = tx.Exec(ctx, sql, {project_id, text, status, thread_id, purpose}); !r) return fail(r.error());
  return {};
}

// Returns success when the text is dropped by the safety scan or matches a deleted memory, so
// Learn goes on with the next purpose.
Result<void> learnSet(const Context& ctx, db::Tx& tx, const std::string& project_id, const std::string& thread_id,
                      const std::string& purpose, const std::string& text) {
  if (auto s = memory::safety::Scan(text); !s) {
    log::warn("memory suggestion dropped", {{"reason", s.error().message()}});
    return {};
  }
  Memory m;
  m.Scope = "project";
  m.ProjectID = project_id;
  m.Kind = "procedure";
  m.Text = text;
  auto deleted = memorystore::writepolicy::Deleted(ctx, tx, m);
  if (!deleted) return fail(deleted.error());
  if (*deleted) return {};
  std::string id, active_text, status, origin;
  std::optional<std::string> stated_by;
  auto active = tx.QueryRow(ctx, kActive, {project_id, purpose}).Scan(id, active_text, status, origin, stated_by);
  // No active row is a normal case here; other errors stop the learning.
  if (!active && !active.error().is(db::ErrNoRows)) return fail(active.error());
  const bool has_active = static_cast<bool>(active);
  const bool guarded = has_active && isProtected(status, origin, stated_by);
  // An identical text needs no new row. A protected one is left fully untouched, and an
  // unprotected one only gains a count and a newer last_seen_at.
  if (has_active && active_text == text) {
    if (guarded) return {};
    if (auto r = tx.Exec(ctx, kReinforce, {id}); !r) return fail(r.error());
    return {};
  }
  // For a differing text, a verified "make test" stays active while the new text is stored as
  // proposed; an unprotected row is overwritten in place as auto.
  return upsertSet(ctx, tx, project_id, thread_id, purpose, text, guarded ? "proposed" : "auto");
}

Result<void> Learn(const Context& ctx, db::Tx& tx, std::int64_t note_id) {
  std::string project_id, thread_id, commands_text;
  if (auto r = tx.QueryRow(ctx, kNote, {note_id}).Scan(project_id, thread_id, commands_text); !r) return fail(r.error());
  // Set ahead of the memory writes that follow in this transaction, so they run with the source
  // already marked as auto.
  if (auto r = tx.Exec(ctx, "UPDATE write_context SET source = 'auto'"); !r) return fail(r.error());
  auto commands = decode(commands_text, "procedure commands");
  if (!commands) return fail(commands.error());
  for (const std::string purpose : {"verify", "setup"}) {
    std::vector<std::string> list;
    // Decoded commands of another shape, or a purpose that isn't an array, leave the list empty;
    // entries that aren't strings are skipped.
    if (commands->is_object()) {
      if (auto it = commands->find(purpose); it != commands->end() && it->is_array()) {
        for (const auto& c : *it) {
          if (c.is_string()) list.push_back(c.get<std::string>());
        }
      }
    }
    const std::string text = memory::procedure::Text(purpose, list);
    if (text.empty()) continue;
    if (auto r = learnSet(ctx, tx, project_id, thread_id, purpose, text); !r) return fail(r.error());
  }
  // Runs even when neither purpose gave a text, so lessons from the note don't depend on its
  // commands.
  return lessonstore::Learn(ctx, tx, note_id);
}

// Call it before applying the patch, in the same transaction, and apply the patch it may have
// changed. Ids that are unknown or belong to another kind of memory pass through untouched.
Result<void> PreparePatch(const Context& ctx, db::Tx& tx, const std::string& id, MemoryPatch& patch) {
  bool procedure = false;
  if (auto r = tx.QueryRow(ctx, kIsProcedure, {id}).Scan(procedure); !r) return fail(r.error());
  if (!procedure) return {};
  // Editing the text without naming a status counts as verifying it; an explicit status in the
  // patch is kept.
  if (patch.Text && !patch.Status) patch.Status = "verified";
  if (patch.Status == "verified" || patch.Confirm) {
    // Rivals must leave the active statuses first, because the unique index allows one active
    // procedure per project and purpose and would reject a second.
    if (auto r = tx.Exec(ctx, kRetireOthers, {id}); !r) return fail(r.error());
  }
  return {};
}

}  // namespace morvalix::store::procedurestore
