// Role evidence: the scope check of a lane (precomputed at a developer's
// end before the lock is taken, else run under a "check" claim) and the
// commit of a lane's work under a "commit" claim.
#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/roles/roles.h"

namespace morvalix::work {

namespace {

// The plan record as the git layer sees the current lane: its work record
// is the lane's.
store::Plan lanePlan(const Execution& x) {
  store::Plan p = x.p;
  p.work = laneWork(x);
  return p;
}

// The current lane's task when both the task records and the plan document
// know it; an empty task otherwise.
contract::Task currentTask(const Execution& x) {
  const std::string& id = x.c->task_id;
  const auto* t = const_cast<Execution&>(x).task(id);
  const auto* pt = x.planTask(id);
  return t != nullptr && pt != nullptr ? *pt : contract::Task{};
}

RoleCheck checkOf(Result<gitops::ScopeCheck> r) {
  RoleCheck out;
  if (!r) {
    out.err = r.error();
    return out;
  }
  out.evidence = r->evidence;
  out.tests = std::move(r->changed_tests);
  return out;
}

}  // namespace

ExecutionPtr Roles::roleEvidence(const runs::RoleEnd& end) {
  if (end.Outcome != "run.completed") return nullptr;
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  ExecutionPtr x;
  {
    Locked held = s_.hold();
    if (s_.closed_) return nullptr;
    auto loaded = s_.load(ctx, end.PlanID);
    if (!loaded) return nullptr;
    x = std::move(*loaded);
  }
  if (!x->p.work || (x->p.status != "working" && x->p.status != "blocked")) return nullptr;
  if (!x->selectCall(end.RunID) || x->c->step != "developer" || x->c->blocked) return nullptr;
  const store::Plan plan = lanePlan(*x);
  const contract::Task task = currentTask(*x);
  x->roleCheck = std::make_shared<RoleCheck>(checkOf(gitops::Check(ctx, plan, task, x->c->base)));
  return x;
}

Result<RoleCheck> Roles::scopeEvidence(const Context& ctx, Tx& x) {
  if (x.roleCheck) {
    RoleCheck out = std::move(*x.roleCheck);
    x.roleCheck.reset();
    if (out.err) return fail(*out.err);
    return out;
  }
  const store::Plan plan = lanePlan(x);
  const contract::Task task = currentTask(x);
  const std::string base = x.c->base;
  RoleCheck out;
  auto claimed = x.outside(ctx, ExternalClaim{.kind = "check"}, [&]() -> Result<void> {
    out = checkOf(gitops::Check(ctx, plan, task, base));
    if (out.err) return fail(*out.err);
    return {};
  });
  if (!claimed) return fail(claimed.error());
  return out;
}

Result<store::WorkCommit> Roles::commitTask(const Context& ctx, Tx& x) {
  const store::Plan plan = lanePlan(x);
  const contract::Task task = currentTask(x);
  const std::string message = taskCommitMessage(x);
  store::WorkCommit out;
  auto claimed = x.outside(ctx, ExternalClaim{.kind = "commit"}, [&]() -> Result<void> {
    auto made = gitops::Commit(ctx, plan, task, message);
    if (!made) return fail(made.error());
    out = std::move(*made);
    return {};
  });
  if (!claimed) return fail(claimed.error());
  return out;
}

}  // namespace morvalix::work
