// Resumption of a pipeline-1 checkpoint: whatever brought a lane or the plan
// back (admission, the dispatcher, a finished setup, a resolved block), it
// continues from the step it reached, after its tree's setup.
#include "common/text/text.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/roles/verifier.h"

namespace morvalix::work {

Result<void> Service::resume(const Context& ctx, Tx& x) {
  Checkpoint& c = *x.c;
  if (c.claim) return {};
  if (x.p.pipeline == 2) return resumePipeline2(ctx, x);
  const bool done = c.worktree.empty() ? (x.p.work && x.p.work->setup_ok) : c.setup_ok;
  if (c.step == "setup" || !done) return setup(ctx, x);
  return resumeStep(ctx, x);
}

Result<void> Service::resumeStep(const Context& ctx, Tx& x) {
  Checkpoint& c = *x.c;
  if (c.integration == "queued") return integrate(ctx, x);
  const std::string step = c.step;
  if (step == "gate") {
    if (auto r = transition(ctx, x, "checking"); !r) return r;
    return verifier_->sendVerify(ctx, x, c.gate_command);
  }
  if (step == "verify") {
    const contract::Task* task = x.planTask(c.task_id);
    // A task that left the plan has no command to check.
    if (task == nullptr) return block(ctx, x, "unclear", "unknown_task");
    if (auto r = transition(ctx, x, "checking"); !r) return r;
    return verifier_->sendVerify(ctx, x, task->test_profile);
  }
  if (step == "final") return verifyProfiles(ctx, x);
  if (step == "baseline" || step == "followup_baseline") return verifyBaseline(ctx, x);
  if (step == "tasks") return save(ctx, x);
  if (step == "admit") return admit(ctx, x);
  if (step == "creating") {
    if (c.task_id.empty()) return admit(ctx, x);
    return createLane(ctx, x, c.task_id);
  }
  if (step == "adopt") return adoptLane(ctx, x);
  if (step == "developer" || step == "checks" || step == "reviewer" || step == "commit") return resumeRole(ctx, x);
  return block(ctx, x, "interrupted", "unknown_checkpoint");
}

// The dispatcher's and lane creation's way back into a lane, and
// admission's into the plan's own checkpoint.
Result<void> Service::resumeLane(const Context& ctx, Tx& x) { return resume(ctx, x); }
Result<void> Service::resumePlan(const Context& ctx, Tx& x) { return resume(ctx, x); }

}  // namespace morvalix::work
