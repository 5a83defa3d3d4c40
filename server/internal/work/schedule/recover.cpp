// Recovery after a restart and after the loss of the runner. All work state
// lives in the plans' checkpoints; the engine's in-memory maps (pending runs,
// verify queue, timers, port blocks) are rebuilt from them, every run and
// verify job that was in flight is found alive or interrupted, and the
// interruption spends the step's one automatic retry before it asks the user.
//
// Recover and RunnerLost take mu_ themselves; the plan service's own calls
// between them run without it, since its hooks come back into the engine.
#include <algorithm>
#include <future>
#include <optional>

#include "common/log/log.h"
#include "server/internal/runs/role_start_json.h"
#include "server/internal/store/errors.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/schedule/schedule.h"

namespace morvalix::work {

// ---- after a restart ----

namespace {

// One plan's failure is logged and kept; the others still recover, so a
// broken checkpoint does not leave every later plan with dead run ids and
// unarmed retries until the watchdog notices.
void keep(std::optional<Error>& all, Error err) {
  all = all ? Error::join(*all, err) : std::move(err);
}

Result<void> joined(std::optional<Error> all) {
  if (all) return fail(std::move(*all));
  return {};
}

}  // namespace

Result<void> Schedule::Recover(const Context& ctx) {
  // The ends of the runs the registry interrupted while it settled are
  // queued by now; they are handled first, so a lost run meets its retry
  // record (or makes one) before recovery looks at its lane.
  auto drained = std::make_shared<std::promise<void>>();
  auto handled = drained->get_future();
  if (s_.enqueue([drained] { drained->set_value(); })) handled.wait();
  std::optional<Error> failed;
  auto recovered = [&]() -> Result<void> {
    {
      Locked held = s_.hold();
      if (s_.closed_) return {};
      if (auto r = recoverLeads(ctx, held); !r) keep(failed, r.error());
    }
    // The plan service spares plans that now hold a start-up retry. Its
    // failure names the plans it could not fail; the plans in work still
    // need their runs requeued, ports restored and retries armed.
    if (s_.opts_.Plans) {
      if (auto r = s_.opts_.Plans->Recover(ctx); !r) keep(failed, r.error());
    }
    Locked held = s_.hold();
    if (s_.closed_) return {};
    auto plans = s_.opts_.Store->PlansIn(
        ctx, {"working", "blocked", "failed", "verified", "queued", "exploring", "ready", "cancelled", "invalid"});
    if (!plans) return fail(plans.error());
    std::vector<ExecutionPtr> ended;
    for (const auto& bare : *plans) {
      auto loaded = s_.load(ctx, bare.id);
      if (!loaded) {
        if (loaded.error().is(store::ErrThreadNotFound)) {
          log::warn("recover plan of a removed project", {{"plan", bare.id}});
          continue;
        }
        log::error("recover plan", {{"plan", bare.id}, {"err", loaded.error()}});
        keep(failed, loaded.error().wrap("recover plan " + bare.id));
        continue;
      }
      Tx x(held, **loaded);
      if (auto r = recoverWork(ctx, x); !r) {
        log::error("recover plan", {{"plan", bare.id}, {"err", r.error()}});
        keep(failed, r.error().wrap("recover plan " + bare.id));
        continue;
      }
      if (planEnded(x.p.status)) ended.push_back(std::move(*loaded));
    }
    s_.handOff(&StageHandoffs::collectEnded, ctx, held, std::move(ended));
    return s_.handOff(&StageHandoffs::retryMerges, ctx, held);
  }();
  if (!recovered) keep(failed, recovered.error());
  Locked held = s_.hold();
  if (s_.closed_) return joined(std::move(failed));
  if (auto r = emitCapacityFrom(ctx, held, nullptr); !r) keep(failed, r.error());
  return joined(std::move(failed));
}

Result<void> Schedule::recoverLeads(const Context& ctx, Held& held) {
  auto plans = s_.opts_.Store->PlansIn(ctx, {"exploring", "validating"});
  if (!plans) return fail(plans.error());
  std::optional<Error> failed;
  for (const auto& bare : *plans) {
    auto recovered = recoverLead(ctx, held, bare.id);
    if (recovered) continue;
    log::error("recover plan", {{"plan", bare.id}, {"err", recovered.error()}});
    keep(failed, recovered.error().wrap("recover lead of " + bare.id));
  }
  return joined(std::move(failed));
}

Result<void> Schedule::recoverLead(const Context& ctx, Held& held, const std::string& plan_id) {
  auto loaded = s_.load(ctx, plan_id);
  if (!loaded) {
    // A removed project's plan has nothing left to restart.
    if (loaded.error().is(store::ErrThreadNotFound)) return {};
    return fail(loaded.error());
  }
  Tx x(held, **loaded);
  if (!x.p.lead_run_id || x.p.lead_run_id->empty() || x.p.lead_request.empty()) return {};
  const std::string run = *x.p.lead_run_id;
  if (startupFollows(x.pc, run) || s_.resumedRun(run)) return {};
  auto request = runs::DecodeRoleStart(x.p.lead_request);
  if (!request) return fail(request.error());
  runs::RoleEnd lost;
  lost.RunID = run;
  lost.PlanID = x.p.id;
  lost.ThreadID = x.p.thread_id;
  lost.Outcome = "run.interrupted";
  lost.Started = true;
  lost.Failure.Code = std::string(runs::kServerRestarted);
  lost.Request = std::move(*request);
  x.c = &x.pc.plan;
  return queueStartup(ctx, x, "lead", lost);
}

Result<void> Schedule::recoverWork(const Context& ctx, Tx& x) {
  if (auto r = s_.recoverExternal(ctx, x); !r) return r;
  return s_.recoverStages(ctx, x);
}

Result<void> interruptCheckpoint(Service& s, const Context& ctx, Tx& x) {
  Checkpoint& c = *x.c;
  s.forget(x.held, c.run_id);
  s.forget(x.held, c.verify_id);
  c.run_id.clear();
  c.verify_id.clear();
  s.schedule().SetWaiting(x, c, "");
  if (x.recoveringStall) {
    s.schedule().SetWaiting(x, c, "capacity");
    return s.save(ctx, x);
  }
  // Its quota retry is armed again further on in the recovery.
  if (c.blocked && c.blocked->category == "quota") return s.save(ctx, x);
  return s.lead().Block(ctx, x, "interrupted", std::string(runs::kServerRestarted));
}

// ---- the runner lost for good ----

void Schedule::runnerLost() {
  // The plan service forgets the briefs it waits for first.
  if (s_.opts_.Plans) s_.opts_.Plans->RunnerLost();
  std::vector<std::string> ended;
  {
    Locked held = s_.hold();
    if (s_.closed_) return;
    runnerReady_ = false;
    readyPending_.store(false);
    const Context ctx = Context::Background().with_timeout(kOperationTimeout);
    const auto pending = s_.calls_;
    for (const auto& [id, plan_id] : pending) {
      ended.push_back(id);
      auto loaded = s_.load(ctx, plan_id);
      if (!loaded) {
        log::error("runner lost", {{"plan", plan_id}, {"err", loaded.error()}});
        s_.forget(held, id);
        continue;
      }
      Tx x(held, **loaded);
      // The registry ends each of the runner's runs as interrupted; that
      // end reaches the start-up retries, so the entry stays.
      if (awaitStartupDisconnect(x, id)) continue;
      s_.forget(held, id);
      if (x.p.status != "working" && x.p.status != "blocked") continue;
      s_.stagesRunnerLost(ctx, x, id);
    }
    s_.handOff(&StageHandoffs::verifyRunnerLost, held);
    if (auto r = emitCapacityFrom(ctx, held, nullptr); !r) log::error("refresh capacity", {{"err", r.error()}});
  }
  if (s_.opts_.Browser == nullptr) return;
  runs::BrowserSessions* browser = s_.opts_.Browser;
  s_.background([browser, ended] {
    for (const auto& id : ended) browser->EndSession(id, false);
  });
}

// A "prepare" claim a crash left on a ready plan: the plan starts again.
Result<void> Schedule::restartPlan(const Context& ctx, Tx& x) {
  if (auto r = start(ctx, x); !r) return fail(r.error());
  return {};
}

}  // namespace morvalix::work
