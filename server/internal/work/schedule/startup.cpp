// Start-up retries: a role run that ended before doing any work (the agent
// tool missing, a failed spawn, a lost runner, a restart) is no verdict on
// its task. Its end is taken here before the normal routing, kept as a retry
// record in the plan checkpoint, started again once by itself after a short
// delay, and otherwise handed to the user as a block answerable "retry".
// The same records carry a plan's exploring lead run and the lead's triage
// across failures and restarts.
//
// The engine's lock guards startupTimers_. The timers are derived from the
// records after every save (syncStartupTimers), never stored; a timer's
// function passes the callback gate, takes the lock and does nothing unless
// it is still the armed one.
#include <algorithm>

#include "common/log/log.h"
#include "server/internal/runs/errors.h"
#include "server/internal/runs/role_start_json.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/schedule/schedule.h"

namespace morvalix::work {

namespace {

constexpr auto kStartupRetryDelay = 5s;
// A tool that is missing or exits at once gets longer to come back.
constexpr auto kSlowStartupRetryDelay = 20s;

bool authCode(std::string_view code) {
  return code == "auth_failed" || code == "auth_required" || code == "authentication_failed";
}

bool startFailureCode(std::string_view code) {
  return code == "isolation_failed" || code == "spawn_failed" || code == "cli_not_found" ||
         code == "cli_spawn_failed" || code == "runner_unavailable" || code == "runner_disconnected" ||
         code == "project_missing" || code == "cli_exit";
}

std::string stepKey(const std::string& task_id) { return "step:" + task_id; }

}  // namespace

std::string startupMark(const std::string& key, const Checkpoint& c) {
  std::string mark = key + ":" + c.step;
  if (c.step == "qa" || c.step == "qa_commit") mark += ":" + c.qa_phase;
  return mark;
}

// ---- which run is whose ----

void Schedule::selectStartup(Tx& x, const std::string& key) {
  x.c = &x.pc.plan;
  if (key == "triage") {
    if (x.pc.triage.block) {
      if (Checkpoint* lane = x.lane(x.pc.triage.block->task_id)) x.c = lane;
    }
    return;
  }
  auto it = x.pc.startup_retries.find(key);
  const std::string task_id = it != x.pc.startup_retries.end() && !it->second.task_id.empty()
                                  ? it->second.task_id
                                  : (key.starts_with("step:") ? key.substr(5) : std::string());
  if (task_id.empty()) return;
  if (Checkpoint* lane = x.lane(task_id)) x.c = lane;
}

std::string Schedule::startupKey(Tx& x, const std::string& run_id) {
  if (run_id.empty()) return {};
  for (const auto& [key, rec] : x.pc.startup_retries) {
    if (rec.run_id != run_id) continue;
    const std::string found = key;
    selectStartup(x, found);
    return found;
  }
  if (x.p.status == "exploring" && x.p.lead_run_id && *x.p.lead_run_id == run_id) {
    x.c = &x.pc.plan;
    return "lead";
  }
  if (x.pc.triage.run_id == run_id) {
    selectStartup(x, "triage");
    return "triage";
  }
  for (Checkpoint* c : checkpoints(x.pc)) {
    if (c->run_id != run_id) continue;
    x.c = c;
    return stepKey(c == &x.pc.plan ? std::string() : c->task_id);
  }
  return {};
}

bool Schedule::awaitStartupDisconnect(Tx& x, const std::string& id) {
  if (id.empty() || !x.p.work) return false;
  if (std::ranges::any_of(x.pc.startup_retries, [&](const auto& kv) { return kv.second.run_id == id; })) return true;
  if (x.pc.triage.run_id == id) return true;
  return std::ranges::any_of(checkpoints(x.pc), [&](const Checkpoint* c) { return c->run_id == id; });
}

// ---- a role's end ----

bool Schedule::startupEnded(const runs::RoleEnd& end) {
  const auto& role = end.Request.Role;
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  // A plan-level lead or analyst run is the plan service's unless it
  // reports the plan's lead run pending.
  if (end.Request.TaskID.empty() && (role == "lead" || role == "analyst")) {
    if (s_.opts_.Plans == nullptr || !s_.opts_.Plans->LeadPending(ctx, end.PlanID)) return false;
  }
  Locked held = s_.hold();
  if (s_.closed_ || end.PlanID.empty()) return false;
  auto loaded = s_.load(ctx, end.PlanID);
  if (!loaded) return false;
  Tx x(held, **loaded);
  if (planEnded(x.p.status) || role.empty() || role == "consult") return false;
  const std::string key = startupKey(x, end.RunID);
  if (key.empty()) return false;
  const std::string& code = end.Failure.Code;
  const bool retryable = end.Outcome == "run.interrupted" ||
                         (end.Outcome == "run.failed" && !end.Started && startFailureCode(code));
  const auto& own = x.c->blocked;
  const auto& slot = x.pc.triage.block;
  const bool triageOwn = key == "triage" && own && slot && own->task_id == slot->task_id &&
                         own->category == slot->category;
  const bool taken = (retryable && (!own || triageOwn)) ||
                     (key == "lead" && end.Outcome == "run.failed" && authCode(code));
  auto r = taken ? queueStartup(ctx, x, key, end) : clearStartup(ctx, x, key);
  if (!r) log::error("role startup retry", {{"plan", end.PlanID}, {"err", r.error()}});
  return taken;
}

Result<void> Schedule::queueStartup(const Context& ctx, Tx& x, const std::string& key,
                                    const runs::RoleEnd& end) {
  if (!x.p.work) {
    // A lead run before work: the record needs a work record to live in.
    x.p.work = store::PlanWork{};
    x.p.work->status = "working";
    x.pc.plan.step = "lead_startup";
    x.pc.plan.run_id = end.RunID;
  }
  auto [it, created] = x.pc.startup_retries.try_emplace(key);
  StartupRetry& rec = it->second;
  if (created) {
    rec.request = runs::EncodeRoleStart(end.Request);
    rec.run_id = end.RunID;
    if (key != "lead" && key != "triage") rec.task_id = x.c->task_id;
  }
  selectStartup(x, key);
  s_.forget(x.held, end.RunID);
  rec.detail = end.Failure.String();
  if (rec.detail.empty()) rec.detail = end.Outcome;
  if (end.Outcome == "run.interrupted") rec.category = "interrupted";
  if (authCode(end.Failure.Code)) {
    rec.category = "auth";
    return blockStartup(ctx, x, key);
  }
  const std::string mark = startupMark(key, *x.c);
  if (!x.pc.infrastructure_retries[mark]) {
    x.pc.infrastructure_retries[mark] = true;
    if (rec.attempts == 0) {
      rec.attempts = 1;
      const bool slow = end.Failure.Code == "cli_exit" || end.Failure.Code == "cli_not_found";
      rec.at = timeText(s_.now() + (slow ? kSlowStartupRetryDelay : kStartupRetryDelay));
      return s_.save(ctx, x);
    }
  }
  return blockStartup(ctx, x, key);
}

Result<void> Schedule::blockStartup(const Context& ctx, Tx& x, const std::string& key) {
  StartupRetry& rec = x.pc.startup_retries[key];
  rec.at.clear();
  rec.blocked = true;
  if (key == "triage") {
    s_.forget(x.held, x.pc.triage.run_id);
    x.pc.triage.run_id.clear();
  } else {
    s_.forget(x.held, x.c->run_id);
    x.c->run_id.clear();
  }
  rec.task_id = x.c == &x.pc.plan ? std::string() : x.c->task_id;
  const std::string category = rec.category.empty() ? std::string("environment") : rec.category;
  const std::string detail = rec.detail;
  // The lead cannot route the failure of its own run: those ask the user.
  if (key == "lead" || key == "triage") return s_.lead().Block(ctx, x, category, detail, BlockTo::kUser);
  return s_.lead().Block(ctx, x, category, detail);
}

Result<void> Schedule::clearStartup(const Context& ctx, Tx& x, const std::string& key) {
  auto it = x.pc.startup_retries.find(key);
  if (it == x.pc.startup_retries.end()) return {};
  x.pc.startup_retries.erase(it);
  if (key == "lead" && x.pc.plan.step == "lead_startup") x.pc.plan.run_id.clear();
  return s_.save(ctx, x);
}

// ---- starting again ----

Result<void> Schedule::retryStartup(const Context& ctx, Tx& x, const std::string& key) {
  selectStartup(x, key);
  auto it = x.pc.startup_retries.find(key);
  if (it == x.pc.startup_retries.end()) return {};
  const std::int64_t used = x.p.work ? x.p.work->runs_used : 0;
  if (overBudget(x, used + 1)) {
    it->second.category = "budget";
    it->second.detail = "plan_budget_exhausted";
    return blockStartup(ctx, x, key);
  }
  it->second.at.clear();
  if (auto r = s_.save(ctx, x); !r) return r;
  auto request = runs::DecodeRoleStart(it->second.request);
  Result<std::string> run =
      request ? s_.opts_.Runs->StartRole(ctx, *request) : Result<std::string>(fail(request.error()));
  // save() may have moved nothing, but the map entry is looked up again in
  // case a block resolved meanwhile rewrote the checkpoint.
  StartupRetry& rec = x.pc.startup_retries[key];
  if (!run) {
    if (run.error().is(runs::ErrCapacity) || run.error().is(runs::ErrThreadBusy)) {
      // Not an attempt: the start comes back until there is room.
      rec.at = timeText(s_.now() + kStartupRetryDelay);
      return s_.save(ctx, x);
    }
    rec.detail = "runner_unavailable: " + run.error().message();
    return blockStartup(ctx, x, key);
  }
  rec.run_id = *run;
  x.p.work->runs_used += 1;
  s_.track(x.held, *run, x.p.id);
  if (key == "triage") {
    x.pc.triage.run_id = *run;
    x.pc.triage.usage = 0;
    x.pc.triage.seq = 0;
    x.pc.triage.started = false;
  } else {
    x.c->run_id = *run;
    x.c->usage = 0;
    x.c->seq = 0;
    x.c->started = false;
  }
  if (key == "lead") {
    x.p.lead_run_id = *run;
    x.p.status = "exploring";
    x.p.work->status = "working";
    if (auto r = s_.opts_.Store->SavePlan(ctx, x.p, std::nullopt); !r) return r;
  }
  return s_.save(ctx, x);
}

// ---- timers ----

void Schedule::syncStartupTimers(const Tx& x) {
  const bool live = !s_.closed_ && !planEnded(x.p.status);
  auto& timers = startupTimers_;
  for (auto it = timers.lower_bound({x.p.id, ""}); it != timers.end() && it->first.first == x.p.id;) {
    auto rec = x.pc.startup_retries.find(it->first.second);
    const bool keep = live && rec != x.pc.startup_retries.end() && !rec->second.at.empty() &&
                      parseTime(rec->second.at) == it->second.at;
    if (keep) {
      ++it;
      continue;
    }
    it->second.timer->Stop();
    it = startupTimers_.erase(it);
  }
  if (!live) return;
  for (const auto& [key, rec] : x.pc.startup_retries) {
    if (rec.at.empty() || startupTimers_.contains({x.p.id, key})) continue;
    const timefmt::Time due = parseTime(rec.at);
    const auto wait = std::max<std::chrono::nanoseconds>(due - s_.now(), std::chrono::nanoseconds::zero());
    const std::uint64_t id = ++quotaTimerSeq_;
    auto gate = s_.callbacks_;
    auto timer = s_.opts_.Clock->AfterFunc(wait, [this, gate, plan_id = x.p.id, key, id] {
      if (!gate->enter()) return;
      startupTimer(plan_id, key, id);
      gate->leave();
    });
    startupTimers_[{x.p.id, key}] = QuotaTimer{std::move(timer), due, id};
  }
}

void Schedule::startupTimer(const std::string& plan_id, const std::string& key, std::uint64_t id) {
  Locked held = s_.hold();
  if (s_.closed_) return;
  auto it = startupTimers_.find({plan_id, key});
  if (it == startupTimers_.end() || it->second.id != id) return;
  const timefmt::Time due = it->second.at;
  startupTimers_.erase(it);
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  auto loaded = s_.load(ctx, plan_id);
  if (!loaded) {
    log::error("restart role", {{"plan", plan_id}, {"err", loaded.error()}});
    return;
  }
  Tx x(held, **loaded);
  auto rec = x.pc.startup_retries.find(key);
  // While the runner is away the record keeps its time; the timer comes
  // back when the runner is ready (restoreStartupRetries).
  if (planEnded(x.p.status) || rec == x.pc.startup_retries.end() || rec->second.at.empty() ||
      parseTime(rec->second.at) != due || !runnerReady_) {
    return;
  }
  if (auto r = retryStartup(ctx, x, key); !r) log::error("restart role", {{"plan", plan_id}, {"err", r.error()}});
}

Result<void> Schedule::restoreStartupRetries(const Context& ctx, Held& held) {
  auto plans = s_.opts_.Store->PlansIn(ctx, {"working", "blocked", "exploring"});
  if (!plans) return fail(plans.error());
  for (const auto& p : *plans) {
    auto x = s_.load(ctx, p.id);
    if (!x) {
      // One broken plan must not leave the later plans' retries unarmed.
      log::error("restore startup retries", {{"plan", p.id}, {"err", x.error()}});
      continue;
    }
    Tx tx(held, **x);
    syncStartupTimers(tx);
  }
  return {};
}

// ---- restart and the user's answer ----

Result<void> Schedule::recoverStartups(const Context& ctx, Tx& x) {
  if (planEnded(x.p.status)) return {};
  std::vector<std::string> lost;
  for (const auto& [key, rec] : x.pc.startup_retries) {
    if (s_.resumedRun(rec.run_id)) {
      s_.track(x.held, rec.run_id, x.p.id);
      continue;
    }
    if (rec.at.empty() && !rec.blocked) lost.push_back(key);
  }
  for (const auto& key : lost) {
    selectStartup(x, key);
    StartupRetry& rec = x.pc.startup_retries[key];
    rec.detail += "\nserver_restarted";
    rec.category = "interrupted";
    if (auto r = blockStartup(ctx, x, key); !r) return r;
  }
  syncStartupTimers(x);
  return {};
}

Result<bool> Schedule::resumeStartupDecision(const Context& ctx, Tx& x, const std::string&,
                                             const std::string&) {
  for (auto& [key, rec] : x.pc.startup_retries) {
    if (!rec.blocked || rec.task_id != x.c->task_id) continue;
    const std::string found = key;
    // After any block but a login one, a further failure at this step asks
    // the user again at once.
    if (rec.category != "auth") x.pc.infrastructure_retries[startupMark(found, *x.c)] = true;
    rec.blocked = false;
    rec.attempts = 0;
    rec.category.clear();
    if (auto r = resolveBlock(s_, ctx, x); !r) return fail(r.error());
    if (auto r = retryStartup(ctx, x, found); !r) return fail(r.error());
    return true;
  }
  return false;
}

}  // namespace morvalix::work
