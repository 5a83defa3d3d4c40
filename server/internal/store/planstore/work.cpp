/*
 * Loads and saves the working state of a plan, which is spread over its work row, the plan row,
 * the tasks with their snapshot history, and the baselines. Loading reads the work row first,
 * fills fields from the checkpoint document, then adds tasks and baselines. Some checkpoint parts
 * fail the load when they have the wrong kind, while others are left empty. Saving upserts the
 * rows inside one write transaction, and lessons are scored before the task rows they are compared
 * with get replaced.
 */
#include <algorithm>
#include <map>
#include <string>

#include "common/jsonread/parse.h"
#include "server/internal/store/lessonstore/lessonstore.h"
#include "server/internal/store/planstore/store.h"

namespace morvalix::store::planstore {
namespace {

// The checkpoint is the work engine's document; later members of the same
// name win, as they do for the engine's own decoder.
constexpr jsonread::ParseOptions kLenient{.duplicates = jsonread::Duplicates::last_wins};

// NULL for an empty document, else its text.
std::optional<std::string> null_json(const std::string& text) {
  // Empty text stands for a missing document in memory; the readers turn NULL back into empty text
  // with value_or.
  if (text.empty()) return std::nullopt;
  return text;
}

// The written text of one member of the object that text holds (the last
// one of that name); nullopt when text is no object or lacks the member.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view key) {
  // The returned view outlives this local member list, so it is relied on to point into the
  // caller's text, which must stay alive and unchanged while the view is in use.
  auto members = jsonread::object_members(text);
  if (!members) return std::nullopt;
  std::optional<std::string_view> out;
  for (const auto& m : *members) {
    // The loop runs on after a match so that the last duplicate wins, in line with kLenient;
    // stopping early would make raw and parsed reads disagree.
    if (m.key == key) out = m.value;
  }
  return out;
}

// For members taken as raw text, where there is no parsed value to ask.
bool is_null_text(std::string_view v) { return v == "null"; }

// ---- load ----

Result<void> decode_checkpoint_state(PlanWork& w) {
  // These members steer the work, so a wrong kind fails the load, unlike in load_qa_state. A
  // member that is absent or null leaves the field at its default.
  auto cp = jsonread::parse(w.checkpoint, kLenient);
  if (!cp) return fail(cp.error().wrap("decode checkpoint"));
  // A null document counts as having no state, whereas a list or a number is an error.
  if (cp->is_null()) return {};
  if (!cp->is_object()) return fail(Error("decode checkpoint: not an object"));
  if (cp->contains("project_prepared") && !(*cp)["project_prepared"].is_null()) {
    const auto& v = (*cp)["project_prepared"];
    if (!v.is_boolean()) return fail(Error("decode checkpoint: project_prepared is not a boolean"));
    w.project_prepared = v.get<bool>();
  }
  if (cp->contains("activity") && !(*cp)["activity"].is_null()) {
    auto a = read_work_activity((*cp)["activity"]);
    if (!a) return fail(a.error().wrap("decode checkpoint"));
    w.activity = std::move(*a);
  }
  if (cp->contains("merge") && !(*cp)["merge"].is_null()) {
    auto m = read_merge_state((*cp)["merge"]);
    if (!m) return fail(m.error().wrap("decode checkpoint"));
    w.merge = std::move(*m);
  }
  return {};
}

// The final acceptance's result, the hand-off count and the analyst's view.
// Each part that does not decode is left empty: none of them may stop a
// plan from loading.
void load_qa_state(store::Plan& plan) {
  PlanWork& w = *plan.work;
  // Handled before the checkpoint is looked at, so an unreadable checkpoint does not cost the plan
  // its result.
  if (!w.final_acceptance.empty()) {
    auto fa = jsonread::parse(w.final_acceptance, kLenient);
    if (fa && fa->is_object() && fa->contains("result") && (*fa)["result"].is_string()) {
      plan.result = (*fa)["result"].get<std::string>();
    }
  }

  // From here values are gathered in locals, and an early return leaves both handoff_count and
  // analyst untouched.
  auto cp = jsonread::parse(w.checkpoint, kLenient);
  if (!cp || !cp->is_object()) return;
  std::int64_t handoffs = 0;
  if (cp->contains("handoff_count") && !(*cp)["handoff_count"].is_null()) {
    const auto& v = (*cp)["handoff_count"];
    // A count of another kind, such as "many", gives up on the analysis as well, even when the
    // analysis itself is readable.
    if (!v.is_number_integer()) return;
    handoffs = v.get<std::int64_t>();
  }
  std::string run_id, at;
  std::map<std::string, std::string_view> tasks;  // sorted by id as bytes
  // Taken as written text instead of from cp, so that a number such as 2.0 keeps its spelling in
  // the result. The views stored in tasks depend on w.checkpoint staying unchanged until the
  // writer is done.
  auto analysis_text = raw_member(w.checkpoint, "analysis");
  if (analysis_text && !is_null_text(*analysis_text)) {
    auto analysis = jsonread::parse(*analysis_text, kLenient);
    if (!analysis || !analysis->is_object()) return;
    // Both texts are optional: absent or null leaves them empty, while another kind drops the
    // analysis and the hand-off count.
    for (auto [key, dest] : {std::pair{"run_id", &run_id}, std::pair{"at", &at}}) {
      if (!analysis->contains(key) || (*analysis)[key].is_null()) continue;
      if (!(*analysis)[key].is_string()) return;
      *dest = (*analysis)[key].get<std::string>();
    }
    auto tasks_text = raw_member(*analysis_text, "tasks");
    if (tasks_text && !is_null_text(*tasks_text)) {
      auto members = jsonread::object_members(*tasks_text);
      if (!members) return;
      // A repeated id overwrites the earlier entry, so here too the last one wins.
      for (const auto& m : *members) tasks[m.key] = m.value;
    }
  }
  // Set before the task checks below, so the count survives when there are no tasks or one of them
  // cannot be compacted.
  w.handoff_count = handoffs;
  // An analysis without tasks leaves the view empty instead of producing an object with an empty
  // list.
  if (tasks.empty()) return;
  json::Writer out;
  out.begin_object().member("at", at).member("run_id", run_id).key("tasks").begin_array();
  // The ids only decide the order and are not written out: T2, T10 and T1 come out as the values
  // of T1, T10, T2.
  for (const auto& [id, raw] : tasks) {
    auto c = jsonread::compact(raw);
    // The partial output is thrown away, since w.analyst is assigned only once the list is
    // complete.
    if (!c) return;
    out.raw(*c);
  }
  out.end_array().end_object();
  w.analyst = out.take();
}

// The closing message the lead wrote when the plan settled, when the
// checkpoint holds a readable one.
void load_closing(PlanWork& w) {
  auto closing = raw_member(w.checkpoint, "closing");
  if (!closing || is_null_text(*closing)) return;
  auto message = raw_member(*closing, "message");
  if (!message || is_null_text(*message)) return;
  // The decoded record is used only as a test. What gets stored is the original message compacted,
  // not a rewritten form of the record.
  if (!contract::read_work_closing(*message)) return;
  auto c = jsonread::compact(*message);
  if (c) w.closing = std::move(*c);
}

// The order must match the targets of Scan in read_work_row, because the values are assigned by
// position.
constexpr std::string_view kWorkColumns =
    "status, branch, worktree, commits, dirty_checkout, runs_used, tokens_used, decision, final_acceptance, "
    "checkpoint, git_dir, setup_ok, repo_key, base_branch, merged";

// An empty optional means that the plan has no work row, which the callers treat as normal; a
// query or decode failure is an error instead.
Result<std::optional<PlanWork>> read_work_row(const Context& ctx, db::Querier& q, const std::string& plan_id) {
  PlanWork w;
  std::string commits;
  // These columns may be NULL, so they are scanned into optionals and not straight into the work
  // state.
  std::optional<std::string> decision, final_acceptance, merged;
  auto r = q.QueryRow(ctx, "SELECT " + std::string(kWorkColumns) + " FROM agent_plan_work WHERE plan_id = $1", {plan_id})
               .Scan(w.status, w.branch, w.worktree, commits, w.dirty_checkout, w.runs_used, w.tokens_used, decision,
                     final_acceptance, w.checkpoint, w.git_dir, w.setup_ok, w.repo_key, w.base_branch, merged);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return std::optional<PlanWork>();
    return fail(r.error());
  }
  // The text must always parse here; save_work_row keeps to that by writing an empty list as an
  // array, not as empty text.
  auto list = jsonread::parse(commits, kLenient);
  if (!list) return fail(list.error().wrap("decode work commits"));
  auto c = read_work_commits(*list);
  if (!c) return fail(c.error().wrap("decode work commits"));
  w.commits = std::move(*c);
  if (decision) {
    auto v = jsonread::parse(*decision, kLenient);
    if (!v) return fail(v.error().wrap("decode work decision"));
    // SQL NULL and a JSON null both mean that there is no decision; the merge below follows the
    // same rule.
    if (!v->is_null()) {
      auto d = read_work_decision(*v);
      if (!d) return fail(d.error().wrap("decode work decision"));
      w.decision = std::move(*d);
    }
  }
  if (merged) {
    auto v = jsonread::parse(*merged, kLenient);
    if (!v) return fail(v.error().wrap("decode work merge"));
    if (!v->is_null()) {
      auto m = read_work_merge(*v);
      if (!m) return fail(m.error().wrap("decode work merge"));
      w.merged = std::move(*m);
    }
  }
  w.final_acceptance = final_acceptance.value_or("");
  return std::optional<PlanWork>(std::move(w));
}

