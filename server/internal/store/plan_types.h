// The plan records of the plan store: a plan with its revisions, its work
// state and its tasks, the small records the work state carries, and the
// plan list query and page, with their JSON writers and the readers of the
// records stored as JSON.
//
// Documents that belong to other parts of the system (brief, plan document,
// validation, team snapshot, checkpoint, final acceptance, task evidence,
// reports) are kept as their JSON text: an empty text means absent, and the
// writers pass them through compacted, so the written form of their numbers
// survives.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/contract/payloads.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/store/plan_thread_types.h"
#include "server/internal/store/usage_types.h"

namespace morvalix::store {

// Statuses that end a plan; a thread may start a new plan once its last one
// has one of them.
inline constexpr std::string_view kPlanVerified = "verified";
inline constexpr std::string_view kPlanFailed = "failed";
inline constexpr std::string_view kPlanCancelled = "cancelled";

struct WorkCommit {
  std::string sha;
  std::string task_id;
  std::string message;
  bool operator==(const WorkCommit&) const = default;
};

// A question the work engine waits on the user for.
struct WorkDecision {
  std::string provider;                     // left out when empty
  std::optional<timefmt::Time> resets_at;   // left out when absent
  std::string task_id;                      // left out when empty
  std::string category;
  std::string detail;
  std::vector<std::string> options;
  bool operator==(const WorkDecision&) const = default;
};

// The merge of the plan branch into the user's checkout, once done.
struct WorkMerge {
  std::string commit;
  timefmt::Time at;
  std::vector<std::string> cleanup;  // warnings; left out when empty
  bool operator==(const WorkMerge&) const = default;
};

// An automatic merge that waits.
struct MergeState {
  std::string status;
  std::string reason;
  std::vector<std::string> files;  // left out when empty
  std::string current;             // left out when empty
  std::string expected;            // left out when empty
  bool operator==(const MergeState&) const = default;
};

// What the plan is doing now, as the user sees it.
struct WorkActivity {
  std::string step;
  std::string command;
  std::string started_at;
  bool waiting = false;  // left out when false
  bool operator==(const WorkActivity&) const = default;
};

// The work state of a plan in work.
struct PlanWork {
  std::string closing;  // the closing message record (JSON); left out when empty
  bool project_prepared = false;
  std::optional<MergeState> merge;
  std::string analyst;  // JSON {"at","run_id","tasks"}; left out when empty
  std::int64_t handoff_count = 0;
  std::optional<bool> auto_relay;  // the plan's own overrides
  std::optional<bool> auto_approve;
  std::optional<WorkMerge> merged;
  std::optional<WorkActivity> activity;
  UsageRow usage;
  std::string repo_key;  // not written
  bool setup_ok = false;
  std::string git_dir;  // not written
  std::string status;
  std::string branch;
  std::string base_branch;
  std::string worktree;
  std::vector<WorkCommit> commits;
  bool dirty_checkout = false;
  std::int64_t runs_used = 0;
  std::int64_t tokens_used = 0;
  std::optional<WorkDecision> decision;
  std::string final_acceptance;  // JSON; left out when empty
  std::string checkpoint;        // the work engine's document; not written
  // Test profile to the stored verification result (JSON); not written.
  std::map<std::string, std::string> baselines;
};

// The work state of one task of a plan.
struct AgentTask {
  std::string qa;  // the evidence's "qa", read only; left out when empty
  std::string task_id;
  std::string status;
  std::int64_t round = 0;
  std::string worker_id;
  std::vector<std::string> commits;
  std::string evidence;    // JSON; written as {} when empty
  std::string dev_report;  // JSON; null when empty
  std::string review;      // JSON; null when empty
  // When the task reached its current status; derived from its history on
  // load, never stored. Left out when absent.
  std::optional<timefmt::Time> status_at;
};

struct PlanRevision {
  std::int64_t revision = 0;
  std::string plan;        // JSON; null when empty
  std::string validation;  // JSON; null when empty
  std::string status;
  timefmt::Time created_at;
  std::string note;  // left out when empty
};

// One plan. Lists that a read did not load stay absent (written as null).
struct Plan {
  // Made once, in plan_types.cpp: compiled in every object that copies or
  // destroys one, the compiler's own versions for all these members cost
  // each of those objects seconds under the sanitizers. Every member has
  // its default in place, so a value-initialised one stays zeroed.
  Plan();
  Plan(const Plan&);
  Plan(Plan&&) noexcept;
  Plan& operator=(const Plan&);
  Plan& operator=(Plan&&) noexcept;
  ~Plan();

  std::string lead_request;  // the lead's start request (JSON); never written
  bool talking = false;      // left out when false
  std::string result;        // left out when empty
  std::int64_t pipeline = 0;
  std::vector<contract::AttachmentRef> request_attachments;
  std::optional<std::vector<PlanMessage>> messages;
  PlanAutomation automation;
  std::optional<PlanWork> work;
  std::optional<std::vector<AgentTask>> tasks;
  std::string id;
  std::string thread_id;
  std::string project_id;
  std::optional<std::string> request;  // left out when absent
  std::string status;
  std::int64_t revision = 0;
  std::string brief;          // JSON; null when empty
  std::string plan;           // JSON; null when empty
  std::string validation;     // JSON; null when empty
  std::string team_snapshot;  // JSON; null when empty
  std::optional<std::string> base_commit;
  std::int64_t fix_attempts = 0;
  std::optional<std::string> lead_run_id;
  std::optional<std::string> error;
  timefmt::Time created_at;
  timefmt::Time updated_at;
  std::optional<std::vector<PlanRevision>> revisions;
};

// A plan list: the open plans (Open), or a history page of finished plans
// updated strictly before Before.
struct PlanQuery {
  bool open = false;
  std::optional<timefmt::Time> since;   // open: plans updated at or after it count too
  std::optional<timefmt::Time> before;  // history: absent matches nothing
  std::int64_t limit = 0;               // history: 0 means the default page
  std::string project_id;
};

struct PlanPage {
  std::vector<Plan> plans;
  bool truncated = false;
  std::optional<timefmt::Time> next_before;  // left out when absent
};

void write_json(json::Writer& w, const WorkCommit& c);
void write_json(json::Writer& w, const WorkDecision& d);
void write_json(json::Writer& w, const WorkMerge& m);
void write_json(json::Writer& w, const MergeState& m);
void write_json(json::Writer& w, const WorkActivity& a);
void write_json(json::Writer& w, const PlanWork& p);
void write_json(json::Writer& w, const AgentTask& t);
void write_json(json::Writer& w, const PlanRevision& r);
void write_json(json::Writer& w, const Plan& p);
void write_json(json::Writer& w, const PlanPage& p);

// The JSON text of one record (the stored form of the JSON columns).
template <class T>
std::string to_json(const T& v) {
  json::Writer w;
  write_json(w, v);
  return w.take();
}

// Readers of the stored forms: a null value gives the record's zero value, a
// member of the wrong kind an error naming it; unknown members are ignored.
Result<std::vector<WorkCommit>> read_work_commits(const json::Ordered& v);
Result<WorkDecision> read_work_decision(const json::Ordered& v);
Result<WorkMerge> read_work_merge(const json::Ordered& v);
Result<MergeState> read_merge_state(const json::Ordered& v);
Result<WorkActivity> read_work_activity(const json::Ordered& v);

}  // namespace morvalix::store
