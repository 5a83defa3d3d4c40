// The staff scheduler: one pass every 30 s over every enabled routine of
// every enabled agent decides each routine's latest slot once (run, skip or
// hold it back), then retries the deferred runs whose time has come. Each
// decision is a staff run claimed in the store, so two passes, or a pass and
// a manual start, never take the same slot twice.
#include <condition_variable>
#include <map>
#include <mutex>

#include <date/tz.h>

#include "common/log/log.h"
#include "server/internal/staff/rules.h"
#include "server/internal/staff/service.h"

namespace morvalix::staff {

namespace {

namespace chr = std::chrono;

// How often the loop's own wait looks at the loop's context.
constexpr auto kStopPoll = chr::milliseconds(100);

}  // namespace

DueSlot Due(timefmt::Time now, timefmt::Time last, const schedule::Schedule& s, std::string_view missed,
            timefmt::Time created, chr::seconds offset) {
  const schedule::Slot prev = schedule::Prev(s, now - offset);
  if (!prev.found || prev.at <= last || prev.at < created || now - prev.at > kMaxSlotAge) return {};
  DueSlot d{.Slot = prev.at, .Due = true};
  if (now - (prev.at + offset) > kOnTime) {
    d.Trigger = std::string(sst::kTriggerCatchUp);
    if (missed == "skip" || missed == "notify") {
      d.Action = std::string(missed);
      d.Reason = "missed";
    } else {
      d.Action = std::string(kActionRun);
    }
    return d;
  }
  d.Action = std::string(kActionRun);
  d.Trigger = std::string(sst::kTriggerSchedule);
  return d;
}

timefmt::Time dayStart(timefmt::Time now, std::string_view tz) {
  const auto secs = chr::floor<chr::seconds>(now);
  if (const date::time_zone* z = schedule::zone(tz)) {
    const auto midnight = chr::floor<chr::days>(z->to_local(secs));
    return timefmt::Time(z->to_sys(midnight, date::choose::earliest));
  }
  return timefmt::Time(chr::floor<chr::days>(secs));
}

void Service::Run(const Context& ctx) {
  auto count = store().Interrupt(ctx);
  if (!count) {
    log::info("staff runs interrupted by restart", {{"count", 0}, {"err", count.error()}});
  } else if (*count > 0) {
    log::info("staff runs interrupted by restart", {{"count", *count}});
  }
  std::mutex mu;
  std::condition_variable cv;
  while (!ctx.done()) {
    bool fired = false;
    auto timer = opts_.Clock->AfterFunc(kTickEvery, [&] {
      std::lock_guard lock(mu);
      fired = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      while (!fired && !ctx.done()) cv.wait_for(lock, kStopPoll);
    }
    if (!fired) {
      timer->Stop();
      // The callback may still be on its way in: take the lock once more so
      // it never touches this frame's mutex after the loop returned.
      std::lock_guard lock(mu);
      break;
    }
    if (auto r = Tick(ctx); !r) log::warn("staff tick", {{"err", r.error()}});
  }
}

Result<void> Service::Tick(const Context& ctx) {
  auto paused = store().Paused(ctx);
  if (!paused) return fail(paused.error());
  if (*paused) return {};
  // Only what tells a due slot is read of every routine: the whole agent and
  // routine are loaded for the few that are due.
  auto routines = store().ScheduledRoutines(ctx);
  if (!routines) return fail(routines.error());
  const timefmt::Time now = opts_.Clock->Now();
  std::vector<std::string> ids;
  ids.reserve(routines->size());
  for (const auto& r : *routines) ids.push_back(r.ID);
  // Every routine's last slot, read together: one query each in one read.
  auto last = store().LastSlots(ctx, ids);
  if (!last) return fail(last.error());
  for (std::size_t i = 0; i < routines->size(); ++i) {
    const auto& routine = (*routines)[i];
    if (auto t = tickRoutine(ctx, now, routine, (*last)[i]); !t) {
      log::warn("staff routine tick", {{"routine", routine.ID}, {"err", t.error()}});
    }
  }
  return retryDeferred(ctx, now);
}

Result<void> Service::tickRoutine(const Context& ctx, timefmt::Time now, const sst::ScheduledRoutine& routine,
                                  timefmt::Time last) {
  const DueSlot d = Due(now, last, routine.Schedule, routine.Missed, routine.CreatedAt, OffsetFor(routine.ID));
  if (!d.Due) return {};
  // A routine or agent deleted since the pass read the list has nothing left
  // to start.
  auto gone = [](const Error& e) -> Result<void> {
    if (e.is(sst::ErrNotFound)) return {};
    return fail(e);
  };
  auto r = store().Routine(ctx, routine.ID);
  if (!r) return gone(r.error());
  auto a = store().Agent(ctx, r->AgentID);
  if (!a) return gone(a.error());
  if (!r->Enabled || !a->Enabled) return {};
  return decide(ctx, now, Job{std::move(*a), std::move(*r)}, d);
}

Result<void> Service::decide(const Context& ctx, timefmt::Time now, const Job& job, const DueSlot& d) {
  sst::Run run;
  run.ID = opts_.NewID();
  run.AgentID = job.Agent.ID;
  run.RoutineID = job.Routine.ID;
  run.Slot = d.Slot;
  run.Trigger = d.Trigger;
  run.Reason = d.Reason;
  run.Status = std::string(sst::kRunClaimed);
  if (d.Action == kActionRun) {
    auto why = held(ctx, now, job);
    if (!why) return fail(why.error());
    if (!why->empty()) {
      run.Status = std::string(sst::kRunSkipped);
      run.Reason = *why;
    }
  } else {
    run.Status = std::string(sst::kRunSkipped);
  }
  auto claimed = store().Claim(ctx, run);
  if (!claimed) return fail(claimed.error());
  // Another pass or a manual start holds this routine and slot.
  if (!*claimed) return {};
  // A skip the user chose, or an overlap, is no news; a missed slot to
  // notify about or a daily limit reached is.
  if (d.Action == "skip" || run.Reason == "overlap") {
    if (auto r = store().MarkSeen(ctx, {run.ID}); !r) return fail(r.error());
  }
  if (run.Status != sst::kRunClaimed) return {};
  return start(ctx, now, job, run);
}

Result<std::string> Service::held(const Context& ctx, timefmt::Time now, const Job& job) {
  auto open = store().Open(ctx, job.Routine.ID);
  if (!open) return fail(open.error());
  if (*open) return std::string("overlap");
  auto started = store().StartedSince(ctx, job.Agent.ID, dayStart(now, job.Routine.Schedule.TZ));
  if (!started) return fail(started.error());
  if (*started >= job.Agent.MaxRunsPerDay) return std::string("daily_limit");
  return std::string();
}

Result<void> Service::retryDeferred(const Context& ctx, timefmt::Time now) {
  auto due = store().DueDeferred(ctx, now);
  if (!due) return fail(due.error());
  for (auto& run : *due) {
    auto job = jobOf(ctx, run);
    if (!job) {
      if (!job.error().is(sst::ErrNotFound)) return fail(job.error());
      if (auto r = store().Finish(ctx, run.ID, std::string(sst::kRunSkipped), "routine_deleted"); !r) return r;
      continue;
    }
    if (!job->Agent.Enabled || !job->Routine.Enabled) {
      if (auto r = store().Finish(ctx, run.ID, std::string(sst::kRunSkipped), "disabled"); !r) return r;
      continue;
    }
    if (auto r = store().Reopen(ctx, run.ID); !r) return r;
    run.Status = std::string(sst::kRunClaimed);
    run.Reason.clear();
    if (auto r = start(ctx, now, *job, run); !r) return r;
  }
  return {};
}

void Service::SetScheduledPosts(std::shared_ptr<ScheduledPosts> posts) {
  std::lock_guard lock(mu_);
  posts_ = std::move(posts);
}

std::shared_ptr<ScheduledPosts> Service::scheduledPosts() {
  std::lock_guard lock(mu_);
  return posts_;
}

Result<bool> Service::KeepsRunning(const Context& ctx) {
  if (auto posts = scheduledPosts()) {
    auto scheduled = posts->HasScheduled(ctx);
    if (!scheduled) return fail(scheduled.error());
    if (*scheduled) return true;
  }
  auto paused = store().Paused(ctx);
  if (!paused) return fail(paused.error());
  if (*paused) return false;
  auto agents = store().Agents(ctx, "");
  if (!agents) return fail(agents.error());
  std::map<std::string_view, bool> enabled;
  for (const auto& a : *agents) enabled[a.ID] = a.Enabled;
  auto routines = store().Routines(ctx, "");
  if (!routines) return fail(routines.error());
  for (const auto& r : *routines) {
    if (!r.Enabled || r.Schedule.Kind == schedule::kManual) continue;
    if (auto it = enabled.find(r.AgentID); it != enabled.end() && it->second) return true;
  }
  return false;
}

Result<bool> Service::Paused(const Context& ctx) { return store().Paused(ctx); }

Result<void> Service::SetPaused(const Context& ctx, bool paused) { return store().SetPaused(ctx, paused); }

}  // namespace morvalix::staff
