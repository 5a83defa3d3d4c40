// The plan checkpoint: the one JSON document that records all progress of a
// plan in work, stored as text in the plan's work record and rewritten by
// every save. One checkpoint for the plan as a whole, one per task lane, and
// the plan-wide state around them.
//
// The writer is deterministic (members in declared order, the omission rules
// of each member, unset stall times as the zero time, '<', '>' and '&'
// escaped), so equal checkpoints have equal bytes and claims can compare
// them byte for byte. The reader is strict about types and ignores unknown
// members; it also reads the older form, one flat checkpoint. Records of
// other parts of the engine that this layer does not interpret (QA verdicts,
// analyst tasks, startup requests, closing messages, a claim's tree) are kept
// as their compact JSON text. Plain values; no state, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/payloads.h"
#include "common/contract/verify.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/store/plan_types.h"

namespace morvalix::work {

// The text an unset stall time is written as.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A question this call asked another agent, and its answer.
struct ConsultNote {
  std::string to;
  std::string question;
  std::string answer;
  bool operator==(const ConsultNote&) const = default;
};

// A long step running outside the service lock. `tree` is the work record
// (JSON text) of a tree being created, empty for every other step.
struct ExternalClaim {
  std::string id;
  std::string kind;
  std::string source;
  std::string tree;
  bool operator==(const ExternalClaim&) const = default;
};

// A project command the setup ran; exit_code null when it never exited.
struct SetupCheck {
  std::string command;
  std::optional<std::int64_t> exit_code;
  std::string result;
  bool operator==(const SetupCheck&) const = default;
};

// A check QA reported, run or not.
struct QACheck {
  std::optional<std::int64_t> exit_code;
  std::string command;
  std::string result;
  std::string note;
  bool operator==(const QACheck&) const = default;
};

// Times below are RFC 3339 texts as written; empty means unset.
struct StallState {
  std::string since;
  std::string next;
  std::int64_t attempts = 0;
  std::string visible;
  bool operator==(const StallState&) const = default;
};

struct StartupRetry {
  std::string request;  // the role run's start record (JSON)
  std::string run_id;
  std::string task_id;
  std::int64_t attempts = 0;
  std::string at;
  std::string detail;
  std::string category;
  bool blocked = false;
  bool operator==(const StartupRetry&) const = default;
};

struct AnalysisState {
  std::map<std::string, std::string> tasks;  // task id -> analyst task (JSON)
  std::map<std::string, std::string> fingerprints;
  std::vector<std::string> pending;
  std::string run_id;
  std::string at;
  bool operator==(const AnalysisState&) const = default;
};

struct TriageState {
  bool interrupted = false;
  bool started = false;
  std::optional<store::WorkDecision> block;
  std::int64_t message_id = 0;
  std::int64_t attempts = 0;
  std::string error;
  std::string run_id;
  std::int64_t usage = 0;
  std::int64_t seq = 0;
  bool operator==(const TriageState&) const = default;
};

struct ClosingState {
  std::string message;  // the closing record (JSON); empty writes null
  std::int64_t usage = 0;
  std::int64_t seq = 0;
  bool operator==(const ClosingState&) const = default;
};

struct CapacityWaitState {
  std::string reason;
  std::string since;
  bool operator==(const CapacityWaitState&) const = default;
};

using VerifyResult = contract::ServerVerifyResult;

// The checkpoint of the plan or of one lane.
struct Checkpoint {
  // Made once, in checkpoint.cpp: compiled in every object that copies or
  // destroys one, the compiler's own versions for all these members cost
  // each of those objects seconds under the sanitizers. Every member has
  // its default in place, so a value-initialised one stays zeroed.
  Checkpoint();
  Checkpoint(const Checkpoint&);
  Checkpoint(Checkpoint&&) noexcept;
  Checkpoint& operator=(const Checkpoint&);
  Checkpoint& operator=(Checkpoint&&) noexcept;
  ~Checkpoint();