// A task's status time: the first snapshot after the last one that showed
// another status; with no such snapshot, the first one of all.
constexpr std::string_view kTaskQuery =
    "SELECT t.task_id, t.status, t.round, t.worker_id, t.commits, t.evidence, t.dev_report, t.review, "
    "(SELECT h.created_at FROM agent_task_history h WHERE h.plan_id = t.plan_id AND h.task_id = t.task_id "
    "AND h.id > COALESCE((SELECT MAX(d.id) FROM agent_task_history d WHERE d.plan_id = t.plan_id "
    "AND d.task_id = t.task_id AND (d.snapshot ->> '$.status') IS NOT t.status), 0) "
    "ORDER BY h.id LIMIT 1) "
    "FROM agent_tasks t WHERE t.plan_id = $1 AND t.task_id IN ("
    "SELECT e.value ->> '$.id' FROM agent_plans p, json_each(p.plan, '$.tasks') e WHERE p.id = $1) "
    "ORDER BY t.task_id";

// Scan order must follow the columns of kTaskQuery, whose last one is the status time. With
// snapshots 1 developing, 2 checking, 3 developing and 4 developing, the last differing one is 2,
// so the time of 3 is taken. Without snapshots the time stays unset.
Result<AgentTask> scan_task(db::Rows& rows) {
  AgentTask t;
  std::string commits;
  std::optional<std::string> dev_report, review;
  auto r = rows.Scan(t.task_id, t.status, t.round, t.worker_id, commits, t.evidence, dev_report, review, t.status_at);
  if (!r) return fail(r.error());
  auto list = jsonread::parse(commits, kLenient);
  if (!list) return fail(list.error().wrap("decode task " + t.task_id + " commits"));
  // A null list counts as empty, but one entry that is not a text fails the whole task and with it
  // the load.
  if (!list->is_null()) {
    if (!list->is_array()) return fail(Error("decode task " + t.task_id + " commits: not a list"));
    for (const auto& c : *list) {
      if (!c.is_string()) return fail(Error("decode task " + t.task_id + " commits: not a list of texts"));
      t.commits.push_back(c.get<std::string>());
    }
  }
  // The verdict is copied out of the evidence exactly as written, and the evidence keeps its own
  // copy. Evidence that is no object, or has no verdict, leaves qa empty without an error.
  if (auto qa = raw_member(t.evidence, "qa"); qa && !is_null_text(*qa)) t.qa = std::string(*qa);
  t.dev_report = dev_report.value_or("");
  t.review = review.value_or("");
  return t;
}

