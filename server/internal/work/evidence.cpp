// Role evidence: the scope check of a lane (precomputed at a developer's
// end before the lock is taken, else run under a "check" claim), the commit
// of a lane's work under a "commit" claim, and the project memory attached
// to a role run.
#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/memory/pathmatch/pathmatch.h"
#include "server/internal/work/internal.h"
#include "server/internal/work/service.h"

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
  // The const_cast is there only to call task() on a const Execution; the result is just compared
  // with null, and nothing is written through it.
  const auto* t = const_cast<Execution&>(x).task(id);
  const auto* pt = x.planTask(id);
  return t != nullptr && pt != nullptr ? *pt : contract::Task{};
}

// Folds success and failure into one value, so a failed check can be stored on the execution and
// reported later by scopeEvidence.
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

// Returns null whenever there is nothing to precompute: the run did not complete, the service is
// closed, the plan does not load or is not active, or the run is not an unblocked developer step.
// Otherwise the loaded execution carries the check result, even a failed one, in roleCheck.
ExecutionPtr Service::roleEvidence(const runs::RoleEnd& end) {
  if (end.Outcome != "run.completed") return nullptr;
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  ExecutionPtr x;
  {
    // mu_ covers only the closed_ test and the load; the block ends before gitops::Check, so the
    // git work does not hold up other users of the lock.
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    auto loaded = load(ctx, end.PlanID);
    if (!loaded) return nullptr;
    x = std::move(*loaded);
  }
  if (!x->p.work || (x->p.status != "working" && x->p.status != "blocked")) return nullptr;
  // selectCall has to succeed before x->c is read, since the step, the blocked flag and the base
  // below must belong to the lane of this run.
  if (!x->selectCall(end.RunID) || x->c->step != "developer" || x->c->blocked) return nullptr;
  const store::Plan plan = lanePlan(*x);
  const contract::Task task = currentTask(*x);
  x->roleCheck = std::make_shared<RoleCheck>(checkOf(gitops::Check(ctx, plan, task, x->c->base)));
  return x;
}

Result<RoleCheck> Service::scopeEvidence(const Context& ctx, Execution& x) {
  if (x.roleCheck) {
    // The stored result is used up, error or not, so a second call runs a new check instead of
    // reusing an old one.
    RoleCheck out = std::move(*x.roleCheck);
    x.roleCheck.reset();
    if (out.err) return fail(*out.err);
    return out;
  }
  // Plan, task and base are copied before outside() runs, so the callback reads nothing from x.
  const store::Plan plan = lanePlan(x);
  const contract::Task task = currentTask(x);
  const std::string base = x.c->base;
  RoleCheck out;
  auto claimed = outside(ctx, x, ExternalClaim{.kind = "check"}, [&]() -> Result<void> {
    out = checkOf(gitops::Check(ctx, plan, task, base));
    // Returning the error as well makes the claimed operation itself fail; the caller then gets
    // the error from outside() and out is dropped.
    if (out.err) return fail(*out.err);
    return {};
  });
  if (!claimed) return fail(claimed.error());
  return out;
}

Result<store::WorkCommit> Service::commitTask(const Context& ctx, Execution& x) {
  const store::Plan plan = lanePlan(x);
  const contract::Task task = currentTask(x);
  // Built from x up front, like the plan and task, so the commit callback works on local values
  // only.
  const std::string message = taskCommitMessage(x);
  store::WorkCommit out;
  auto claimed = outside(ctx, x, ExternalClaim{.kind = "commit"}, [&]() -> Result<void> {
    auto made = gitops::Commit(ctx, plan, task, message);
    if (!made) return fail(made.error());
    out = std::move(*made);
    return {};
  });
  if (!claimed) return fail(claimed.error());
  return out;
}

Result<void> Service::roleMemory(const Context& ctx, Execution& x, runs::RoleStart& start) {
  if (opts_.Memory == nullptr) return {};
  std::vector<const contract::Task*> tasks;
  const std::string& id = x.c->task_id;
  // A lane whose task is not in both the records and the plan document gets the memory query for
  // all the plan's tasks.
  if (x.task(id) != nullptr && x.planTask(id) != nullptr) {
    tasks.push_back(x.planTask(id));
  } else {
    for (const auto& t : x.plan.tasks) tasks.push_back(&t);
  }
  plans::RoleQuery q;
  q.ProjectID = x.p.project_id;
  q.PlanID = x.p.id;
  q.Branch = laneWork(x).branch;
  q.Role = start.Role == "custom" ? "developer" : start.Role;
  q.Paths = start.WriteScope;
  // An attachment named notes.md is queried as ./notes.md.
  for (const auto& a : start.Attachments) q.Paths.push_back("./" + a.name);
  for (auto& p : memory::pathmatch::Extract(start.Text)) q.Paths.push_back(std::move(p));
  std::vector<std::string> texts, acceptance;
  for (const auto* t : tasks) {
    q.Paths.insert(q.Paths.end(), t->write_scope.begin(), t->write_scope.end());
    for (const auto& f : t->files) q.Paths.push_back(f.path);
    texts.push_back(t->title);
    texts.push_back(t->goal);
    acceptance.insert(acceptance.end(), t->acceptance.begin(), t->acceptance.end());
  }
  // Two tasks give title, goal, title, goal, one per line; with no tasks the run's own text stands
  // in.
  q.TaskText = tasks.empty() ? start.Text : text::join(texts, "\n");
  q.Acceptance = text::join(acceptance, "\n");
  q.Budget = 0;
  auto memory = opts_.Memory->RoleContext(ctx, q);
  if (!memory) {
    // Memory is cleared before failing because leadMemory only logs the error, and its caller goes
    // on with the same start.
    start.Memory = {};
    return fail(memory.error());
  }
  start.Memory = std::move(*memory);
  return {};
}

void Service::leadMemory(const Context& ctx, Execution& x, runs::RoleStart& start) {
  if (auto r = roleMemory(ctx, x, start); !r) {
    log::warn("lead memory", {{"plan", x.p.id}, {"task", start.TaskID}, {"err", r.error()}});
  }
}

}  // namespace morvalix::work
