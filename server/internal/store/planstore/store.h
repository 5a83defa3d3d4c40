// The plan store: the plans a lead agent drafts (agent_plans) with their
// revisions, the work state the work engine saves after each step (work row,
// tasks with their history, test baselines), the application settings (agent
// limits, office layout, the user's switched-off MCP servers and skills per
// provider, mobile switches) kept as JSON values in app_settings, and the
// usage report that totals the per-run usage summaries by project, thread,
// plan or worker, the notes of integrated tasks (plan_notes) until their merge,
// and the provider sessions of workers (agent_sessions).
//
// Stateless over the shared database handle; every read of a plan runs inside
// one snapshot, every change of more than one statement in one write of the
// handle's single writer. Any thread of the blocking pool may call it; the
// note procedures are wired once before the first call.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/plan_note_types.h"
#include "server/internal/store/plan_types.h"
#include "server/internal/store/settings_types.h"
#include "server/internal/store/usage_types.h"

namespace morvalix::store::planstore {

// Provider id to the names switched off for it.
using Selection = std::map<std::string, std::vector<std::string>>;

inline constexpr std::int64_t kDefaultVerifierSlots = 2;
inline constexpr std::int64_t kDefaultMaxAgentRuns = 16;

// SaveWork was handed a plan without a work state.
inline constexpr Sentinel ErrNoWorkState{"plan has no work state"};

// Plan lists: an open list is cut at kOpenPlanLimit, a history page holds
// kHistoryPageLimit plans unless the query asks for another size.
inline constexpr std::int64_t kOpenPlanLimit = 500;
inline constexpr std::int64_t kHistoryPageLimit = 50;

// "verify" and "setup" to the commands that proved a task.
using ProcedureCommands = std::map<std::string, std::vector<std::string>>;

// What the project memory keeps of plan notes: the commands a note records
// when its task is integrated, and the procedures and lessons learned once
// the note's commit reached the base branch. Owned by the memory store.
class NoteProcedures {
 public:
  virtual ~NoteProcedures() = default;
  // The commands of the plan's task: "verify" and "setup" when the task is
  // done and its QA passed, else an empty map. Writes nothing; fails when the
  // task's QA evidence or the work checkpoint does not decode.
  virtual Result<ProcedureCommands> Capture(const std::string& task_id, const store::Plan& plan) = 0;
  // Learns from the merged note on the caller's write (tx with its scoped ctx).
  virtual Result<void> Learn(const Context& ctx, db::Tx& tx, std::int64_t note_id) = 0;
};

class Store {
 public:
  // Without note procedures (until the memory store is wired) notes record no
  // commands and a merge teaches nothing.
  explicit Store(db::DB& db, NoteProcedures* procedures = nullptr) : db_(db), procedures_(procedures) {}
  // Wiring only: set once before the store is used.
  void SetNoteProcedures(NoteProcedures* procedures) { procedures_ = procedures; }

  // Settings. The ranges are the work engine's to check; these store what
  // they are given.
  Result<store::AgentSettings> AgentSettings(const Context& ctx);
  Result<void> PutAgentSettings(const Context& ctx, const store::AgentSettings& s);
  Result<store::OfficeSettings> OfficeSettings(const Context& ctx);
  Result<store::OfficeSettings> PutOfficeSettings(const Context& ctx, const std::string& config);
  Result<Selection> UserMCP(const Context& ctx);
  Result<void> PutUserMCP(const Context& ctx, const Selection& s);
  Result<Selection> UserSkills(const Context& ctx);
  Result<void> PutUserSkills(const Context& ctx, const Selection& s);
  Result<store::MobileSettings> MobileSettings(const Context& ctx);
  Result<void> PutMobileSettings(const Context& ctx, const store::MobileSettings& s);

  // Plans. The store keeps whatever status it is given; the documents (brief,
  // plan, validation, lead request, team snapshot) are stored as their text.
  //
  // Inserts the plan and links its request attachments, in one write.
  // ErrPlanActive when the thread already has a plan that is not verified,
  // failed or cancelled; an unknown attachment fails the whole creation.
  Result<void> CreatePlan(const Context& ctx, const store::Plan& plan);
  // Deletes the plan and all that hangs on it; an unknown id is no error.
  Result<void> DeletePlan(const Context& ctx, const std::string& id);
  // One plan with its revisions, work state, usage, messages and automation.
  // ErrPlanNotFound for an unknown id.
  Result<store::Plan> Plan(const Context& ctx, const std::string& id);
  // As Plan, without the usage row.
  Result<store::Plan> PlanForWork(const Context& ctx, const std::string& id);
  // Rewrites the plan row (updated_at moves even when nothing changed) and
  // records the revision when one is given, in one write. ErrPlanNotFound for
  // an unknown id; a revision number already recorded fails with the
  // database's unique error and nothing is saved.
  Result<void> SavePlan(const Context& ctx, const store::Plan& plan, const std::optional<PlanRevision>& revision);
  // The thread's plans, newest first, each loaded as by Plan.
  Result<std::vector<store::Plan>> ThreadPlans(const Context& ctx, const std::string& thread_id);
  // Bare plan rows with one of the statuses, oldest first.
  Result<std::vector<store::Plan>> PlansIn(const Context& ctx, const std::vector<std::string>& statuses);
  // Bare plan rows of verified second-pipeline plans whose merge into the
  // user's checkout is still open, oldest first.
  Result<std::vector<store::Plan>> PendingMerges(const Context& ctx);
  // A page of plans of existing projects, newest update first, each with its
  // work state, usage, messages and automation (revisions left empty). A
  // history page size of 0 or below takes the default.
  Result<PlanPage> BulkPlans(const Context& ctx, const PlanQuery& q);

