// The stall watchdog: once a minute, on the dispatcher's tick, every
// scheduled plan is looked at. A plan whose runs went quiet shows as
// stalled; a plan that waits on runs the registry no longer has, or that sits
// "working" with nothing running and nothing recorded to wait for, is stuck.
// After three minutes stuck its lost runs are released and its idle lanes go
// back to the capacity queue, at most twice; the third time the user is asked.
//
// The pass holds mu_ for its whole length, so it never interleaves with a
// dispatch pass, an observation or a timer. The set of queued role ends is
// read through its own lock.
#include <algorithm>

#include "common/log/log.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/schedule/schedule.h"

namespace morvalix::work {

namespace {

constexpr auto kStuckAfter = 3min;
constexpr auto kStallBackOff = 3min;
constexpr std::int64_t kStallRecoveries = 2;
constexpr auto kStalledStartupDelay = 5s;

bool startupWaiting(const PlanCheckpoint& pc, const std::string& run_id) {
  return std::ranges::any_of(pc.startup_retries, [&](const auto& kv) {
    return kv.second.run_id == run_id && (!kv.second.at.empty() || kv.second.blocked);
  });
}

}  // namespace

// The earliest last sign of life (its last event, else its start) among the
// plan's active runs that have been quiet for the stall time; zero when none.
timefmt::Time quietSince(const runs::Capacity& active, const std::string& plan_id, timefmt::Time now) {
  timefmt::Time earliest{};
  for (const auto& r : active.Runs) {
    if (r.PlanID != plan_id) continue;
    const timefmt::Time last = r.LastEventAt != timefmt::Time{} ? r.LastEventAt : r.StartedAt;
    if (now - last < kStallAfter) continue;
    if (earliest == timefmt::Time{} || last < earliest) earliest = last;
  }
  return earliest;
}

// The runs the plan waits on: each checkpoint's that is neither blocked,
// waiting nor claimed, then the triage's; runs of a start-up retry that
// waits or is blocked are the retry's business.
std::vector<std::string> callIDs(Execution& x) {
  std::vector<std::string> ids;
  for (const Checkpoint* c : checkpoints(x.pc)) {
    if (c->run_id.empty() || c->blocked || !c->waiting.empty() || c->claim) continue;
    if (startupWaiting(x.pc, c->run_id)) continue;
    ids.push_back(c->run_id);
  }
  if (!x.pc.triage.run_id.empty() && !startupWaiting(x.pc, x.pc.triage.run_id)) ids.push_back(x.pc.triage.run_id);
  return ids;
}

// Whether something on record explains why nothing runs.
// A wait for a dependency explains nothing: the dependency itself must move.
bool recordedWait(Execution& x) {
  auto explains = [](const std::string& reason) { return !reason.empty() && reason != "dependency"; };
  if (x.p.work && x.p.work->decision) return true;
  if (x.pc.merge) return true;
  for (const Checkpoint* c : checkpoints(x.pc)) {
    if (c->claim || explains(c->waiting) || c->blocked || !c->verify_id.empty() || c->integration == "verifying" ||
        !c->quota_retry_at.empty()) {
      return true;
    }
  }
  if (std::ranges::any_of(x.pc.waits, [&](const auto& kv) { return explains(kv.second.reason); })) return true;
  if (std::ranges::any_of(x.pc.startup_retries,
                          [](const auto& kv) { return !kv.second.at.empty() || kv.second.blocked; })) {
    return true;
  }
  if (x.p.tasks) {
    for (const auto& t : *x.p.tasks) {
      if (explains(evidenceText(t.evidence, "waiting"))) return true;
    }
  }
  return false;
}

// ---- the pass ----

void Schedule::watchdog() {
  watchdogPasses_.fetch_add(1);
  Locked held = s_.hold();
  if (s_.closed_) return;
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  if (auto r = watchdog(ctx, held); !r) log::error("watch work progress", {{"err", r.error()}});
}

Result<void> Schedule::watchdog(const Context& ctx, Held& held) {
  auto plans = scheduled(ctx, held);
  if (!plans) return fail(plans.error());
  for (auto& sp : *plans) {
    auto x = s_.load(ctx, sp.x->p.id);
    if (!x) return fail(x.error());
    if (!(*x)->p.work) continue;
    Tx tx(held, **x);
    if (auto r = watchPlan(ctx, tx); !r) return r;
  }
  return emitCapacityFrom(ctx, held, nullptr);
}

Result<void> Schedule::watchPlan(const Context& ctx, Tx& x) {
  const timefmt::Time at = s_.now();
  const auto active = s_.opts_.Runs->Active();
  const StallState before = x.pc.stall;
  StallState& stall = x.pc.stall;
  const timefmt::Time quiet = quietSince(active, x.p.id, at);
  stall.visible = quiet == timefmt::Time{} ? std::string() : timeText(quiet);
  auto orphans = orphanedCalls(ctx, x, active);
  if (!orphans) return fail(orphans.error());
  bool stuck = false;
  if (!orphans->busy) {
    const bool running =
        std::ranges::any_of(active.Runs, [&](const runs::ActiveRole& r) { return r.PlanID == x.p.id; });
    stuck = !orphans->calls.empty() || (!running && x.p.status == "working" && !recordedWait(x));
  }
  if (stuck && runnerReady_) {
    if (stall.since.empty()) {
      stall.since = timeText(at);
    } else if (const timefmt::Time since = parseTime(stall.since); at - since >= kStuckAfter) {
      stall.visible = stall.since;
      if (stall.next.empty() || at >= parseTime(stall.next)) return recoverStall(ctx, x, orphans->calls);
    }
  } else {
    stall.since.clear();
  }
  if (stall == before) return {};
  return s_.save(ctx, x);
}

Result<Schedule::Orphans> Schedule::orphanedCalls(const Context& ctx, Tx& x, const runs::Capacity& active) {
  Orphans out;
  for (const auto& id : callIDs(x)) {
    if (s_.endingQueued(id)) return Orphans{{}, true};
    if (std::ranges::any_of(active.Runs, [&](const runs::ActiveRole& r) { return r.RunID == id; })) continue;
    auto outcome = s_.opts_.Store->RunOutcome(ctx, id);
    if (!outcome) return fail(outcome.error());
    out.calls.push_back(StalledCall{id, *outcome});
  }
  return out;
}

// ---- recovery ----

Result<void> Schedule::recoverStall(const Context& ctx, Tx& x, const std::vector<StalledCall>& calls) {
  StallState& stall = x.pc.stall;
  const bool exhausted = stall.attempts >= kStallRecoveries;
  if (!exhausted) stall.attempts += 1;
  const timefmt::Time at = s_.now();
  stall.next = timeText(at + stall.attempts * kStallBackOff);
  stall.since.clear();
  if (auto r = s_.save(ctx, x); !r) return r;
  x.recoveringStall = true;
  for (const auto& call : calls) {
    if (auto r = releaseStalledCall(ctx, x, call.id, call.outcome, exhausted); !r) return r;
  }
  x.c = &x.pc.plan;
  if (exhausted) {
    if (calls.empty()) return s_.lead().Block(ctx, x, "environment", "work_stalled");
    return s_.save(ctx, x);
  }
  for (auto& [id, lane] : x.pc.lanes) {
    if (!lane.run_id.empty() || !lane.waiting.empty() || lane.blocked || !lane.verify_id.empty() ||
        !lane.integration.empty() || !lane.quota_retry_at.empty() || lane.claim) {
      continue;
    }
    SetWaiting(x, lane, "capacity");
  }
  if (auto r = s_.save(ctx, x); !r) return r;
  return dispatch(ctx, x.held);
}

Result<void> Schedule::releaseStalledCall(const Context& ctx, Tx& x, const std::string& id,
                                          const std::string& outcome, bool exhausted) {
  if (outcome.empty()) {
    if (auto r = s_.opts_.Runs->RecoverInactive(ctx, id); !r) return r;
  }
  s_.forget(x.held, id);
  if (queueStalledStartup(x, id, exhausted, s_.now())) return s_.save(ctx, x);
  if (x.pc.triage.run_id == id) {
    Checkpoint* current = x.c;
    if (auto r = s_.handOff(&StageHandoffs::interruptTriage, ctx, x); !r) return r;
    x.c = current;
  } else if (x.selectCall(id) && x.c->run_id == id) {
    if (auto r = interruptCheckpoint(s_, ctx, x); !r) return r;
  }
  if (exhausted) return s_.lead().Block(ctx, x, "environment", "work_stalled");
  return s_.save(ctx, x);
}

bool Schedule::queueStalledStartup(Tx& x, const std::string& id, bool exhausted, timefmt::Time at) {
  for (auto& [key, rec] : x.pc.startup_retries) {
    if (rec.run_id != id) continue;
    if (!exhausted) {
      rec.at = timeText(at + kStalledStartupDelay);
      return true;
    }
    rec.at.clear();
    rec.blocked = true;
    rec.category = "environment";
    rec.detail = "work_stalled";
    return false;
  }
  return false;
}

}  // namespace morvalix::work
