// The project memory a run is given, looked up under a "memory" claim on
// the current checkpoint (or, where a running run keeps changing that
// checkpoint, with the lock given up and no claim): the query takes a few
// hundred milliseconds on a large project, too long to hold the lock. Role
// starts, the lead's runs, consults and the closing summary all ask it; it
// reads the plan as loaded and no stage's state.
#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/memory/pathmatch/pathmatch.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"

namespace morvalix::work {

Result<void> Service::roleMemory(const Context& ctx, Tx& x, runs::RoleStart& start) {
  if (opts_.Memory == nullptr) return {};
  std::vector<const contract::Task*> tasks;
  const std::string& id = x.c->task_id;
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
  q.TaskText = tasks.empty() ? start.Text : text::join(texts, "\n");
  q.Acceptance = text::join(acceptance, "\n");
  q.Budget = 0;
  auto memory = claimedMemory(ctx, x, q);
  if (!memory) {
    start.Memory = {};
    return fail(memory.error());
  }
  start.Memory = std::move(*memory);
  return {};
}

Result<runs::MemoryContext> Service::claimedMemory(const Context& ctx, Tx& x, const plans::RoleQuery& q) {
  if (x.c == &x.pc.plan && (!x.c->run_id.empty() || !x.c->verify_id.empty())) {
    // The lead's triage can start beside the plan checkpoint's own run (the
    // final QA, say), whose every event changes that checkpoint and would
    // cost a claim on it: the query counts while the lead's slot stays as it
    // was. The slot is stored first: the caller may just have opened it for
    // a new note, and the reloaded plan the query's answer is checked
    // against, and then continues with, must hold that.
    if (auto saved = save(ctx, x); !saved) return fail(saved.error());
    const TriageState slot = x.pc.triage;
    return unclaimedMemory(ctx, x, q, [slot](Execution& fresh) {
      return fresh.pc.triage.message_id == slot.message_id && fresh.pc.triage.run_id == slot.run_id &&
             fresh.pc.triage.attempts == slot.attempts;
    });
  }
  runs::MemoryContext out;
  auto claimed = x.outside(ctx, ExternalClaim{.kind = "memory"}, [&]() -> Result<void> {
    auto memory = opts_.Memory->RoleContext(ctx, q);
    if (!memory) return fail(memory.error());
    out = std::move(*memory);
    return {};
  });
  if (!claimed) return fail(claimed.error());
  return out;
}

Result<void> Service::leadMemory(const Context& ctx, Tx& x, runs::RoleStart& start) {
  const TriageState before = x.pc.triage;
  auto r = roleMemory(ctx, x, start);
  // While the query had the lock away, another start of the same slot may
  // have found the plan checkpoint claimed and started the run itself: this
  // start then ends here, or the slot would get a second run. What it holds
  // is the fresh plan with the query's claim released, which is stored
  // before the start gives up.
  const TriageState& now = x.pc.triage;
  if (!x.stale && (now.message_id != before.message_id || now.run_id != before.run_id ||
                   now.attempts != before.attempts)) {
    if (auto saved = save(ctx, x); !saved) return saved;
    x.stale = true;
    return fail(errClaimLost());
  }
  if (r) return {};
  if (x.stale) return r;
  log::warn("lead memory", {{"plan", x.p.id}, {"task", start.TaskID}, {"err", r.error()}});
  return {};
}

Result<void> Service::leadStartMemory(const Context& ctx, Tx& x, plans::RevisionOptions& o) {
  if (opts_.Plans == nullptr || !opts_.Plans->HasMemory()) return {};
  const store::Plan record = x.p;
  std::optional<plans::LeadMemory> got;
  auto step = [&]() -> Result<void> {
    auto memory = opts_.Plans->PrepareLeadMemory(ctx, record, o);
    if (!memory) return fail(memory.error());
    got = std::move(*memory);
    return {};
  };
  Result<void> r;
  if (x.p.work && (x.p.status == "working" || x.p.status == "blocked")) {
    // In work the plan checkpoint holds the claim, so a dispatch pass leaves
    // the plan alone meanwhile.
    const bool on_plan = x.c == nullptr || x.c == &x.pc.plan;
    const std::string task_id = on_plan ? std::string() : x.c->task_id;
    x.c = &x.pc.plan;
    r = x.outside(ctx, ExternalClaim{.kind = "memory"}, step);
    if (!on_plan && !x.stale && x.lane(task_id) != nullptr) x.c = x.lane(task_id);
  } else {
    // The plan service checks the answered query against the plan it loads.
    r = x.unlocked(step, [](Execution&) { return true; });
  }
  if (!r) return r;
  o.Memory = std::move(got);
  return {};
}

Result<runs::MemoryContext> Service::unclaimedMemory(const Context& ctx, Tx& x, const plans::RoleQuery& q,
                                                   const std::function<bool(Execution& fresh)>& still) {
  runs::MemoryContext out;
  auto r = x.unlocked(
      [&]() -> Result<void> {
        auto memory = opts_.Memory->RoleContext(ctx, q);
        if (!memory) return fail(memory.error());
        out = std::move(*memory);
        return {};
      },
      still);
  if (!r) return fail(r.error());
  return out;
}

}  // namespace morvalix::work
