// Verifier jobs: every command the engine runs on a plan's code goes to the
// runner as one "verify.run" and comes back as one "verify.result". At most
// one job runs per repository key, the rest wait in arrival order; a job
// ends with the runner's result, the refusal of its command or its own
// time-out, whichever comes first.
//
// The running jobs, the queues and the time-outs are guarded by the engine's
// lock: the steps here take a Tx or Held, and the entries from the runner and
// the timers take the lock through the kernel.
//
// The roles stage's verifier jobs, which the stage owns, and the helpers its
// source files share.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/runs/records.h"
#include "server/internal/work/engine/engine.h"

namespace morvalix::work {

class Verifier {
 public:
  Verifier(Service& s, Roles& roles) : s_(s), roles_(roles) {}
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // The engine closes: no time-out fires from here on.
  void Close(Held&);
  // Runs the profile on the current checkpoint's tree, now or once the
  // repository's running job is done.
  Result<void> sendVerify(const Context& ctx, Tx& x, const std::string& profile);
  // A cancelled lane's job: a running one is stopped in the runner, a queued
  // one is skipped when its turn comes.
  Result<void> cancelVerify(const Context& ctx, Tx& x);
  // A result applied on a thread the service drains at Close; never blocks.
  void ReceiveVerify(const contract::ServerVerifyResult& result);
  // A result applied now; an error leaves the runner's frame unacknowledged.
  Result<void> ApplyVerify(const contract::ServerVerifyResult& result);
  // The runner is gone: its jobs end as interruptions.
  void verifyRunnerLost(Held& held);
  // The running job of a repository, or empty.
  std::string verifyingJob(Held&, const std::string& repo_key) const;

 private:
  struct VerifyJob {
    std::string PlanID;
    std::string ID;
    std::string RepoKey;
  };
  Result<void> dispatchVerify(const Context& ctx, Tx& x, const VerifyJob& job);
  Result<contract::VerifyRun> verifyRequest(const Context& ctx, Tx& x, const std::string& job_id);
  void releaseVerify(const Context& ctx, Held& held, const std::string& job_id);
  void nextVerify(const Context& ctx, Held& held, const std::string& repo_key);
  Result<void> verifyWaiting(const Context& ctx, Tx& x);
  Result<void> receiveVerify(contract::ServerVerifyResult result);  // takes the lock

  Service& s_;
  Roles& roles_;
  std::map<std::string, std::string> verifying_;               // repo key -> running job
  std::map<std::string, std::deque<VerifyJob>> verifyQueue_;   // repo key -> waiting jobs
  std::map<std::string, std::unique_ptr<Timer>> verifyTimers_;  // job id -> its time-out
};

// ---- the role runs' and verification steps' own helpers ----

// A run of the worker on the plan's thread in a new agent session, with the
// role's instructions and the worker's agent tool, model and effort.
runs::RoleStart freshStart(const Execution& x, const store::Worker& worker, std::string role,
                           std::string_view instructions);

std::string encodeResult(const VerifyResult& r);
std::optional<VerifyResult> decodeResult(std::string_view text);
// The outcome of the plan's baseline of a profile; empty when none.
std::string baselineOutcome(const Execution& x, const std::string& profile);
// Every task's trimmed test profile in plan order (duplicates kept, empty
// ones left out), then the plan's gate command when it has one.
std::vector<std::string> profiles(const Execution& x);
void recordRetry(Execution& x, VerifyResult& result);
void verifyEvidence(Execution& x, const VerifyResult& result);
// Whether a changed path is a dependency manifest or lock file.
bool setupInput(std::string_view path);

}  // namespace morvalix::work