  std::vector<ConsultNote> consults;
  std::string specialist_review;  // raw JSON
  std::optional<ExternalClaim> claim;
  bool repair_setup = false;
  std::string repair_category;
  bool started = false;
  bool qa_routed = false;
  bool analyst_routed = false;
  std::int64_t port = 0;
  std::int64_t attempts = 0;
  std::string qa;  // the QA verdict (JSON)
  std::string qa_response;
  std::string qa_phase;
  std::vector<std::string> after;
  std::int64_t qa_fails = 0;
  std::optional<VerifyResult> verify_retry;
  std::vector<contract::AttachmentRef> attachments;
  std::string quota_retry_at;
  std::string quota_retry_used;
  std::string worktree;
  std::string git_dir;
  std::string branch;
  std::string waiting;
  std::string queued_at;
  std::optional<store::WorkDecision> blocked;
  bool lead_queued = false;
  std::string integration;
  std::string integration_head;
  std::vector<store::WorkCommit> lane_commits;
  std::optional<std::string> setup_command;  // absent: not decided; "": none
  bool setup_ok = false;
  std::string setup_next;
  std::string gate_command;
  std::string baseline_mode;
  std::optional<VerifyResult> gate;
  std::string step;
  std::string task_id;
  std::string base;
  std::string run_id;
  std::string verify_id;
  std::string verify_started_at;
  std::string profile;
  std::string feedback;
  std::vector<std::string> tests_changed;
  std::optional<VerifyResult> verification;
  std::map<std::string, VerifyResult> final;
  std::int64_t usage = 0;
  std::int64_t seq = 0;
};

struct PlanCheckpoint {
  // Made once, in checkpoint.cpp, as Checkpoint's are.
  PlanCheckpoint();
  PlanCheckpoint(const PlanCheckpoint&);
  PlanCheckpoint(PlanCheckpoint&&) noexcept;
  PlanCheckpoint& operator=(const PlanCheckpoint&);
  PlanCheckpoint& operator=(PlanCheckpoint&&) noexcept;
  ~PlanCheckpoint();

  StallState stall;
  std::vector<SetupCheck> setup_commands;
  std::optional<ClosingState> closing;
  std::int64_t extra_runs = 0;
  std::int64_t extra_tokens = 0;
  bool project_prepared = false;
  std::map<std::string, bool> infrastructure_retries;
  std::vector<QACheck> untested;
  std::optional<store::MergeState> merge;
  std::string merge_base;
  std::map<std::string, StartupRetry> startup_retries;
  AnalysisState analysis;
  std::int64_t handoff_count = 0;
  std::int64_t loop_handoffs = 0;
  std::int64_t extra_handoffs = 0;
  bool automatic_replan = false;
  TriageState triage;
  std::optional<store::WorkActivity> activity;
  std::map<std::string, CapacityWaitState> waits;  // task id ("" = the plan) -> wait
  Checkpoint plan;
  // Lane records never move while they stay in the map, so an execution can
  // point at one.
  std::map<std::string, Checkpoint> lanes;
  std::string queued_since;
  std::int64_t replans = 0;
  std::string cleaned_at;
};

void write(json::Writer& w, const Checkpoint& c);
void write(json::Writer& w, const PlanCheckpoint& pc);
std::string encode(const Checkpoint& c);
std::string encode(const PlanCheckpoint& pc);

// The stored text of a checkpoint. An object with "plan" is the current
// form; any other object is the older flat form, one checkpoint at top
// level: a task's (step developer, checks, verify, gate, commit or reviewer)
// becomes that task's lane, carrying `decision` as its block when set,
// under a plan checkpoint on step "tasks"; any other becomes the plan
// checkpoint without its task id.
Result<PlanCheckpoint> decodeCheckpoint(std::string_view text, const std::optional<store::WorkDecision>& decision);

Result<Checkpoint> read_checkpoint(const json::Ordered& v);

// The plan checkpoint first, then the lanes by queued_at (text order, an
// empty one first) and then task id.
std::vector<Checkpoint*> checkpoints(PlanCheckpoint& pc);

// The steps on which a flat checkpoint belonged to a task.
bool taskStep(std::string_view step);

}  // namespace morvalix::work