// One row of the query in load_baselines, held only until it moves into the map.
struct Baseline {
  std::string test_profile;
  std::string result;
};

Result<std::map<std::string, std::string>> load_baselines(const Context& ctx, db::Querier& q, const std::string& plan_id) {
  auto rows = db::CollectRows(
      q.Query(ctx, "SELECT test_profile, result FROM agent_baselines WHERE plan_id = $1", {plan_id}),
      db::RowToStruct<Baseline>);
  if (!rows) return fail(rows.error());
  std::map<std::string, std::string> out;
  // The conflict target used when saving requires profiles to be unique within a plan, so no entry
  // overwrites another here.
  for (auto& b : *rows) out[std::move(b.test_profile)] = std::move(b.result);
  return out;
}

// ---- save ----

Result<void> save_work_row(const Context& ctx, db::Tx& tx, const store::Plan& plan) {
  const PlanWork& w = *plan.work;
  // Left unset, these are bound as NULL, and since the upsert replaces the column, a save without
  // a decision clears the stored one.
  std::optional<std::string> decision, merged;
  if (w.decision) decision = to_json(*w.decision);
  if (w.merged) merged = to_json(*w.merged);
  json::Writer commits;
  commits.begin_array();
  for (const auto& c : w.commits) write_json(commits, c);
  commits.end_array();
  // Apart from the key, each column listed is replaced, so the caller must pass a complete work
  // state; a field left at its default overwrites what was stored. The argument order follows the
  // column list.
  auto r = tx.Exec(ctx,
                   "INSERT INTO agent_plan_work(plan_id, status, branch, worktree, commits, dirty_checkout, runs_used, "
                   "tokens_used, decision, final_acceptance, checkpoint, git_dir, setup_ok, repo_key, base_branch, merged) "
                   "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16) "
                   "ON CONFLICT(plan_id) DO UPDATE SET status = excluded.status, branch = excluded.branch, "
                   "worktree = excluded.worktree, commits = excluded.commits, dirty_checkout = excluded.dirty_checkout, "
                   "runs_used = excluded.runs_used, tokens_used = excluded.tokens_used, decision = excluded.decision, "
                   "final_acceptance = excluded.final_acceptance, checkpoint = excluded.checkpoint, "
                   "git_dir = excluded.git_dir, setup_ok = excluded.setup_ok, repo_key = excluded.repo_key, "
                   "base_branch = excluded.base_branch, merged = excluded.merged",
                   {plan.id, w.status, w.branch, w.worktree, commits.str(), w.dirty_checkout, w.runs_used,
                    w.tokens_used, decision, null_json(w.final_acceptance), null_json(w.checkpoint), w.git_dir,
                    w.setup_ok, w.repo_key, w.base_branch, merged});
  if (!r) return fail(r.error());
  return {};
}

