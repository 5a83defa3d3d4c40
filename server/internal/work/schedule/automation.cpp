// Automation: relay moves a plan on without a click (a ready brief goes to
// the lead, a ready plan starts work); approval answers the permission
// requests of the plan's role runs with "allow". Each switch is the plan's
// override or else the project's value, as the store reads them.
#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/schedule/schedule.h"

namespace morvalix::work {

// Hands back the loaded plan unchanged when relay is off or when the status is neither "ready" nor
// "brief_ready", so callers may run it after any change without checking the status first.
Result<store::Plan> Schedule::relayPlan(const Context& ctx, Tx& x) {
  if (!x.p.automation.auto_relay) return x.p;
  if (x.p.status == "ready") return start(ctx, x);
  if (x.p.status == "brief_ready") {
    plans::RevisionOptions o;
    // The lead's start memory has to be gathered before the exploration begins, because it is
    // moved into that call. A failure here returns before the plan is touched by ExploreForWork.
    if (auto r = s_.leadStartMemory(ctx, x, o); !r) return fail(r.error());
    return s_.opts_.Plans->ExploreForWork(ctx, x.p.id, std::move(o.Memory));
  }
  return x.p;
}

// Takes only a plan id, so it builds its own time-limited context and takes the lock itself. With
// no return value, a failed load or relay shows up only in the log.
void Schedule::Ready(const std::string& plan_id) {
  Locked held = s_.hold();
  if (s_.closed_) return;
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  auto x = s_.load(ctx, plan_id);
  if (!x) {
    log::error("auto relay", {{"plan", plan_id}, {"err", x.error()}});
    return;
  }
  Tx tx(held, **x);
  if (auto r = relayPlan(ctx, tx); !r) log::error("auto relay", {{"plan", plan_id}, {"err", r.error()}});
}

// The caller passes in the lock it already holds. A plan that cannot be loaded ends the pass with
// an error, while a plan whose relay fails is logged and the loop goes on to the next one.
Result<void> Schedule::relayWaiting(const Context& ctx, Held& held) {
  if (s_.closed_ || !runnerReady_) return {};
  auto waiting = s_.opts_.Store->PlansIn(ctx, {"brief_ready", "ready"});
  if (!waiting) return fail(waiting.error());
  for (const auto& p : *waiting) {
    auto x = s_.load(ctx, p.id);
    if (!x) return fail(x.error());
    Tx tx(held, **x);
    if (auto r = relayPlan(ctx, tx); !r) log::warn("defer auto relay", {{"plan", p.id}, {"err", r.error()}});
  }
  return {};
}

Result<void> Schedule::resumeAutoRelay(const Context& ctx, Held& held) { return relayWaiting(ctx, held); }

Result<store::Plan> Schedule::Automation(const Context& ctx, const std::string& plan_id,
                                         const store::AutomationPatch& patch) {
  if (auto [values, err] = patch.Values(); err) return fail(Error(plans::ErrInvalid));
  Locked held = s_.hold();
  auto x = s_.load(ctx, plan_id);
  if (!x) return fail(x.error());
  if (auto r = s_.opts_.Store->PatchAutomation(ctx, plan_id, patch); !r) return fail(r.error());
  // The first load only proves the plan can be read. This second one picks up the patched
  // switches, so that turning relay on for a plan already in "ready" starts it within this same
  // call.
  auto again = s_.load(ctx, plan_id);
  if (!again) return fail(again.error());
  Tx fresh(held, **again);
  s_.planUpdated(fresh);
  if (auto r = relayPlan(ctx, fresh); !r) return fail(r.error());
  return s_.opts_.Store->Plan(ctx, plan_id);
}

// True means the request has been answered with "allow", now or by an earlier call; false means no
// answer was recorded here.
bool Schedule::autoApprove(const Context& ctx, Held& held, const contract::Envelope& e) {
  if (e.type != "permission.required" || s_.opts_.Permissions == nullptr) return false;
  const auto active = s_.opts_.Runs->Active();
  auto& approved = s_.handOff(&StageHandoffs::approvals, held);
  // Answers of runs that ended are of no more use; forgetting them keeps the
  // map as small as the set of running runs.
  for (auto it = approved.begin(); it != approved.end();) {
    // Keys are the run id, a newline and the request id, so "r1\nq7" gives back "r1".
    const std::string run = it->first.substr(0, it->first.find('\n'));
    const bool running = std::ranges::any_of(active.Runs, [&](const runs::ActiveRole& r) { return r.RunID == run; });
    it = running ? std::next(it) : approved.erase(it);
  }
  const runs::ActiveRole* run = nullptr;
  for (const auto& r : active.Runs)
    if (r.RunID == e.run_id && !r.PlanID.empty()) run = &r;
  if (run == nullptr || run->TaskID.find(":closing:") != std::string::npos) return false;
  auto p = s_.opts_.Store->PlanForWork(ctx, run->PlanID);
  if (!p) return false;
  // A run with "full" access is answered even when the plan's approval switch is off.
  if (!p->automation.auto_approve && run->Access != "full") return false;
  if (planEnded(p->status)) return false;
  auto payload = jsonread::parse(e.payload);
  if (!payload || !payload->is_object()) return false;
  // A missing or non-string field reads as empty. An event without request_id is therefore
  // declined, and one without a tool does not count as "browser".
  auto text = [&](const char* key) {
    auto it = payload->find(key);
    return it != payload->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string request_id = text("request_id");
  if (request_id.empty()) return false;
  if ((run->Access == "ask" || run->Access == "edits") && text("tool") != "browser") return false;
  const std::string key = run->RunID + "\n" + request_id;
  // A repeated event for the same request reports success without a second Respond. The key is
  // stored only after Respond succeeds, so a failed answer can be tried again.
  if (approved.contains(key)) return true;
  if (auto r = s_.opts_.Permissions->Respond(ctx, run->RunID, request_id, "allow"); !r) {
    log::error("auto approve", {{"run", run->RunID}, {"err", r.error()}});
    return false;
  }
  approved[key] = true;
  Execution x;
  x.p = std::move(*p);
  json::Writer w;
  w.begin_object().member("plan_id", x.p.id).member("request_id", request_id).member("run_id", run->RunID);
  w.member("summary", text("summary")).end_object();
  s_.event(x, "plan.auto_approved", w.take());
  return true;
}

}  // namespace morvalix::work
