// Blocks: a call that cannot go on stops with a category and a detail; the
// user (or, in the second pipeline, the lead) decides how it continues.
#include <algorithm>

#include "common/log/log.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lead/lead.h"

namespace morvalix::work {

namespace {

// The infrastructure interruptions that get one automatic retry per step.
bool infrastructure(const std::string& category, const std::string& detail) {
  return category == "interrupted" &&
         (detail == "server_restarted" || detail == "runner_disconnected" || detail == "run.interrupted");
}

std::string stepMark(const Checkpoint& c) {
  std::string mark = "step:" + c.task_id + ":" + c.step;
  if (c.step == "qa" || c.step == "qa_commit") mark += ":" + c.qa_phase;
  return mark;
}

}  // namespace

std::vector<std::string> blockOptions(const Execution& x, std::string_view category) {
  if (category == "review_dispute" && x.pc.replans == 0) return {"ask_lead_to_replan", "stop"};
  if (category == "product_decision" || category == "permission") return {"answer", "stop"};
  return {"retry", "stop"};
}

std::vector<Checkpoint*> blockOrder(PlanCheckpoint& pc) {
  std::vector<Checkpoint*> lanes;
  for (auto& [id, lane] : pc.lanes) lanes.push_back(&lane);
  std::ranges::stable_sort(lanes, [](const Checkpoint* a, const Checkpoint* b) {
    const auto ta = parseTime(a->queued_at);
    const auto tb = parseTime(b->queued_at);
    if (ta != tb) return ta < tb;
    return a->task_id < b->task_id;
  });
  lanes.insert(lanes.begin(), &pc.plan);
  return lanes;
}

Result<void> Lead::Block(const Context& ctx, Tx& x, const std::string& category, const std::string& detail,
                         BlockTo to) {
  if (to == BlockTo::kUser) return blockUser(ctx, x, category, detail);
  if (x.stale) return fail(errClaimLost());
  Checkpoint& c = *x.c;
  if (infrastructure(category, detail) && !c.blocked) {
    const std::string mark = stepMark(c);
    if (!x.pc.infrastructure_retries[mark]) {
      x.pc.infrastructure_retries[mark] = true;
      auto retry = x.pc.startup_retries.find("step:" + c.task_id);
      if (retry == x.pc.startup_retries.end() || retry->second.attempts == 0) {
        s_.schedule().SetWaiting(x, c, "capacity");
        return s_.save(ctx, x);
      }
    }
  }
  if (x.p.pipeline == 2 && category != "auth" && category != "permission" && category != "budget" &&
      category != "quota" && category != "interrupted") {
    return routeBlock(ctx, x, category, detail);
  }
  return blockUser(ctx, x, category, detail);
}

Result<void> Lead::blockUser(const Context& ctx, Tx& x, const std::string& category,
                             const std::string& detail) {
  if (x.stale) return fail(errClaimLost());
  Checkpoint& c = *x.c;
  store::WorkDecision d;
  d.options = blockOptions(x, category);
  // A plan-level decision names no task.
  if (&c == &x.pc.plan) c.task_id.clear();
  d.task_id = c.task_id;
  d.category = category;
  d.detail = detail;
  // The sign-in asked for is the one of the worker whose run failed, not
  // always the task's developer's.
  if (category == "auth") d.provider = sourceWorker(x).provider;
  if (!c.blocked) c.queued_at = timefmt::utc_fixed(s_.now(), 9);
  c.blocked = d;
  prepareQuotaRetry(s_.opts_.Quotas, x, c);
  if (!x.p.work) x.p.work = store::PlanWork{};
  auto& work = *x.p.work;
  // The block as prepared for its quota retry, with the reset time.
  if (!work.decision || work.decision->task_id == d.task_id) work.decision = *c.blocked;
  if (auto r = blockTask(ctx, x, category, detail); !r) return r;
  return s_.planStatus(ctx, x, "blocked");
}

Result<void> Lead::blockTask(const Context& ctx, Tx& x, const std::string& category,
                             const std::string& detail) {
  if (x.c->task_id.empty() || x.planTask(x.c->task_id) == nullptr) return {};
  store::AgentTask* t = x.task(x.c->task_id);
  if (t == nullptr) return {};
  t->evidence = setEvidence(t->evidence, "blocked_reason", category);
  t->evidence = setEvidence(t->evidence, "detail", detail);
  // A task whose manual test awaits the user keeps saying so.
  const std::string status = t->status == "unverified" ? t->status : std::string("blocked");
  return s_.transition(ctx, x, status);
}

Result<void> resolveBlock(Service& s, const Context& ctx, Tx& x) {
  Checkpoint& c = *x.c;
  c.blocked.reset();
  c.quota_retry_at.clear();
  if (auto* t = x.task(c.task_id)) t->evidence = setEvidence(t->evidence, "blocked_reason", "");
  auto& work = *x.p.work;
  const std::string own = &c == &x.pc.plan ? std::string() : c.task_id;
  if (work.decision && work.decision->task_id != own) return s.save(ctx, x);
  work.decision.reset();
  const auto& slot = x.pc.triage.block;
  for (Checkpoint* other : blockOrder(x.pc)) {
    if (!other->blocked || other->lead_queued) continue;
    // The block the lead is working on is not the user's to answer.
    if (slot && slot->task_id == other->blocked->task_id && slot->category == other->blocked->category) continue;
    work.decision = *other->blocked;
    x.p.status = "blocked";
    work.status = "blocked";
    return s.save(ctx, x);
  }
  return s.planStatus(ctx, x, "working");
}

}  // namespace morvalix::work
