// Carrying out the lead's validated route for a block: resume, accept,
// deliver, reopen, replan, or hand the work to a teammate; and the two
// repairs a route back to a developer may need first (a task whose lane is
// gone gets a fresh one, a lane whose integration stopped on conflicts gets
// the plan head merged in). All under mu_.
#include <algorithm>

#include "common/text/text.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lead/lead.h"

namespace morvalix::work {

namespace {

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : text::split_lines(text)) {
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

Result<void> Lead::applyLeadRoute(const Context& ctx, Tx& x, const store::WorkDecision& block,
                                  const reports::LeadRoute& route) {
  Checkpoint& c = *x.c;
  if (route.route == "deliver") return s_.handOff(&StageHandoffs::deliverDone, ctx, x);
  if (route.route == "continue") {
    // Exactly what the user's "retry" of this block would do, so a budget or
    // hand-off limit block also raises the plan's allowance.
    c.blocked = block;
    c.feedback = route.brief;
    return resumeDecision(ctx, x, "retry", "");
  }
  if (route.route == "accept") {
    c.feedback.clear();
    return s_.handOff(&StageHandoffs::commitQA, ctx, x);
  }
  if (route.task_id && !route.task_id->empty()) return s_.handOff(&StageHandoffs::reopenTask, ctx, x, route);

  const auto& team = x.team();
  const store::Worker* target =
      workerIDOrRole(team, route.worker_id && !route.worker_id->empty() ? *route.worker_id : route.route);
  if (route.route == "replan") {
    x.pc.automatic_replan = true;
    x.pc.plan.step = "replan_wait";
    if (auto r = blockUser(ctx, x, "review_dispute", route.brief); !r) return r;
    return s_.handOff(&StageHandoffs::replan, ctx, x);
  }

  auto allowed = plannedRoute(s_, ctx, x, route.brief, workerIDOrRole(team, "lead"), target);
  if (!allowed) return fail(allowed.error());
  if (!*allowed) return {};
  x.c->feedback = route.brief;
  if (route.route == "qa") {
    if (block.category == "task_done") {
      x.c->qa_phase = "task";
      x.c->qa_routed = false;
    }
    x.c->attempts = 0;
    return s_.runStep(ctx, x, "qa");
  }
  if (route.route == "review") return s_.handOff(&StageHandoffs::specialistReview, ctx, x, route.brief, *target);
  if (route.route == "analyst") {
    x.c->attempts = 0;
    return s_.runStep(ctx, x, "analyst_task");
  }
  if (route.route == "developer" || route.route == "custom") {
    reports::LeadRoute chosen = route;
    chosen.worker_id = target->id;
    return routeDeveloper(ctx, x, chosen);
  }
  return fail(Error(plans::ErrInvalid).wrap("apply lead route: unknown route " + route.route));
}

Result<void> Lead::routeDeveloper(const Context& ctx, Tx& x, const reports::LeadRoute& route) {
  Checkpoint& c = *x.c;
  const auto& settings = x.team().team.settings;
  const store::Worker* worker = workerIDOrRole(x.team(), route.worker_id.value_or(""));
  const bool onPlan = &c == &x.pc.plan;
  // The lead can always grant one more round, however many were used.
  if (x.p.tasks) {
    for (auto& t : *x.p.tasks) {
      const bool mine = onPlan ? (worker != nullptr && t.worker_id == worker->id) : t.task_id == c.task_id;
      if (mine) t.round = std::min(t.round, settings.fix_rounds - 1);
    }
  }
  if (c.step == "setup") {
    c.repair_setup = true;
    c.repair_category = "environment";
  }
  if (!c.task_id.empty() && c.worktree.empty()) return recreateRepairLane(ctx, x, route.brief);
  if (c.integration == "conflict") {
    if (auto r = prepareConflictFix(ctx, x); !r) return Block(ctx, x, "environment", r.error().message());
  }
  if (c.qa_phase == "integration") {
    if (auto r = s_.handOff(&StageHandoffs::prepareIntegrationFix, ctx, x); !r) {
      return Block(ctx, x, "environment", r.error().message());
    }
    return fixRouted(s_, ctx, x, route.brief);
  }
  if (!c.task_id.empty()) return fixRouted(s_, ctx, x, route.brief);
  return s_.handOff(
      &StageHandoffs::reopenFinalTask, ctx, x,
      reports::QARoute{.to = "developer", .worker_id = worker ? worker->id : std::string(), .brief = route.brief});
}

Result<void> Lead::recreateRepairLane(const Context& ctx, Tx& x, const std::string& brief) {
  Checkpoint& c = *x.c;
  const std::string task_id = c.task_id;
  store::AgentTask* t = x.task(task_id);
  if (t == nullptr || x.planTask(task_id) == nullptr) return Block(ctx, x, "unclear", "unknown_task");
  c.repair_category = "environment";
  // Used-up rounds end in the routed fix's block, with this repair category.
  if (t->round >= x.team().team.settings.fix_rounds) return fixRouted(s_, ctx, x, brief);
  t->round += 1;
  x.pc.plan.feedback = brief;
  return s_.lanes().Create(ctx, x, task_id);
}

Result<void> Lead::prepareConflictFix(const Context& ctx, Tx& x) {
  Checkpoint& c = *x.c;
  auto head = gitops::WorkGit(ctx, x.p.work.value_or(store::PlanWork{}), {"rev-parse", "HEAD"});
  if (!head) return fail(head.error());
  const store::PlanWork tree = laneWork(x);
  auto args = gitops::merge_args();
  for (const char* a : {"merge", "--no-commit", "--no-ff"}) args.emplace_back(a);
  args.push_back(*head);
  if (auto merged = gitops::WorkGit(ctx, tree, args); !merged) {
    // A merge that stops on conflicts is what the developer is sent to
    // resolve; any other failure leaves the lane as it was.
    auto unmerged = gitops::WorkGit(ctx, tree, {"diff", "--name-only", "--diff-filter=U"});
    if (!unmerged) return fail(Error::join(merged.error(), unmerged.error()));
    if (nonEmptyLines(*unmerged).empty()) return fail(merged.error());
  }
  c.base = *head;
  c.integration.clear();
  c.qa_phase.clear();
  c.step = "developer";
  return s_.save(ctx, x);
}

}  // namespace morvalix::work