// The plan row's share of a work save. The team snapshot and validation
// freeze when the plan is admitted (ready or invalid to queued), and the
// first base commit stays for the plan's whole life.
Result<void> save_work_plan(const Context& ctx, db::Tx& tx, const store::Plan& plan) {
  // The CASE conditions see the status the row had before this update, although status is assigned
  // in the same statement. That is how ready to queued is recognized, and why a later queued to
  // working leaves the frozen columns alone.
  auto r = tx.Exec(ctx,
                   "UPDATE agent_plans SET status = $2, revision = $3, plan = $4, updated_at = now(), "
                   "base_commit = COALESCE(base_commit, $5), "
                   "team_snapshot = CASE WHEN status IN ('ready', 'invalid') AND $2 = 'queued' THEN $6 ELSE team_snapshot END, "
                   "validation = CASE WHEN status IN ('ready', 'invalid') AND $2 = 'queued' THEN $7 ELSE validation END "
                   "WHERE id = $1",
                   {plan.id, plan.status, plan.revision, null_json(plan.plan), plan.base_commit,
                    null_json(plan.team_snapshot), null_json(plan.validation)});
  if (!r) return fail(r.error());
  // Revision 0 has no entry in the revisions table.
  if (plan.revision == 0) return {};
  // A revision already recorded stays as it was; the existence test comes
  // first so that an existing revision is not re-checked against the
  // table's constraints.
  r = tx.Exec(ctx,
              "INSERT INTO agent_plan_revisions(plan_id, revision, plan, validation, status) "
              "SELECT $1, $2, $3, $4, $5 WHERE NOT EXISTS "
              "(SELECT 1 FROM agent_plan_revisions WHERE plan_id = $1 AND revision = $2)",
              {plan.id, plan.revision, null_json(plan.plan), null_json(plan.validation), plan.status});
  if (!r) return fail(r.error());
  return {};
}

