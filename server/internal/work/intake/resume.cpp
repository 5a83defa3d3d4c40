// The step table. Whatever brings a lane or the plan back (admission, the
// dispatcher, a finished setup, a resolved block) and whatever role run ends
// on it, the checkpoint goes to the stage that owns its step; a step no stage
// takes back blocks the plan as an interruption the user decides.
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/intake/intake.h"

namespace morvalix::work {

// ---- a stage's steps ----

const StageStep* Stage::find(const Execution& x, std::string_view step) const {
  const unsigned pipeline = x.p.pipeline == 2 ? kPipeline2 : kPipeline1;
  for (const StageStep& s : steps_) {
    if (s.step == step && (s.pipelines & pipeline) != 0) return &s;
  }
  return nullptr;
}

bool Stage::Resumes(const Execution& x, std::string_view step) const {
  const StageStep* s = find(x, step);
  return s != nullptr && s->resume != nullptr;
}

Result<void> Stage::Resume(const Context& ctx, Tx& x) { return find(x, x.c->step)->resume(s_, ctx, x); }

bool Stage::Ends(const Execution& x, std::string_view step) const {
  const StageStep* s = find(x, step);
  return s != nullptr && s->ended != nullptr;
}

bool Stage::EndsOthers() const { return otherEnded_ != nullptr; }

Result<void> Stage::Ended(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  const StageStep* s = find(x, x.c->step);
  if (s != nullptr && s->ended != nullptr) return s->ended(s_, ctx, x, end);
  return otherEnded_(s_, ctx, x, end);
}

// ---- the table ----

Intake::Intake(Service& s) : s_(s) {
  stages_.push_back(s.scheduleStage());
  stages_.push_back(s.lanesStage());
  stages_.push_back(s.rolesStage());
  stages_.push_back(s.leadStage());
}

Result<void> Intake::resume(const Context& ctx, Tx& x) {
  Checkpoint& c = *x.c;
  if (c.claim) return {};
  if (x.p.pipeline == 2) {
    if (c.integration == "conflict") return s_.block(ctx, x, "environment", c.feedback);
  } else {
    const bool done = c.worktree.empty() ? (x.p.work && x.p.work->setup_ok) : c.setup_ok;
    if (c.step == "setup" || !done) return s_.setup(ctx, x);
  }
  return resumeStep(ctx, x);
}

Result<void> Intake::resumeStep(const Context& ctx, Tx& x) {
  if (x.c->integration == "queued") return s_.integrate(ctx, x);
  const std::string step = x.c->step;
  for (auto& stage : stages_) {
    if (stage->Resumes(x, step)) return stage->Resume(ctx, x);
  }
  return s_.block(ctx, x, "interrupted", "unknown_checkpoint");
}

Result<void> Intake::ended(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  Checkpoint& c = *x.c;
  if (c.blocked) {
    if (c.blocked->category == "permission") return s_.block(ctx, x, "interrupted", end.Outcome);
    return s_.save(ctx, x);
  }
  if (end.Outcome != "run.completed") return s_.block(ctx, x, "interrupted", end.Outcome);
  if (s_.overBudget(x, x.p.work->runs_used)) return s_.block(ctx, x, "budget", "plan_budget_exhausted");
  const std::string step = c.step;
  for (auto& stage : stages_) {
    if (stage->Ends(x, step)) return stage->Ended(ctx, x, end);
  }
  for (auto& stage : stages_) {
    if (stage->EndsOthers()) return stage->Ended(ctx, x, end);
  }
  return {};
}

// The ways back in that the other stages name.
Result<void> Service::resume(const Context& ctx, Tx& x) { return intake_->resume(ctx, x); }
Result<void> Service::resumeStep(const Context& ctx, Tx& x) { return intake_->resumeStep(ctx, x); }
Result<void> Service::resumeLane(const Context& ctx, Tx& x) { return intake_->resume(ctx, x); }
Result<void> Service::resumePlan(const Context& ctx, Tx& x) { return intake_->resume(ctx, x); }
Result<void> Service::endedStep(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  return intake_->ended(ctx, x, end);
}

}  // namespace morvalix::work
