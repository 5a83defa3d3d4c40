// The step table. Whatever brings a lane or the plan back (admission, the
// dispatcher, a finished setup, a resolved block) and whatever role run ends
// on it, the checkpoint goes to the stage that owns its step; a step no stage
// takes back blocks the plan as an interruption the user decides.
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/intake/intake.h"

namespace morvalix::work {

// ---- a stage's steps ----

const StageStep* Stage::find(const Execution& x, std::string_view step, auto StageStep::*column) const {
  // Any pipeline value other than 2 is looked up as pipeline 1.
  const unsigned pipeline = x.p.pipeline == 2 ? kPipeline2 : kPipeline1;
  // A row matches only if it also has a handler in the asked column, so a step can be resumable in
  // a stage without that stage taking its role ends. The first match wins.
  for (const StageStep& s : steps_) {
    if (s.step == step && (s.pipelines & pipeline) != 0 && s.*column != nullptr) return &s;
  }
  return nullptr;
}

bool Stage::Resumes(const Execution& x, std::string_view step) const {
  return find(x, step, &StageStep::resume) != nullptr;
}

// Call only after Resumes returned true for x.c->step; the row found is used without a null check.
Result<void> Stage::Resume(const Context& ctx, Tx& x) {
  return find(x, x.c->step, &StageStep::resume)->resume(s_, ctx, x);
}

bool Stage::Ends(const Execution& x, std::string_view step) const {
  return find(x, step, &StageStep::ended) != nullptr;
}

bool Stage::EndsOthers() const { return others_.ended != nullptr; }

// The step's own row goes before the stage's general handler. The caller must have seen Ends or
// EndsOthers return true, since the general handler is called unchecked.
Result<void> Stage::Ended(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  if (const StageStep* s = find(x, x.c->step, &StageStep::ended)) return s->ended(s_, ctx, x, end);
  return others_.ended(s_, ctx, x, end);
}

// True means the stage took the run as its own, and runEnded then stops before any lane is
// selected.
bool Stage::PlanRunEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  return others_.planRunEnded != nullptr && others_.planRunEnded(s_, ctx, x, end);
}

bool Stage::RunEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  return others_.runEnded != nullptr && others_.runEnded(s_, ctx, x, end);
}

bool Stage::Advances(const Execution& x, std::string_view step) const {
  return find(x, step, &StageStep::advance) != nullptr;
}

bool Stage::AdvancesOthers() const { return others_.advance != nullptr; }

// Looks up x.step(), not the selected lane's step as Resume and Ended do. Needs Advances or
// AdvancesOthers to have returned true.
Result<void> Stage::Advance(const Context& ctx, Tx& x) {
  if (const StageStep* s = find(x, x.step(), &StageStep::advance)) return s->advance(s_, ctx, x);
  return others_.advance(s_, ctx, x);
}

// A stage without a handler counts as success, so the walk over the table goes on to the next
// stage.
Result<void> Stage::Recover(const Context& ctx, Tx& x) {
  if (others_.recover == nullptr) return {};
  return others_.recover(s_, ctx, x);
}

void Stage::RunnerLost(const Context& ctx, Tx& x, const std::string& call_id) {
  if (others_.runnerLost != nullptr) others_.runnerLost(s_, ctx, x, call_id);
}

Result<void> Stage::Cancel(const Context& ctx, Tx& x, std::optional<Error>& kept) {
  if (others_.cancel == nullptr) return {};
  return others_.cancel(s_, ctx, x, kept);
}

// Runs under the engine's lock before any plan is looked up; returning true keeps the event from
// reaching the plan. PlanEvent is the counterpart once the plan is loaded.
bool Stage::Event(const Context& ctx, Held& held, const contract::Envelope& e) {
  return others_.event != nullptr && others_.event(s_, ctx, held, e);
}

bool Stage::PlanEvent(const Context& ctx, Tx& x, const contract::Envelope& e) {
  return others_.planEvent != nullptr && others_.planEvent(s_, ctx, x, e);
}

void Stage::RunDone(const Context& ctx, Tx& x, bool active) {
  if (others_.runDone != nullptr) others_.runDone(s_, ctx, x, active);
}

// ---- the table ----

Intake::Intake(Service& s, std::vector<std::unique_ptr<Stage>> stages) : s_(s), stages_(std::move(stages)) {}

Result<void> Intake::resume(const Context& ctx, Tx& x) {
  Checkpoint& c = *x.c;
  if (c.claim) return {};
  if (x.p.pipeline == 2) {
    if (c.integration == "conflict") return s_.lead().Block(ctx, x, "environment", c.feedback);
  } else {
    // A lane without a worktree of its own relies on the plan's setup flag; one with a worktree
    // needs its own flag set. A lane at step setup goes to setup even when the flag says done.
    const bool done = c.worktree.empty() ? (x.p.work && x.p.work->setup_ok) : c.setup_ok;
    if (c.step == "setup" || !done) return s_.handOff(&StageHandoffs::setup, ctx, x);
  }
  return resumeStep(ctx, x);
}