// A snapshot joins the task's history only when it changed: not the same
// text, and the two trees differ in a path, a leaf value or a value type
// (integers and reals count as one type), so reordered keys or 2 written as
// 2.0 add nothing. One statement, so an unchanged task costs no round trip.
constexpr std::string_view kAppendHistory =
    "WITH last AS (SELECT snapshot FROM agent_task_history WHERE plan_id = $1 AND task_id = $2 "
    "ORDER BY id DESC LIMIT 1), "
    "old AS (SELECT j.fullkey, CASE j.type WHEN 'integer' THEN 'real' ELSE j.type END AS kind, j.atom "
    "FROM last, json_tree(last.snapshot) j), "
    "new AS (SELECT j.fullkey, CASE j.type WHEN 'integer' THEN 'real' ELSE j.type END AS kind, j.atom "
    "FROM json_tree($3) j) "
    "INSERT INTO agent_task_history(plan_id, task_id, snapshot) SELECT $1, $2, $3 "
    "WHERE NOT EXISTS (SELECT 1 FROM last) OR ("
    "NOT EXISTS (SELECT 1 FROM last WHERE snapshot = $3) AND ("
    "EXISTS (SELECT 1 FROM old LEFT JOIN new ON new.fullkey = old.fullkey "
    "WHERE new.fullkey IS NULL OR new.kind <> old.kind OR new.atom IS NOT old.atom) "
    "OR EXISTS (SELECT 1 FROM new LEFT JOIN old ON old.fullkey = new.fullkey WHERE old.fullkey IS NULL)))";