  // The row update and revision record of a plan save, inside the caller's
  // write (tx with its scoped ctx).
  static Result<void> savePlan(const Context& ctx, db::Tx& tx, const store::Plan& plan,
                               const std::optional<PlanRevision>& revision);
  static Result<std::vector<PlanRevision>> planRevisions(const Context& ctx, db::Querier& q, const std::string& plan_id);

  // Work state. SaveWork writes the plan's work row, the work fields of its
  // plan row, its tasks (with a history snapshot for each task that changed)
  // and its baselines, in one write; ErrNoWorkState without a work state.
  // Each task's status_at is cleared: it is derived on load, never stored.
  Result<void> SaveWork(const Context& ctx, store::Plan& plan);
  static Result<void> saveWork(const Context& ctx, db::Tx& tx, store::Plan& plan);
  // Fills the plan's work state, result, tasks and baselines on q (the
  // caller's snapshot); a plan without a work row gets no work state and an
  // empty task list. A checkpoint whose project_prepared, activity or merge
  // does not decode fails the load.
  static Result<void> loadWork(const Context& ctx, db::Querier& q, store::Plan& plan);
  // loadWork, then the plan's usage row when it has a work state.
  static Result<void> loadWorkWithUsage(const Context& ctx, db::Querier& q, store::Plan& plan);

  // Usage: rows sorted by key. ErrUsageQuery for an unknown group or a From
  // after To.
  Result<std::vector<UsageRow>> Usage(const Context& ctx, const UsageQuery& q);
  static Result<std::vector<UsageRow>> readUsage(const Context& ctx, db::Querier& q, const UsageQuery& query);
  // The usage row of one plan (its work state shows it): the plan's group, or
  // a zero row keyed and named by the plan id with nothing known.
  static Result<UsageRow> PlanUsage(const Context& ctx, db::Querier& q, const std::string& plan_id);

  // Plan notes. Notes are written only through the handle's change write, so
  // the "plan_notes.changed" events their triggers write are published after
  // the commit; inside another write these fail with db::ErrNestedWrite.
  //
  // Saves the plan's work state (as SaveWork) and records the note of the
  // integrated task with the plan's project, the work state's branch and base
  // branch and the task's captured commands, in one change write. A note of
  // the same plan and task is kept as it is (the work state is still saved).
  // ErrNoWorkState without a work state; a capture failure writes nothing.
  Result<void> SaveIntegratedTask(const Context& ctx, store::Plan& plan, const PlanNote& note);
  // Unmerged notes with a base branch, of projects not removed and of plans
  // neither cancelled nor failed, by id.
  Result<std::vector<PendingPlanNote>> PendingPlanNotes(const Context& ctx);
  // Marks an unmerged note with a base branch merged at tip and learns from
  // it, in one change write; any other note is left alone without error. A
  // learning failure leaves the note unmerged.
  Result<void> MarkPlanNoteMerged(const Context& ctx, std::int64_t id, const std::string& tip);
  // The project's notes that belong to a plan, newest first. merged: "" or
  // "all" every note, "true" merged ones, "false" unmerged ones, any other
  // value none. ErrProjectNotFound for an unknown project (a removed one
  // still lists).
  Result<std::vector<PlanNote>> ListPlanNotes(const Context& ctx, const std::string& project_id,
                                              const std::string& merged);

  // Lead change: saves the plan with the revision (as SavePlan) and forgets
  // the provider sessions of the team's lead workers on the plan's thread, in
  // one write, so the next lead run starts a new session. ErrPlanNotFound for
  // an unknown plan, with nothing deleted.
  Result<void> SavePlanLead(const Context& ctx, const store::Plan& plan, const PlanRevision& revision);

  // Provider sessions: one per thread, worker and task, of the provider that
  // saved last. A lookup with another provider finds nothing ("").
  Result<std::string> AgentSession(const Context& ctx, const AgentSessionKey& key);
  Result<void> SaveAgentSession(const Context& ctx, const AgentSessionKey& key, const std::string& session_id);

 private:
  Result<Selection> selection(const Context& ctx, std::string_view key);
  Result<void> put_selection(const Context& ctx, std::string_view key, const Selection& s);
  Result<store::Plan> read_plan(const Context& ctx, const std::string& id, bool with_usage);

  db::DB& db_;
  NoteProcedures* procedures_;
};

}  // namespace morvalix::store::planstore
