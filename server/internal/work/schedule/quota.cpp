// Quota waits and retries: a step blocked because its provider's quota ran
// out shows when the provider's window resets and is retried by itself a
// minute after that, once per reset. The retry timers follow the
// checkpoints: every save arms, keeps or drops them (rearmRetryTimers), so
// none is stored and a restart re-arms them from the plans.
//
// The engine's lock guards quotaTimers_. Timer callbacks pass the callback
// gate and take the lock; a timer stopped or replaced while it fires finds
// its id gone.
#include "common/log/log.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/schedule/schedule.h"

namespace morvalix::work {

namespace {

// The retry comes this long after the window resets.
constexpr auto kQuotaRetryAfter = 60s;

bool quotaBlocked(const Checkpoint& c) { return c.blocked && c.blocked->category == "quota"; }

std::map<std::string, std::optional<timefmt::Time>> quotaResets(const Context& ctx, QuotaStore* store) {
  std::map<std::string, std::optional<timefmt::Time>> out;
  if (store == nullptr) return out;
  auto quotas = store->Quotas(ctx);
  if (!quotas) {
    log::warn("read provider quota", {{"err", quotas.error()}});
    return out;
  }
  for (const auto& q : *quotas) out[q.provider] = q.ResetAt();
  return out;
}

}  // namespace

void prepareQuotaRetry(QuotaStore* store, Tx& x, Checkpoint& c) {
  c.quota_retry_at.clear();
  if (!quotaBlocked(c)) return;
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  std::optional<timefmt::Time> reset;
  if (const auto* w = workerIDOrRole(x.team(), quotaWorkerKey(x, c)); w && !w->provider.empty()) {
    auto resets = quotaResets(ctx, store);
    if (auto it = resets.find(w->provider); it != resets.end()) reset = it->second;
  }
  c.blocked->resets_at = reset;
  if (x.p.work && x.p.work->decision && x.p.work->decision->task_id == c.task_id) {
    x.p.work->decision->resets_at = reset;
  }
  if (!reset) return;
  const timefmt::Time due = *reset + kQuotaRetryAfter;
  // The same reset is never retried twice.
  if (!c.quota_retry_used.empty() && parseTime(c.quota_retry_used) >= due) return;
  c.quota_retry_at = timeText(due);
}

Result<void> Schedule::recoverQuotaRetries(const Context& ctx, Tx& x) {
  for (Checkpoint* c : checkpoints(x.pc)) {
    if (!quotaBlocked(*c) || !c->quota_retry_at.empty()) continue;
    x.c = c;
    prepareQuotaRetry(s_.opts_.Quotas, x, *c);
  }
  x.c = &x.pc.plan;
  return s_.save(ctx, x);
}

void Schedule::observeQuota(const contract::Envelope&) {
  Locked held = s_.hold();
  if (s_.closed_) return;
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  auto blocked = s_.opts_.Store->PlansIn(ctx, {"blocked"});
  if (!blocked) {
    log::warn("load quota decisions", {{"err", blocked.error()}});
    return;
  }
  for (const auto& p : *blocked) {
    auto loaded = s_.load(ctx, p.id);
    if (!loaded || !(*loaded)->p.work) continue;
    Tx tx(held, **loaded);
    if (auto r = recoverQuotaRetries(ctx, tx); !r) {
      log::warn("arm quota retry", {{"plan", p.id}, {"err", r.error()}});
    }
  }
  // Queued "account" waits show the new reset times.
  if (auto r = emitCapacityFrom(ctx, held, nullptr); !r) log::warn("publish capacity", {{"err", r.error()}});
}

void Schedule::rearmRetryTimers(const Tx& x) {
  const bool live = x.p.status == "working" || x.p.status == "blocked";
  std::vector<const Checkpoint*> all = {&x.pc.plan};
  for (const auto& [id, lane] : x.pc.lanes) all.push_back(&lane);
  std::set<std::string> seen;
  for (const Checkpoint* c : all) {
    const std::string task_id = c == &x.pc.plan ? std::string() : c->task_id;
    seen.insert(task_id);
    const auto key = std::make_pair(x.p.id, task_id);
    const bool eligible =
        !s_.closed_ && live && quotaBlocked(*c) && c->run_id.empty() && !c->quota_retry_at.empty();
    const timefmt::Time due = parseTime(c->quota_retry_at);
    auto it = quotaTimers_.find(key);
    if (it != quotaTimers_.end()) {
      if (eligible && it->second.at == due) continue;
      it->second.timer->Stop();
      quotaTimers_.erase(it);
    }
    if (!eligible) continue;
    const auto wait = std::max<std::chrono::nanoseconds>(due - s_.now(), std::chrono::nanoseconds::zero());
    const std::uint64_t id = ++quotaTimerSeq_;
    auto gate = s_.callbacks_;
    const std::string plan_id = x.p.id;
    auto timer = s_.opts_.Clock->AfterFunc(wait, [this, gate, plan_id, task_id, id] {
      if (!gate->enter()) return;
      retryQuota(plan_id, task_id, id);
      gate->leave();
    });
    quotaTimers_[key] = QuotaTimer{std::move(timer), due, id};
  }
  // Lanes that left the plan take their timers with them.
  auto& timers = quotaTimers_;
  for (auto it = timers.lower_bound({x.p.id, ""}); it != timers.end() && it->first.first == x.p.id;) {
    if (seen.contains(it->first.second)) {
      ++it;
      continue;
    }
    it->second.timer->Stop();
    it = quotaTimers_.erase(it);
  }
  syncStartupTimers(x);
}

void Schedule::retryQuota(const std::string& plan_id, const std::string& task_id, std::uint64_t id) {
  Locked held = s_.hold();
  if (s_.closed_) return;
  auto it = quotaTimers_.find({plan_id, task_id});
  if (it == quotaTimers_.end() || it->second.id != id) return;
  const timefmt::Time due = it->second.at;
  quotaTimers_.erase(it);
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  auto loaded = s_.load(ctx, plan_id);
  if (!loaded) {
    log::warn("load quota retry", {{"plan", plan_id}, {"err", loaded.error()}});
    return;
  }
  Tx x(held, **loaded);
  if (!x.p.work || (x.p.status != "working" && x.p.status != "blocked")) return;
  Checkpoint* c = task_id.empty() ? &x.pc.plan : x.lane(task_id);
  // The user answered, or retried by hand, meanwhile.
  if (c == nullptr || !quotaBlocked(*c) || !c->run_id.empty() || c->quota_retry_at.empty() ||
      parseTime(c->quota_retry_at) != due) {
    return;
  }
  x.c = c;
  c->quota_retry_used = c->quota_retry_at;
  c->quota_retry_at.clear();
  auto r = s_.save(ctx, x);
  if (r) r = s_.handOff(&StageHandoffs::resumeDecision, ctx, x, "retry", "");
  if (!r) log::warn("automatic quota retry", {{"plan", plan_id}, {"task", task_id}, {"err", r.error()}});
}

}  // namespace morvalix::work
