/*
 * Keeps at most one job in flight, held in active_, with the command last sent for it in frame_.
 * Without a job, Tick walks the projects and stops at the first one whose provider is eligible and
 * whose claim succeeds; with one, it leaves the work to pulse. Receive matches an answer against
 * frame_.task_id and then completes the job, fails it or lets retry send the command again. The
 * private helpers expect the caller to hold mu_.
 */
#include "server/internal/memory/consolidate/consolidate.h"

#include <algorithm>

#include "common/log/log.h"
#include "server/internal/memory/backfill/backfill.h"
#include "server/internal/memory/capturepolicy/capturepolicy.h"
#include "server/internal/store/db/sqlite/refused.h"

namespace morvalix::memory::consolidate {

namespace sc = store::consolidation;

// One quota with room is enough, even when others of the same provider are used up. A provider
// without a quota entry is not eligible.
bool Eligible(const std::string& provider, const std::vector<contract::Provider>& reported,
              const std::vector<store::ProviderQuota>& quotas, timefmt::Time now) {
  if (provider.empty()) return false;
  const bool known =
      std::any_of(reported.begin(), reported.end(), [&](const contract::Provider& p) { return p.id == provider; });
  if (!known) return false;
  return std::any_of(quotas.begin(), quotas.end(), [&](const store::ProviderQuota& q) {
    return q.provider == provider && backfill::Eligible(q, now);
  });
}

Service::Service(Options o) : o_(std::move(o)) {
  if (o_.idle <= std::chrono::seconds(0)) o_.idle = kIdle;
}

void Service::Run(const Context& ctx) {
  while (SleepFor(ctx, {}, o_.period) && Step(ctx)) {
  }
}

bool Service::Step(const Context& ctx) {
  if (ctx.done()) return false;
  // The error ends here and Step still returns true, so a failed pass does not end Run.
  if (auto r = Tick(ctx, timefmt::now()); !r) log::warn("memory consolidation", {{"error", r.error()}});
  return true;
}

Result<void> Service::Tick(const Context& ctx, timefmt::Time now) {
  std::lock_guard lock(mu_);
  // Comes before the settings are read, so switching automatic memory off does not abandon a
  // running job.
  if (active_) return pulse(ctx, now);
  auto settings = o_.engine->MemorySettings(ctx);
  if (!settings) return fail(settings.error());
  if (!settings->auto_) return {};
  auto quotas = o_.engine->Quotas(ctx);
  if (!quotas) return fail(quotas.error());
  auto projects = o_.store->Projects(ctx);
  if (!projects) return fail(projects.error());
  const auto providers = o_.runner->Providers();
  for (const auto& project : *projects) {
    auto engine = o_.engine->MemoryKeyEngine(ctx, project);
    if (!engine) return fail(engine.error());
    auto command = capturepolicy::Select(*settings, providers, std::move(*engine));
    // Kept for retry. The loop overwrites it per project but returns once a job is sent, so it
    // ends up holding the model of the dispatched project.
    fallback_ = command.fallback_model;
    if (!Eligible(command.provider, providers, *quotas, now)) continue;
    auto sent = dispatch(ctx, project, now, std::move(command));
    if (!sent) return fail(sent.error());
    // False means that nothing was claimed for this project, and the next one gets its turn.
    if (*sent) return {};
  }
  return {};
}

Result<bool> Service::dispatch(const Context& ctx, const std::string& project, timefmt::Time now,
                               contract::MemorySuggest command) {
  // The owner token doubles as the task id, which is how Receive recognises the answer.
  const std::string owner = std::string(kTaskPrefix) + o_.new_id();
  auto job = o_.store->Claim(ctx, sc::Claim{owner, project, now, o_.idle});
  if (!job) return fail(job.error());
  if (!*job) return false;
  command.task_id = owner;
  command.transcript.clear();
  command.existing.clear();
  command.repo_rules.clear();
  command.key_records.clear();
  command.consolidation = sc::encode((*job)->Input);
  if (auto d = o_.runner->Dispatch(ctx, command); !d) {
    // The claim counts as a failed attempt ("provider_error").
    (void)o_.store->Fail(ctx, **job);
    return fail(d.error());
  }
  // Set only after a successful dispatch, so a failed one leaves the service free to claim again
  // on the next tick.
  active_ = std::move(**job);
  started_ = now;
  frame_ = std::move(command);
  fell_back_ = false;
  return true;
}

Result<void> Service::pulse(const Context& ctx, timefmt::Time now) {
  // retry does not move started_, so both attempts share the 360 seconds: a fallback sent after
  // 300 has 60 left.
  if (now - started_ < kAnswerTimeout) {
    auto kept = o_.store->Heartbeat(ctx, active_->Owner, now);
    if (!kept) return fail(kept.error());
    // The lease was lost: another claimant holds the job now.
    if (!*kept) active_.reset();
    return {};
  }
  sc::Job job = std::move(*active_);
  // Cleared before the store is told, so the service is free even if recording the failure fails.
  active_.reset();
  return o_.store->Fail(ctx, job);
}

// Keeps the job active when the store fails, so that the failure can be recorded later.
Result<void> Service::fail_active(const Context& ctx, std::string code) {
  sc::Job job = *active_;
  job.Error = std::move(code);
  auto r = o_.store->Fail(ctx, job);
  if (r) active_.reset();
  return r;
}

// False tells Receive to fail the job. An error while reading the quotas counts as false too.
bool Service::retry(const Context& ctx, const std::string& code) {
  if (code != "model_invalid" || fell_back_) return false;
  if (frame_.model && *frame_.model == fallback_) return false;
  auto quotas = o_.engine->Quotas(ctx);
  if (!quotas) return false;
  if (!Eligible(frame_.fallback_provider, o_.runner->Providers(), *quotas, timefmt::now())) return false;
  fell_back_ = true;
  frame_.model = fallback_;
  frame_.provider = frame_.fallback_provider;
  // The new id makes a late answer to the first attempt miss the comparison in Receive.
  frame_.task_id += kFallbackSuffix;
  return static_cast<bool>(o_.runner->Dispatch(ctx, frame_));
}

Result<bool> Service::Receive(const Context& ctx, const contract::ServerMemorySuggestions& frame) {
  // Checked before locking, so frames of other services do not wait for a running tick.
  if (frame.task_id.size() < kTaskPrefix.size() || !frame.task_id.starts_with(kTaskPrefix)) return false;
  std::lock_guard lock(mu_);
  // A late answer, or one for a job that is no longer the active one.
  if (!active_ || frame.task_id != frame_.task_id) return true;
  if (!frame.error.empty()) {
    log::warn("memory consolidation failed", {{"task", frame.task_id}, {"code", frame.error}});
    if (retry(ctx, frame.error)) return true;
    if (auto r = fail_active(ctx, frame.error); !r) return fail(r.error());
    return true;
  }
  auto done = o_.store->Complete(ctx, *active_, frame.operations);
  if (done) {
    active_.reset();
    return true;
  }
  // Every refusal of the store (a rule, a moved-on job, a trigger or a
  // constraint) is final: the same answer would be refused again. Only a
  // passing failure keeps the frame with the runner.
  const Error& e = done.error();
  if (e.is(sc::ErrInvalid) || e.is(sc::ErrStale) || store::db::sqlite::IsRefused(e)) {
    log::warn("memory consolidation rejected", {{"reason", e}});
    if (auto r = fail_active(ctx, "invalid_output"); !r) return fail(r.error());
    return true;
  }
  return fail(e);
}

}  // namespace morvalix::memory::consolidate
