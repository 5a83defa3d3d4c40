#include "server/cmd/server/runner_services.h"

#include "common/log/log.h"
#include "server/internal/store/db/sqlite/pool.h"
#include "server/internal/store/db/sqlite/refused.h"

namespace morvalix::server {

namespace {

constexpr Sentinel errNoSuggestions{"team suggestion service not ready"};

// The store refused this very event (a constraint, a size or type limit): it
// never will take it, so the relay may give up on the frame. Every other
// failure (busy, locked, I/O, full, a passed deadline) leaves the frame with
// the runner until it is stored.
Error refused_or_kept(const Error& e) {
  return store::db::sqlite::IsRefused(e) ? e.also(relay::ErrFrameRefused) : e;
}

Result<void> store_run_event(replay::Buffer& bus, work::Service* work, runs::Service* runs,
                             const contract::Envelope& e) {
  if (e.type == "quota.updated") {
    auto r = bus.AppendOnce(e);
    if (!r) return fail(r.error());
    // A report the runner sends again after a lost acknowledgement is stored
    // once and observed once.
    if (r->Stored && work != nullptr) work->ObserveAsync(r->Envelope);
    return {};
  }
  // The engine queues the stored envelope before the registry applies it, so
  // it sees a run's events before the run's end.
  std::function<void(const contract::Envelope&)> before;
  if (work != nullptr) before = [work](const contract::Envelope& stored) { work->ObserveAsync(stored); };
  if (runs == nullptr) {
    // Not reachable once activated; the event is still stored and streamed.
    auto r = bus.AppendRunner(e, before);
    if (!r) return fail(r.error());
    return {};
  }
  return runs->ObserveWith(e, before);
}

}  // namespace

Result<void> observeRunEvent(replay::Buffer& bus, work::Service* work, runs::Service* runs,
                             const contract::Envelope& e) {
  if (auto r = store_run_event(bus, work, runs, e); !r) return fail(refused_or_kept(r.error()));
  return {};
}

std::unique_ptr<relay::Hub> runnerServices::hub(relay::Options o) {
  relay::Handlers h;
  h.OnApply = [this](const contract::Envelope& e) -> Result<void> {
    return observeRunEvent(*buf_, work_, runs_, e);
  };
  // Readiness and disconnection reach the engine through its queue, after
  // the events that came before them.
  h.OnReady = [this] {
    if (work_) work_->RunnerReady();
  };
  h.OnDisconnected = [this] {
    if (work_) work_->RunnerDisconnected();
  };
  h.OnResume = [this](const std::optional<contract::Resume>& r) -> Result<bool> { return resume(r); };
  h.RunsToCancel = [this] { return runs_ ? runs_->TakeEndedAtResume() : std::vector<std::string>{}; };
  h.OnReceipt = [this](const relay::Command& cmd, std::string_view status) { receipt(cmd, status); };
  h.OnCommandFailed = [this](const relay::Command& cmd) {
    if (runs_ && runs_->StartRefusalFails(cmd.run_id)) runs_->CommandFailed(cmd.run_id);
  };
  h.OnLost = [this] {
    // The engine's queue fails the plans still being briefed (exploring ones
    // learn of the loss from their lead run's end), clears readiness and
    // interrupts the lanes whose verify jobs were in flight.
    if (work_) {
      work_->RunnerLostAsync();
    } else if (plans_) {
      plans_->RunnerLost();
    }
    if (runs_) runs_->RunnerLost();
    // A suggestion job's answer cannot come from a runner that is gone.
    if (auto* s = suggestions_.load()) {
      if (auto r = s->Recover(ctx_); !r) log::error("recover team suggestions", {{"err", r.error()}});
    }
  };
  // An error leaves the frame unacknowledged, so the runner sends it again;
  // so does a frame that comes while no service takes it, instead of being
  // acknowledged and lost.
  h.OnTeamSuggestion = [this](const contract::ServerTeamSuggestionResult& r) -> Result<void> {
    auto* s = suggestions_.load();
    if (!s) return fail(errNoSuggestions);
    return s->Receive(ctx_, r);
  };
  // An error leaves the result frame unacknowledged, so the runner sends it again.
  h.OnApplyBrief = [this](const contract::ServerAgentBriefResult& r) -> Result<void> {
    if (!plans_) return {};
    return plans_->ApplyBrief(r);
  };
  // A check's result reaches the work engine's intake now; an error leaves
  // the frame unacknowledged, so the runner sends it again.
  h.OnApplyVerify = [this](const contract::ServerVerifyResult& r) -> Result<void> {
    if (!work_) return {};
    return work_->ApplyVerify(r);
  };
  // Consolidation answers (task ids "consolidate-...") go to their service,
  // every other answer to the capture service. An error leaves the frame
  // unacknowledged, so the runner sends it again.
  h.OnApplySuggestions = [this](const contract::ServerMemorySuggestions& f) -> Result<void> {
    if (consolidation_) {
      auto mine = consolidation_->Receive(ctx_, f);
      if (!mine) return fail(mine.error());
      if (*mine) return {};
    }
    if (!suggester_) return {};
    return suggester_->ApplySuggestions(f);
  };
  return std::make_unique<relay::Hub>(std::move(h), std::move(o));
}

Result<void> runnerServices::activate(runs::Service* runs, relay::Hub& hub) {
  runs_ = runs;
  if (suggester_) {
    suggester_->SetWarn([runs](const std::string& run, const std::string& code) { runs->MemoryNotice(run, code); });
    suggester_->SetSettle(
        [runs](const Context& ctx, const std::string& thread) { return runs->WaitTextsSaved(ctx, thread); });
  }
  if (startCaptureLoops_) startCaptureLoops_();
  if (auto r = runs_->Recover(ctx_); !r) return fail(r.error());
  if (runs_->AwaitingResume()) {
    // The plans wait for the runner's resume: a run it still holds keeps its
    // plan's lane (or its lead) going.
    hub.WaitForResume();
  } else if (auto r = recoverPlans(); !r) {
    return r;
  }
  // Notes whose branch was merged while the server was down; the watcher
  // takes the rest.
  if (checkNotes_) {
    if (auto r = checkNotes_(ctx_); !r) log::warn("check plan notes at startup", {{"err", r.error()}});
  }
  // Texts missing now are saved by a later backfill; the server starts anyway.
  if (auto b = runs_->BackfillTexts(ctx_); !b) log::error("backfill run texts", {{"err", b.error()}});
  return {};
}

Result<bool> runnerServices::resume(const std::optional<contract::Resume>& resume) {
  if (!runs_) return false;
  auto kept = runs_->Resume(ctx_, resume);
  if (!kept) return fail(kept.error());
  // Once: a later hello finds the plans recovered and in work.
  if (!recovered_.exchange(true)) {
    if (auto r = recoverPlans(); !r) return fail(r.error());
  }
  // The runner's hello does not depend on saved texts: a failed backfill is
  // logged and tried again on the next hello.
  if (auto b = runs_->BackfillTexts(ctx_); !b) log::error("backfill run texts", {{"err", b.error()}});
  return !kept->empty();
}

Result<void> runnerServices::recoverPlans() {
  recovered_.store(true);
  if (work_) {
    // A plan the engine could not recover stays as it was; the server
    // still starts and the others go on.
    if (auto r = work_->Recover(ctx_); !r) log::error("recover work", {{"err", r.error()}});
    return {};
  }
  if (plans_) {
    if (auto r = plans_->Recover(ctx_); !r) return fail(r.error().wrap("recover plans"));
  }
  return {};
}

void runnerServices::receipt(const relay::Command& cmd, std::string_view status) {
  // A refused "team.suggest" reaches the suggestion service through the
  // hub's failed-task path; every receipt here concerns the runs.
  if (runs_) commandReceipt(cmd, status, *runs_);
}

void runnerServices::commandReceipt(const relay::Command& cmd, std::string_view status, runs::Service& runs) {
  // A refused one-off task (a check among them) is ended by the hub's own
  // task failure, once; nothing here may apply a second result for it.
  if (status == "unknown_run") runs.UnknownRun(cmd.run_id, cmd.request_id);
  // A start the runner refused because it already runs that run leaves the
  // live run be.
  if (status == "invalid" && cmd.kind == "run.start" && runs.StartRefusalFails(cmd.run_id)) {
    runs.CommandFailed(cmd.run_id);
  }
}

}  // namespace morvalix::server
