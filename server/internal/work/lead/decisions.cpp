// The user's answer to a blocked plan: checked against the block's options,
// applied to the blocked checkpoint, and the checkpoint resumed from its
// step. "stop" is the cancel path and needs no block.
#include <cmath>

#include "common/text/text.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lead/lead.h"

namespace morvalix::work {

namespace {

// ErrPlanState marks refusals caused by the plan's or the service's state. Refusals of the
// decision itself go through invalid() and ErrInvalid, so a caller can tell the two apart.
Error planState(std::string_view why) { return Error(plans::ErrPlanState).wrap(std::string("decide: ") + std::string(why)); }
Error invalid(std::string_view why) { return Error(plans::ErrInvalid).wrap(std::string("decide: ") + std::string(why)); }

}  // namespace

// Returns the new value of `extra`, not an increment. The room granted is half the limit rounded
// up, at least 4, counted from whichever is higher: the hand-offs already used or the ceiling in
// force. With limit 10, extra 0 and 10 used, the result is 5, a ceiling of 15. With 12 used it is
// 7, so there are still 5 beyond the 12.
std::int64_t extraHandoffs(std::int64_t limit, std::int64_t extra, std::int64_t loop_handoffs) {
  const std::int64_t l = limit > 0 ? limit : kDefaultHandoffLimit;
  const std::int64_t half = (l + 1) / 2;
  return std::max(loop_handoffs, l + extra) + std::max<std::int64_t>(4, half) - l;
}

Result<store::Plan> Lead::Decide(const Context& ctx, const std::string& plan_id, const Decision& d) {
  // Cancel takes the lock itself.
  if (d.option == "stop") return s_.Cancel(ctx, plan_id);
  Locked held = s_.hold();
  if (s_.closed_) return fail(planState("service closed"));
  auto loaded = s_.load(ctx, plan_id);
  if (!loaded) return fail(loaded.error());
  Tx x(held, **loaded);
  if (!x.p.work || x.p.status != "blocked" || !x.p.work->decision) return fail(planState("plan is not blocked"));
  const store::WorkDecision decision = *x.p.work->decision;
  // A block that names a task is answered on that task's lane, and every later step works through
  // x.c. Without a task id, x.c stays as the Tx set it.
  if (!decision.task_id.empty()) {
    Checkpoint* lane = x.lane(decision.task_id);
    if (lane == nullptr) return fail(planState("the blocked task has no lane"));
    x.c = lane;
  }
  // Checked before anything changes, so a refused answer leaves the plan blocked as it was.
  if (auto r = validDecision(x, d.option, d.answer); !r) return fail(r.error());
  if (d.option == "ask_lead_to_replan") {
    if (auto r = s_.handOff(&StageHandoffs::replan, ctx, x); !r) return fail(r.error());
    return s_.opts_.Store->Plan(ctx, plan_id);
  }
  if (!x.c->run_id.empty() || (x.pc.triage.interrupted && !x.pc.triage.run_id.empty())) {
    return fail(planState("the blocked step still runs"));
  }
  if (auto r = resumeDecision(ctx, x, d.option, d.answer); !r) return fail(r.error());
  return s_.opts_.Store->Plan(ctx, plan_id);
}

Result<void> validDecision(const Execution& x, const std::string& option, const std::string& answer) {
  // Refused even if the stored block lists it among its options.
  if (option == "accept_manual") return fail(invalid("accept_manual is not offered"));
  const auto* decision = x.p.work && x.p.work->decision ? &*x.p.work->decision : nullptr;
  if (decision == nullptr || std::ranges::find(decision->options, option) == decision->options.end()) {
    return fail(invalid("option not offered"));
  }
  if (option == "answer" && text::trim_space(answer).empty()) return fail(invalid("empty answer"));
  if (option == "ask_lead_to_replan" && x.pc.replans > 0) return fail(invalid("the plan was replanned already"));
  return {};
}

Result<void> Lead::resumeDecision(const Context& ctx, Tx& x, const std::string& option,
                                  const std::string& answer) {
  Checkpoint& c = *x.c;
  // A copy, because the steps below may change or clear c.blocked. A checkpoint without a block
  // yields an empty one, which matches none of the categories.
  const store::WorkDecision blocked = c.blocked.value_or(store::WorkDecision{});
  if (blocked.detail == "work_stalled") x.pc.stall = StallState{};
  if (blocked.category == "budget") {
    for (Checkpoint* released : extendBudget(x)) s_.schedule().SetWaiting(x, *released, "capacity");
  }
  if (blocked.category == "handoff_limit") {
    x.pc.extra_handoffs =
        extraHandoffs(x.team().team.settings.handoff_limit, x.pc.extra_handoffs, x.pc.loop_handoffs);
  }
  // The condition holds for an error and for true. True means the hand-off dealt with the decision
  // itself, so the ordinary resume below must not run as well.
  if (auto taken = s_.handOff(&StageHandoffs::resumeStartupDecision, ctx, x, option, answer); !taken || *taken) {
    if (!taken) return fail(taken.error());
    return {};
  }
  if (auto taken = resumeTriage(ctx, x); !taken || *taken) {
    if (!taken) return fail(taken.error());
    return s_.schedule().Wake(ctx, x.held);
  }
  if (c.step == "replan") {
    // The run about to start is counted in, hence used + 1. If it does not fit, the plan blocks on
    // its budget again.
    const std::int64_t used = x.p.work ? x.p.work->runs_used : 0;
    if (!overBudget(x, used + 1)) return s_.handOff(&StageHandoffs::launchReplan, ctx, x);
    return Block(ctx, x, "budget", "plan_budget_exhausted");
  }
  // Runs before the block is resolved, because it reads c.blocked to recognise a review dispute.
  applyDecision(x, option, answer);
  if (auto r = s_.handOff(&StageHandoffs::prepareRetry, ctx, x); !r) return r;
  if (auto r = resolveBlock(s_, ctx, x); !r) return r;
  if (auto r = s_.resume(ctx, x); !r) return r;
  return s_.schedule().Wake(ctx, x.held);
}

void Lead::applyDecision(Tx& x, const std::string& option, const std::string& answer) {
  Checkpoint& c = *x.c;
  if (option == "answer") {
    c.feedback = "User answer: " + std::string(text::trim_space(answer));
    // In pipeline 2 an answer given at the qa step stays with qa. In every other case the
    // developer takes it up.
    if (!(x.p.pipeline == 2 && c.step == "qa")) c.step = "developer";
  }
  // Applies whichever option was chosen, and overrides a qa step kept above.
  if (c.blocked && c.blocked->category == "review_dispute") {
    if (store::AgentTask* t = x.task(c.task_id)) t->round = x.team().team.settings.fix_rounds;
    c.step = "developer";
  }
}

}  // namespace morvalix::work
