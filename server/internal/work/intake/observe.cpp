// Event intake: runner events and role ends become handlers on the kernel's
// observation queue, run one at a time in arrival order on the
// queue's own thread; each handler takes the engine's lock itself.
#include "common/contract/payloads.h"
#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/runs/errors.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/intake/intake.h"

namespace morvalix::work {

namespace {

bool observed(std::string_view type) {
  return type == "run.started" || type == "run.failed" || type == "usage.updated" || type == "quota.updated" ||
         type == "permission.required" || type == "permission.resolved";
}

// A payload's members as a JSON object; an empty object when it does not decode.
json::Ordered payloadObject(std::string_view payload, bool* ok = nullptr) {
  auto v = jsonread::parse(payload);
  const bool good = v && v->is_object();
  if (ok) *ok = good;
  return good ? std::move(*v) : json::Ordered::object();
}

std::string member(const json::Ordered& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The task status a resolved permission returns the call to.
std::string statusForStep(std::string_view step) {
  if (step == "qa" || step == "reviewer" || step == "qa_commit" || step == "specialist_review") return "reviewing";
  if (step == "checks" || step == "verify" || step == "gate" || step == "commit") return "checking";
  return "developing";
}

}  // namespace

bool startFailure(std::string_view code) {
  return code == "isolation_failed" || code == "spawn_failed" || code == "cli_not_found" ||
         code == "cli_spawn_failed" || code == "runner_unavailable" || code == "runner_disconnected" ||
         code == "project_missing";
}

std::string failureCategory(std::string_view code) {
  if (code == "auth_failed" || code == "auth_required" || code == "authentication_failed") return "auth";
  if (code == "rate_limited" || code == "quota_exceeded") return "quota";
  return "environment";
}

// The growth of a run's token count from a usage report, or none when the
// report does not decode.
std::optional<std::int64_t> usageDelta(std::string_view payload, std::int64_t used) {
  bool ok = false;
  auto v = payloadObject(payload, &ok);
  if (!ok) return std::nullopt;
  bool cumulative = false;
  if (auto it = v.find("cumulative"); it != v.end()) {
    if (!it->is_boolean()) return std::nullopt;
    cumulative = it->get<bool>();
  }
  std::int64_t total = 0;
  for (const char* key : {"input_tokens", "output_tokens", "cached_input_tokens"}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return std::nullopt;
    const auto n = it->get<std::int64_t>();
    if (n > 0) total += n;
  }
  if (!cumulative) return total;
  return std::max<std::int64_t>(total - used, 0);
}

bool Service::endingQueued(const std::string& run_id) { return intake_->ending(run_id); }

bool Intake::ending(const std::string& run_id) {
  std::lock_guard lock(endingMu_);
  return ending_.contains(run_id);
}

void Intake::RoleEnded(const runs::RoleEnd& end) {
  {
    std::lock_guard lock(endingMu_);
    ending_.insert(end.RunID);
  }
  s_.enqueue([this, end] {
    if (!s_.handOff(&StageHandoffs::startupEnded, end)) {
      s_.handOff(&StageHandoffs::roleEnded, end);
      if (s_.opts_.Plans) s_.opts_.Plans->LeadEnded(end);
    }
    std::lock_guard lock(endingMu_);
    ending_.erase(end.RunID);
  });
}

void Intake::ObserveAsync(const contract::Envelope& e) {
  if (!observed(e.type)) return;
  s_.enqueue([this, copy = e] { Observe(copy); });
}

void Intake::Observe(const contract::Envelope& e) {
  if (e.type == "permission.resolved") {
    bool ok = false;
    auto v = payloadObject(e.payload, &ok);
    // The agent tool approved this itself; nothing waited on the user.
    if (ok && member(v, "by") == "auto") {
      auto it = v.find("request");
      if (it != v.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty())) return;
    }
  }
  if (e.type != "run.started" && e.type != "usage.updated" && e.type != "permission.required" &&
      e.type != "permission.resolved" && e.type != "run.failed") {
    return;
  }
  Locked held = s_.hold();
  if (s_.closed_) return;
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  for (auto& stage : stages_) {
    if (stage->Event(ctx, held, e)) return;
  }
  const auto plan_id = s_.pendingPlan(held, e.run_id);
  if (!plan_id) return;
  if (auto x = s_.load(ctx, *plan_id)) {
    Tx tx(held, **x);
    observeWork(ctx, tx, e);
  }
  // Every live run reports usage many times a minute: a full pass inline for
  // each would hold the lock in proportion to the scheduled plans and starve
  // the queue behind it, and so would a pass woken for each. The dispatcher
  // runs one pass for all that came within an interval, after the events
  // queued with them; it also publishes the capacity.
  if (e.type == "usage.updated" || e.type == "run.started") {
    s_.handOff(&StageHandoffs::wakeObserved);
    return;
  }
  (void)s_.schedule().Wake(ctx, held);
}

void Intake::observeWork(const Context& ctx, Tx& x, const contract::Envelope& e) {
  for (auto& stage : stages_) {
    if (stage->PlanEvent(ctx, x, e)) return;
  }
  if (!x.p.work || !x.selectCall(e.run_id)) return;
  if (x.p.status != "working" && x.p.status != "blocked" && x.c->step != "replan") return;
  const auto seq = static_cast<std::int64_t>(e.seq);
  if (x.c->seq >= seq && !e.event_id.starts_with("browser:")) return;
  x.c->seq = std::max(x.c->seq, seq);
  if (e.type == "run.failed") {
    observeFailure(ctx, x, e.payload);
  } else if (e.type == "run.started") {
    x.c->started = true;
    (void)s_.save(ctx, x);
  } else if (e.type == "usage.updated") {
    x.c->started = true;
    usage(ctx, x, e.payload);
  } else if (e.type == "permission.required") {
    x.c->started = true;
    (void)s_.lead().Block(ctx, x, "permission", e.payload);
  } else if (e.type == "permission.resolved") {
    permissionResolved(ctx, x);
  }
}

void Intake::observeFailure(const Context& ctx, Tx& x, const std::string& payload) {
  auto v = payloadObject(payload);
  const std::string code = member(v, "code");
  const std::string detail = member(v, "detail");
  if (!x.c->started && (startFailure(code) || code == "cli_exit")) return;
  const std::string text = detail.empty() ? code : code + ": " + detail;
  if (startFailure(code)) {
    (void)s_.lead().Block(ctx, x, "environment", text, BlockTo::kUser);
    return;
  }
  (void)s_.lead().Block(ctx, x, failureCategory(code), text);
}

void Intake::permissionResolved(const Context& ctx, Tx& x) {
  if (!x.c->blocked || x.c->blocked->category != "permission") return;
  x.c->blocked.reset();
  if (auto* t = x.task(x.c->task_id)) t->evidence = setEvidence(t->evidence, "blocked_reason", "");
  if (auto r = s_.transition(ctx, x, statusForStep(x.c->step)); !r) return;
  (void)resolveBlock(s_, ctx, x);
}

void Intake::usage(const Context& ctx, Tx& x, const std::string& payload) {
  auto growth = usageDelta(payload, x.c->usage);
  if (!growth) return;
  x.c->usage += *growth;
  if (!x.p.work) x.p.work = store::PlanWork{};
  x.p.work->tokens_used += *growth;
  const auto& team = x.team();
  const auto& s = team.team.settings;
  bool within = x.p.work->runs_used <= s.max_runs_per_plan + x.pc.extra_runs;
  if (s.token_budget_per_plan) within = within && x.p.work->tokens_used <= *s.token_budget_per_plan + x.pc.extra_tokens;
  if (within) {
    (void)s_.save(ctx, x);
    return;
  }
  const std::string run = x.c->run_id;
  if (auto r = s_.lead().Block(ctx, x, "budget", "plan_budget_exhausted"); !r) return;
  if (auto c = s_.opts_.Runs->Cancel(ctx, run); !c && !c.error().is(runs::ErrRunNotActive)) {
    log::warn("cancel over-budget run", {{"plan", x.p.id}, {"run", run}, {"err", c.error()}});
  }
}

}  // namespace morvalix::work
