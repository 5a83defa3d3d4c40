// Pipeline 2: the lead's step in the step table, the facts every role
// packet gets, the wait for a running clean-up and the lead's review of a
// delivery. All under mu_ except where waitCleanup gives it up.
#include <algorithm>
#include <thread>

#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/reports/reports.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lead/lead.h"

namespace morvalix::work {

// ---- the lead's steps ----

// The lead's review of a delivery is the one step of the step table the
// lead owns; its triage run is the one run it starts off the lanes.
std::unique_ptr<Stage> Lead::stage() {
  std::vector<StageStep> steps{
      {"lead_review", kPipeline2, [](Service& s, const Context& ctx, Tx& x) { return s.lead_->leadReview(ctx, x); }},
  };
  StageOthers others;
  others.runEnded = [](Service& s, const Context& ctx, Tx& x, const runs::RoleEnd& end) {
    if (!x.p.work || end.RunID.empty() || x.pc.triage.run_id != end.RunID) return false;
    if (auto r = s.lead_->triageEnded(ctx, x, end); !r) dispatchError(s, x, r.error());
    return true;
  };
  // A triage run the registry still runs is tracked again; one that is gone
  // and no start-up retry follows is interrupted.
  others.recover = [](Service& s, const Context& ctx, Tx& x) -> Result<void> {
    if (!x.p.work || planEnded(x.p.status)) return {};
    const std::string triage = x.pc.triage.run_id;
    if (triage.empty()) return {};
    if (s.resumedRun(triage)) {
      s.track(x.held, triage, x.p.id);
      return {};
    }
    if (startupFollows(x.pc, triage)) return {};
    return s.lead_->interruptTriage(ctx, x);
  };
  // The plan's consults and its triage end with it.
  others.cancel = [](Service& s, const Context& ctx, Tx& x, std::optional<Error>&) -> Result<void> {
    s.lead_->consults_.cancelConsults(ctx, x.held, {}, x.p.id);
    return s.lead_->stopTriages(ctx, x, "plan_cancelled");
  };
  // A consult run's events, before any plan's calls see them.
  others.event = [](Service& s, const Context& ctx, Held& held, const contract::Envelope& e) {
    return s.lead_->observeConsult(ctx, held, e);
  };
  // The triage run's events, on its plan.
  others.planEvent = [](Service& s, const Context& ctx, Tx& x, const contract::Envelope& e) {
    if (!x.p.work || x.pc.triage.run_id.empty() || x.pc.triage.run_id != e.run_id) return false;
    s.lead_->observeTriage(ctx, x, e);
    return true;
  };
  using S = Service;
  StageHandoffs h;
  h.leadReview = [](S& s, const Context& ctx, Tx& x) { return s.lead_->leadReview(ctx, x); };
  h.roleNotes = [](S& s, const Context& ctx, Tx& x, runs::RoleStart& start) {
    return s.lead_->roleNotes(ctx, x, start);
  };
  h.deliverNotes = [](S& s, const Context& ctx, Tx& x, const std::vector<store::PlanMessage>& notes,
                      const std::string& run_id) { return s.lead_->deliverNotes(ctx, x, notes, run_id); };
  h.routeFinishedNotes = [](S& s, const Context& ctx, Tx& x) { return s.lead_->routeFinishedNotes(ctx, x); };
  h.followupMessage = [](S& s, const Context& ctx, Tx& x, const std::string& to,
                         const std::vector<std::string>& attachment_ids, const std::string& text) {
    return s.lead_->followupMessage(ctx, x, to, attachment_ids, text);
  };
  h.queueFollowupMessage = [](S& s, const Context& ctx, Tx& x, const std::optional<store::PlanMessage>& note) {
    return s.lead_->queueFollowupMessage(ctx, x, note);
  };
  h.dispatchTriages = [](S& s, const Context& ctx, Held& held, Scheduled& plans) {
    return s.lead_->dispatchTriages(ctx, held, plans);
  };
  h.interruptTriage = [](S& s, const Context& ctx, Tx& x) { return s.lead_->interruptTriage(ctx, x); };
  h.resumeDecision = [](S& s, const Context& ctx, Tx& x, const std::string& option, const std::string& answer) {
    return s.lead_->resumeDecision(ctx, x, option, answer);
  };
  h.consultRunEnded = [](S& s, const Context& ctx, Held& held, const runs::RoleEnd& end) {
    return s.lead_->consultRunEnded(ctx, held, end);
  };
  return std::make_unique<Stage>(s_, std::move(steps), others, h);
}

// ---- packets ----

void enrichPacket(Execution& x, json::Ordered& packet, contract::Task& task) {
  auto clarified = x.pc.analysis.tasks.find(task.id);
  if (clarified != x.pc.analysis.tasks.end()) {
    if (auto a = jsonread::parse(clarified->second); a && a->is_object()) {
      for (auto& item : analystAcceptance(x, task.id)) task.acceptance.push_back(std::move(item));
      packet["analyst"] = *a;
    }
  }
  Checkpoint& cur = *x.c;
  const bool merged = x.p.pipeline == 2 && cur.integration == "verifying";
  const Checkpoint& facts = merged ? x.pc.plan : cur;
  packet["setup_command"] = facts.setup_command ? json::Ordered(*facts.setup_command) : json::Ordered();
  packet["gate_command"] = facts.gate_command;
  const bool planFacts = merged || x.c == &x.pc.plan;
  packet["setup_ok"] = planFacts ? (x.p.work && x.p.work->setup_ok) : cur.setup_ok;
  if (cur.port != 0) {
    const bool onPlan = x.c == &x.pc.plan;
    json::Ordered env = json::Ordered::object();
    for (const auto& [k, v] : environment::Env(x.p.id, onPlan ? std::string() : cur.task_id, cur.port)) env[k] = v;
    packet["environment"] = env;
  }
}

// ---- the lead's review of a delivery ----

Result<void> Lead::leadReview(const Context& ctx, Tx& x) {
  Checkpoint& c = *x.c;
  if (auto r = s_.transition(ctx, x, "reviewing"); !r) return r;
  if (auto* t = x.task(c.task_id)) t->evidence = setEvidence(t->evidence, "blocked_reason", "");
  const contract::Task* planned = x.planTask(c.task_id);
  store::WorkDecision d;
  d.task_id = c.task_id;
  d.category = "task_done";
  d.detail = "Review: " + (planned ? planned->title : std::string());
  if (!c.blocked) c.queued_at = timefmt::utc_fixed(s_.now(), 9);
  c.blocked = d;
  return startLeadReview(ctx, x);
}

}  // namespace morvalix::work
