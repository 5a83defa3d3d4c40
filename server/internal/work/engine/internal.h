// Helpers shared by the engine's source files; not part of its interface.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/contract/plan.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/store/plan_types.h"
#include "server/internal/store/team_types.h"
#include "server/internal/store/thread_types.h"
#include "server/internal/work/engine/checkpoint.h"

namespace morvalix::work {

using namespace std::chrono_literals;

class Evidence;
class Tx;
struct DevEvidence;
namespace reports {
struct QAVerdict;
}  // namespace reports

// Every entry point that takes the lock works under this much time.
inline constexpr auto kOperationTimeout = 60s;
// A candidate's start gets its own time, apart from the pass's.
inline constexpr auto kCandidateTimeout = 120s;
// The dispatcher's watchdog tick.
inline constexpr auto kTickInterval = 60s;
// Passes for runner usage and run-start events start at least this far apart.
inline constexpr auto kObservedPassInterval = 1s;
// A role run silent this long shows as stalled.
inline constexpr auto kStallAfter = 20min;

// The task evidence record with one member set (a string or bool value) or,
// for an empty value, left out; members stay in the record's declared order.
std::string setEvidence(std::string_view evidence_json, std::string_view key, std::string_view value);
// The same with any JSON value; null or an empty list leaves the member out.
std::string setEvidenceValue(std::string_view evidence_json, std::string_view key, const json::Ordered& value);
// One member of the evidence record as text; empty when absent.
std::string evidenceText(std::string_view evidence_json, std::string_view key);

class Service;
class Tx;

// A task recorded as waiting for the reason (queued, its checkpoint's wait
// set through the schedule); nothing for a task the plan does not hold.
Result<void> markWaiting(Service& s, const Context& ctx, Tx& x, const std::string& task_id, const std::string& reason);
// A plan's failed step, logged and, once the plan has a tree, blocked.
void dispatchError(Service& s, Tx& x, const Error& err);
// A call found gone at recovery, or stalled: released, and its checkpoint
// blocked as interrupted (or, for a stall, waiting again); a quota block
// keeps waiting for its retry.
Result<void> interruptCheckpoint(Service& s, const Context& ctx, Tx& x);
class QuotaStore;
// The automatic retry of a checkpoint's quota block, set a minute after its
// provider's window resets as the quota store reads it, once per reset; the
// block and the plan's decision show the reset time. Nothing for another
// block.
void prepareQuotaRetry(QuotaStore* quotas, Tx& x, Checkpoint& c);
// The secret gate over a plan's whole delivery, its diff taken outside the
// lock: true when it found credentials (or could not look) and blocked the
// plan.
Result<bool> leakedSecrets(Service& s, const Context& ctx, Tx& x);
// Hand-offs (engine/handoffs.cpp). A planned one between two workers of a
// pipeline-2 plan is counted and published; false when there is nobody to
// hand to and the plan blocked. Pipeline 1 has no hand-offs to record. A
// system hand-off counts against the plan's loop limit too and blocks once
// it is reached.
Result<bool> plannedRoute(Service& s, const Context& ctx, Tx& x, const std::string& brief,
                          const store::Worker* from, const store::Worker* to);
Result<bool> systemRoute(Service& s, const Context& ctx, Tx& x, const std::string& brief, const store::Worker* from,
                         const store::Worker* to);
// The brief of a fix for the current lane: another developer round while the
// team's fix rounds last, else a block in the lane's repair category.
Result<void> fixRouted(Service& s, const Context& ctx, Tx& x, const std::string& brief);
// A pipeline-2 lane's failed check or review handed back to its developer
// as a system hand-off from QA or the lead (straight from the checks).
Result<void> routeFix(Service& s, const Context& ctx, Tx& x, const std::string& feedback);

// The current checkpoint's block answered: the plan's decision passes to
// the next block the user is to answer (not one the lead slot works on), or
// the plan works again once none is left.
Result<void> resolveBlock(Service& s, const Context& ctx, Tx& x);

// Whether a plan status is one the plan never leaves: verified, cancelled or failed.
inline bool planEnded(std::string_view status) {
  return status == store::kPlanVerified || status == store::kPlanCancelled || status == store::kPlanFailed;
}

// Whether a start-up retry of the plan follows the run: its end is the retry's.
inline bool startupFollows(const PlanCheckpoint& pc, const std::string& run_id) {
  return std::ranges::any_of(pc.startup_retries, [&](const auto& kv) { return kv.second.run_id == run_id; });
}

// The team snapshot stored with the plan; an unreadable one gives an empty team.
store::TeamSnapshot teamOf(std::string_view snapshot_json);

// A checkpoint time text read back; the zero time when empty or unreadable.
timefmt::Time parseTime(std::string_view text);

// The text whole when it fits in max bytes, else "…" followed by its last
// max bytes from the first character start among them.
std::string markedTail(std::string_view text, std::size_t max);

// The work record with the checkpoint's own tree, git folder and branch
// when it has a tree of its own.
store::PlanWork treeWork(store::PlanWork work, const Checkpoint& c);

// Whether the tree's changes since base (committed, staged, unstaged or
// untracked) touch a dependency manifest or lock file; git only, so it runs
// without the lock.
Result<bool> setupInputsChanged(const Context& ctx, const store::PlanWork& tree, const std::string& base);

// The work record named by a claim's tree, as far as its clean-up needs it.
store::PlanWork claimTree(const ExternalClaim& claim);

// Cancelled, failed, or verified with its merge recorded.
bool finishedForGood(const store::Plan& p);

// The text of the plan brief's goal; empty when the brief does not read.
std::string goalText(const store::Plan& p);

struct Execution;
// The worker key whose provider a checkpoint's quota block is about: the
// lead for the plan and a replan, QA or the reviewer at a review step, else
// the task's assignee.
std::string quotaWorkerKey(const Execution& x, const Checkpoint& c);

// Whether the current tree's setup has yet to run: its flag (the plan
// tree's or the lane's) is not set and its command is unknown or not empty.
bool setupNeeded(const Execution& x);
// The tree and head check of a finished plan tree.
Result<void> cleanDelivery(const Context& ctx, const store::PlanWork& work);

// The analyst's acceptance items for a task; empty without a clarification.
std::vector<std::string> analystAcceptance(const Execution& x, const std::string& task_id);

// A plan task as its JSON object, and a stored JSON text as a value (null
// when empty or unreadable), for role packets.
json::Ordered taskJSON(const contract::Task& t);
json::Ordered rawOrNull(std::string_view text);
// RFC 3339 with the fraction's trailing zeros dropped, in UTC.
std::string timeText(timefmt::Time t);

// The infrastructure retry mark of a retry key at the checkpoint's step.
std::string startupMark(const std::string& key, const Checkpoint& c);

// The team's hand-off limit (the default when unset) plus the extra
// hand-offs the user granted.
std::int64_t effectiveHandoffLimit(const Execution& x);
// A worker's copy for a read-only run with exactly these built-in tools.
store::Worker readOnlyCopy(const store::Worker& w, std::vector<std::string> builtin);
// The answers a block of the category offers the user.
std::vector<std::string> blockOptions(const Execution& x, std::string_view category);
// The plan's checkpoint, then the lanes by the time they were blocked (as
// times: the texts drop trailing zeros) and task id.
std::vector<Checkpoint*> blockOrder(PlanCheckpoint& pc);

// Whether a run failure means the agent tool never started (isolation,
// spawn, missing tool or project, lost runner), and the decision category
// of any failure code.
bool startFailure(std::string_view code);
std::string failureCategory(std::string_view code);

// True when `runs` runs or the tokens used so far pass the plan's budget.
bool overBudget(const Execution& x, std::int64_t runs);
// A plan refused only for what its team may do may be started again.
bool roleInvalid(const Execution& x);
// Whether the option (with the answer, for "answer") is one the plan's
// block offers; refusals are plans::ErrInvalid.
Result<void> validDecision(const Execution& x, const std::string& option, const std::string& answer);

// Admission notes, once, that no gate and no test profile covers a task.
void recordMissingTests(Execution& x);
class Store;
// The plan's assignments checked against the team as it is now (and, once
// in work, as frozen); on the first start the current role policies are
// frozen into the plan's snapshot.
Result<void> checkRoles(const Context& ctx, Store& records, Execution& x, const store::ThreadTarget& target);

// Adds the analyst's clarification, the tree's setup and gate facts and the
// lane's environment to a role packet; extends task's acceptance.
void enrichPacket(Execution& x, json::Ordered& packet, contract::Task& task);
// What the developer's run of the task shows of its own work, read from the
// evidence source (none: nothing read).
DevEvidence devEvidence(const Context& ctx, Evidence* source, const store::AgentTask& task);
// A tree's diff against base, taken outside mu_ under a claim of `kind`;
// staged first when asked, so that new files appear.
Result<std::string> diffOutside(const Context& ctx, Tx& x, const std::string& kind, const store::PlanWork& tree,
                                const std::string& base, bool stage);
// A final verdict's screenshots go to the tasks whose criteria cite them.
void finalScreenshots(Execution& x, const reports::QAVerdict& v);
// The integration note's review line of a stored QA receipt: "%s · %d
// findings"; empty without one.
Result<std::string> qaReviewLine(const std::string& review_json);

// The fixed instructions of the lead's routing run and, by pipeline, of
// its triage run; both end with the work question policy.
std::string leadRoutingContract();
std::string leadTriageContract(std::int64_t pipeline);

// A note's text when it is the user's own (no source note), else nothing;
// routedUserMessages follows the source links to the original.
std::vector<std::string> originalMessage(const store::PlanMessage& m);
std::vector<std::string> routedUserMessages(const Execution& x, const store::PlanMessage& note);

}  // namespace morvalix::work