Result<void> Intake::resumeStep(const Context& ctx, Tx& x) {
  // A queued integration goes before the step; the step itself is left as it stands.
  if (x.c->integration == "queued") return s_.lanes().Integrate(ctx, x);
  return runStep(ctx, x);
}

Result<void> Intake::runStep(const Context& ctx, Tx& x) {
  const std::string step = x.c->step;
  for (auto& stage : stages_) {
    if (stage->Resumes(x, step)) return stage->Resume(ctx, x);
  }
  return s_.lead().Block(ctx, x, "interrupted", "unknown_checkpoint");
}

Result<void> Intake::ended(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  Checkpoint& c = *x.c;
  // The run that asked for permission is gone, so an answer could no longer reach it and the block
  // becomes an interruption. Any other block stands, and the save only records that the run id was
  // dropped.
  if (c.blocked) {
    if (c.blocked->category == "permission") return s_.lead().Block(ctx, x, "interrupted", end.Outcome);
    return s_.save(ctx, x);
  }
  if (end.Outcome != "run.completed") return s_.lead().Block(ctx, x, "interrupted", end.Outcome);
  if (overBudget(x, x.p.work->runs_used)) return s_.lead().Block(ctx, x, "budget", "plan_budget_exhausted");
  const std::string step = c.step;
  // All stages are asked for the step's owner before any general handler is tried; in a single
  // pass an early stage's general handler would take steps that a later stage owns.
  for (auto& stage : stages_) {
    if (stage->Ends(x, step)) return stage->Ended(ctx, x, end);
  }
  for (auto& stage : stages_) {
    if (stage->EndsOthers()) return stage->Ended(ctx, x, end);
  }
  return {};
}

// Offers the end first to stages with plan runs, then to stages with other runs, and last to the
// lane that holds the run id. An end taken in the first loop returns at once, without the RunDone
// calls.
Result<void> Intake::runEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  for (auto& stage : stages_) {
    if (stage->PlanRunEnded(ctx, x, end)) return {};
  }
  // selectCall also points x.c at the lane, so this line must come before selected is taken.
  const bool lane_run = !end.RunID.empty() && x.selectCall(end.RunID) && x.c->run_id == end.RunID;
  const bool triage = !end.RunID.empty() && x.pc.triage.run_id == end.RunID;
  Checkpoint* selected = x.c;
  // A lambda, so that each early return inside it still reaches the RunDone loop below.
  auto r = [&]() -> Result<void> {
    for (auto& stage : stages_) {
      if (stage->RunEnded(ctx, x, end)) return {};
    }
    if (!x.p.work || !lane_run) return {};
    // Puts back the lane chosen above, whatever the stages asked in between left in x.c.
    x.c = selected;
    s_.forget(x.held, end.RunID);
    // Cleared before the step is handled, so that every save from here on stores the lane without
    // its finished run.
    x.c->run_id.clear();
    if (x.c->step == "replan") return s_.save(ctx, x);
    if (x.p.status != "working" && x.p.status != "blocked") return s_.save(ctx, x);
    // A failed handler becomes a block on the plan, but on a stale x the error goes back to the
    // caller and no block is tried.
    if (auto r = ended(ctx, x, end); !r) {
      if (x.stale) return r;
      return s_.lead().Block(ctx, x, "environment", r.error().message());
    }
    return {};
  }();
  // Every stage is told, even when r is an error; the flag is true only if the run was a lane's or
  // the triage run when the end arrived.
  for (auto& stage : stages_) stage->RunDone(ctx, x, lane_run || triage);
  return r;
}

Result<void> Intake::advance(const Context& ctx, Tx& x) {
  const std::string step = x.step();
  for (auto& stage : stages_) {
    if (stage->Advances(x, step)) return stage->Advance(ctx, x);
  }
  // Reached only when no stage owns the step, and only the first stage with a general handler gets
  // the pass.
  for (auto& stage : stages_) {
    if (stage->AdvancesOthers()) return stage->Advance(ctx, x);
  }
  return {};
}

Result<void> Intake::recover(const Context& ctx, Tx& x) {
  for (auto& stage : stages_) {
    if (auto r = stage->Recover(ctx, x); !r) return r;
  }
  return {};
}

void Intake::runnerLost(const Context& ctx, Tx& x, const std::string& call_id) {
  for (auto& stage : stages_) stage->RunnerLost(ctx, x, call_id);
}

Result<void> Intake::cancel(const Context& ctx, Tx& x, std::optional<Error>& kept) {
  for (auto& stage : stages_) {
    if (auto r = stage->Cancel(ctx, x, kept); !r) return r;
  }
  return {};
}

}  // namespace morvalix::work