// Clears status_at in the caller's task, because the time is derived from the history on load.
// This comes before to_json, so the snapshot is made from a task without it.
Result<void> save_task(const Context& ctx, db::Tx& tx, const std::string& plan_id, AgentTask& t) {
  t.status_at.reset();
  json::Writer commits;
  commits.begin_array();
  for (const auto& c : t.commits) commits.string(c);
  commits.end_array();
  // Empty evidence is stored as an empty object, while an empty report or review becomes NULL.
  auto r = tx.Exec(ctx,
                   "INSERT INTO agent_tasks(plan_id, task_id, status, round, worker_id, commits, evidence, dev_report, "
                   "review) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9) "
                   "ON CONFLICT(plan_id, task_id) DO UPDATE SET status = excluded.status, round = excluded.round, "
                   "worker_id = excluded.worker_id, commits = excluded.commits, evidence = excluded.evidence, "
                   "dev_report = excluded.dev_report, review = excluded.review",
                   {plan_id, t.task_id, t.status, t.round, t.worker_id, commits.str(),
                    t.evidence.empty() ? std::string("{}") : t.evidence, null_json(t.dev_report), null_json(t.review)});
  if (!r) return fail(r.error());
  // For evidence going from n = 2 to 2.0 both kinds read as real and the atoms are equal, so no
  // row is added. Going from 3 to "3" changes the kind from real to text and adds one.
  r = tx.Exec(ctx, kAppendHistory, {plan_id, t.task_id, to_json(t)});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

// The task list is set before the work row is read, so a plan without work gets an empty list, not
// an absent one, and returns successfully.
Result<void> Store::loadWork(const Context& ctx, db::Querier& q, store::Plan& plan) {
  plan.tasks = std::vector<AgentTask>{};
  auto work = read_work_row(ctx, q, plan.id);
  if (!work) return fail(work.error());
  if (!*work) return {};
  plan.work = std::move(**work);
  // This step can fail the load, while the two after it only fill in what they can read.
  if (auto r = decode_checkpoint_state(*plan.work); !r) return r;
  load_qa_state(plan);
  load_closing(*plan.work);
  // The query keeps only tasks that the stored plan document still lists, ordered by id, so rows
  // of tasks outside it stay in the table unseen.
  auto tasks = db::CollectRows(q.Query(ctx, kTaskQuery, {plan.id}), scan_task);
  if (!tasks) return fail(tasks.error());
  plan.tasks = std::move(*tasks);
  auto baselines = load_baselines(ctx, q, plan.id);
  if (!baselines) return fail(baselines.error());
  plan.work->baselines = std::move(*baselines);
  return {};
}

Result<void> Store::loadWorkWithUsage(const Context& ctx, db::Querier& q, store::Plan& plan) {
  if (auto r = loadWork(ctx, q, plan); !r) return r;
  // The usage lives inside the work state, so without one there is nowhere to put it and the query
  // is skipped.
  if (!plan.work) return {};
  auto usage = PlanUsage(ctx, q, plan.id);
  if (!usage) return fail(usage.error());
  plan.work->usage = std::move(*usage);
  return {};
}

// Runs inside the caller's transaction and returns at the first failure with earlier statements
// already executed, so the caller must roll back on an error.
Result<void> Store::saveWork(const Context& ctx, db::Tx& tx, store::Plan& plan) {
  if (!plan.work) return fail(ErrNoWorkState);
  if (auto r = save_work_row(ctx, tx, plan); !r) return r;
  if (auto r = save_work_plan(ctx, tx, plan); !r) return r;
  if (plan.tasks) {
    // The lessons the tasks' runs cited are scored by their QA verdicts in
    // this same write, in one statement for the tasks whose verdict or runs
    // this save changes, against the rows it is about to replace.
    if (auto r = lessonstore::ScoreChanges(ctx, tx, plan.id, *plan.tasks); !r) return r;
    // Tasks are upserted one by one and none is deleted; an empty list changes no task row, and an
    // absent list also skips the scoring.
    for (auto& t : *plan.tasks) {
      if (auto r = save_task(ctx, tx, plan.id, t); !r) return r;
    }
  }
  // Baselines follow the same rule: a profile missing from the map keeps its stored result.
  for (const auto& [profile, result] : plan.work->baselines) {
    auto r = tx.Exec(ctx,
                     "INSERT INTO agent_baselines(plan_id, test_profile, result) VALUES($1, $2, $3) "
                     "ON CONFLICT(plan_id, test_profile) DO UPDATE SET result = excluded.result",
                     {plan.id, profile, null_json(result)});
    if (!r) return fail(r.error());
  }
  return {};
}

Result<void> Store::SaveWork(const Context& ctx, store::Plan& plan) {
  // Checked before a write is opened, so a plan without work never starts a transaction. The plan
  // is captured by reference, which lets the cleared status times reach the caller.
  if (!plan.work) return fail(ErrNoWorkState);
  return db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) { return saveWork(wctx, tx, plan); });
}

}  // namespace morvalix::store::planstore
