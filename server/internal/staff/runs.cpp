// Staff runs: a claimed run becomes a role run of the registry in the
// agent's own folder, under a time limit; its end keeps the routine's report
// and records how it went, deferring it where a retry makes sense.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "common/fs/fs.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/runs/errors.h"
#include "server/internal/staff/rules.h"
#include "server/internal/staff/service.h"
#include "server/internal/staff/texts/texts.h"
#include "server/internal/store/staff_context.h"

namespace morvalix::staff {

namespace {

namespace chr = std::chrono;

// Used for the memory query, the worker and the request alike, so the three cannot name different
// roles.
constexpr std::string_view kRole = "custom";

// How far a file time may trail the clock that stamped the run.
chr::nanoseconds coarseLag() {
  // Asked once and kept, as the resolution does not change while the process runs. If the call
  // fails, 10 ms stands in. With a resolution of 4 ms, a report stamped 3 ms before its run was
  // created still counts as the run's own.
  static const chr::nanoseconds lag = [] {
    timespec res{};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return chr::nanoseconds(chr::milliseconds(10));
    return chr::seconds(res.tv_sec) + chr::nanoseconds(res.tv_nsec);
  }();
  return lag;
}

// At most limit bytes of a regular file at rel under the folder, opened
// without following any link; nothing when it is missing, not a regular
// file or last changed before `since`.
Result<std::optional<std::string>> readReport(const std::string& dir, const std::string& rel, timefmt::Time since,
                                              std::size_t limit) {
  // O_PATH gives a handle that serves as the starting point for the lookup below and cannot itself
  // be read from.
  fs::Fd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    // A folder that does not exist yet simply means no report; other failures are errors the
    // caller logs.
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(Error(std::string("open agent folder: ") + std::strerror(errno)));
  }
  // Non-blocking: a FIFO planted in the report's place must not stall the end.
  auto f = fs::open_beneath(root.get(), rel, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!f) {
    // A missing file, or a link where the report should be: no report.
    return std::optional<std::string>{};
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the type and time checked belong to the very file
  // that is read, even if the path is replaced meanwhile.
  if (::fstat(f->get(), &st) != 0) return fail(Error(std::string("stat report: ") + std::strerror(errno)));
  // Turns away directories and FIFOs, which the non-blocking open above can succeed on.
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>{};
  const timefmt::Time modified{chr::seconds(st.st_mtim.tv_sec) + chr::nanoseconds(st.st_mtim.tv_nsec)};
  // A file's times come from the kernel's coarse clock, which lags the
  // precise one by up to its resolution: a report written just after the run
  // began can carry a time a little before it.
  if (modified + coarseLag() < since) return std::optional<std::string>{};
  // Sized to the full limit at once and shrunk after reading. A longer file is cut silently, not
  // refused.
  std::string out(limit, '\0');
  std::size_t n = 0;
  // One read may return less than asked for, so it goes on until the limit or the end of the file.
  // An interrupted read is repeated without losing what is already in the buffer.
  while (n < limit) {
    const ssize_t got = ::read(f->get(), out.data() + n, limit - n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error(std::string("read report: ") + std::strerror(errno)));
    }
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  out.resize(n);
  // The round trip replaces invalid bytes with U+FFFD, including a character split by the cut at
  // the limit. A replacement takes three bytes, so the text returned can be longer than limit.
  return std::optional<std::string>{text::to_utf8(text::to_utf32(out))};
}

}  // namespace

// Turns a refused start into the reason stored with the failed run. The sentinels are found
// through wrapping too. ErrCapacity has no entry because start defers on it before asking here;
// anything unknown becomes "start_failed".
std::string failureCode(const Error& err) {
  if (err.is(runs::ErrThreadBusy)) return "thread_busy";
  if (err.is(runs::ErrUpdateRequired)) return "update_required";
  return "start_failed";
}

Service::~Service() {
  std::map<std::string, std::shared_ptr<Timer>> armed;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and stopped outside it, because the timers' callback locks mu_ as
    // well.
    armed.swap(limits_);
  }
  for (auto& [run, t] : armed) t->Stop();
}

std::string Service::agentDir(const std::string& agent_id) const { return opts_.Dir + "/" + agent_id; }

// Loads what a run needs: its routine, then the agent that routine belongs to. A run without a
// routine is answered with ErrNotFound before the store is read.
Result<Job> Service::jobOf(const Context& ctx, const sst::Run& run) {
  if (!run.RoutineID) return fail(sst::ErrNotFound);
  auto routine = store().Routine(ctx, *run.RoutineID);
  if (!routine) return fail(routine.error());
  auto agent = store().Agent(ctx, routine->AgentID);
  if (!agent) return fail(agent.error());
  return Job{std::move(*agent), std::move(*routine)};
}

// Maps the ids of a tool call to a run and an agent: "staff:r1" gives "r1", and "staff:chat" gives
// an empty run id, which stands for the chat. The run itself is not looked up, so a returned id
// does not prove that such a run exists.
Result<std::pair<std::string, sst::Agent>> Service::agentOf(const Context& ctx, std::string_view task_id,
                                                            const std::string& worker_id) {
  if (!task_id.starts_with(kTaskPrefix) || worker_id.empty()) return fail(errNotStaff);
  std::string run_id(task_id.substr(kTaskPrefix.size()));
  if (run_id == kChatRun) run_id.clear();
  auto agent = store().Agent(ctx, worker_id);
  if (!agent) return fail(agent.error());
  return std::pair{std::move(run_id), std::move(*agent)};
}

integration::Target Service::target(const std::string& run_id, const sst::Output& output,
                                    const sst::Agent& agent) const {
  return integration::Target{.AgentID = agent.ID,
                             .AgentName = agent.Name,
                             .Dir = agentDir(agent.ID),
                             .RunID = run_id,
                             .Settings = output.Settings};
}

// Gives the run the thread it works on. The title is the routine's name, or the agent's when the
// routine has none.
Result<std::string> Service::thread(const Context& ctx, const Job& job, const sst::Run& run) {
  // A deferred run keeps the thread it started on.
  if (run.ThreadID && !run.ThreadID->empty()) return *run.ThreadID;
  const std::string id = opts_.NewID();
  const std::string& title = job.Routine.Name.empty() ? job.Agent.Name : job.Routine.Name;
  if (auto r = store().CreateThread(ctx, id, title, std::string(kThreadAccess), job.Agent); !r) return fail(r.error());
  // Must happen before the role run starts: Ended finds the staff run by its thread, and an end
  // can arrive before StartRole has returned. The attached thread is also what a deferred run
  // picks up again.
  if (auto r = store().Attach(ctx, run.ID, id); !r) return fail(r.error());
  return id;
}

// Best effort: a failure here is logged and the run starts with less memory or none, since memory
// is no reason to lose a run.
runs::MemoryContext Service::memory(const Context& ctx, const sst::Agent& agent, const std::string& task) {
  if (!opts_.Memory) return {};
  RoleQuery q{.Role = std::string(kRole), .TaskText = task};
  auto place = store().ProjectPath(ctx, agent.ProjectID);
  if (!place) {
    // The query still goes out, just without a project, as it does for a project that is not
    // linked.
    log::warn("staff memory project", {{"agent", agent.ID}, {"err", place.error()}});
  } else if (place->Linked) {
    q.ProjectID = agent.ProjectID;
  }
  auto built = opts_.Memory->RoleContext(store::WithStaffAgent(ctx, agent.ID), q);
  if (!built) {
    log::warn("staff memory", {{"agent", agent.ID}, {"err", built.error()}});
    return {};
  }
  return std::move(*built);
}

// Builds the whole start request except the thread, which start fills in. Folder, project and
// templates are required and fail the request; memory is not.
Result<runs::RoleStart> Service::request(const Context& ctx, timefmt::Time now, const Job& job, const sst::Run& run) {
  const sst::Agent& a = job.Agent;
  const std::string dir = agentDir(a.ID);
  if (auto r = fs::mkdir_all(dir, 0700); !r) return fail(r.error().wrap("agent folder"));
  auto place = store().ProjectPath(ctx, a.ProjectID);
  if (!place) return fail(place.error().wrap("agent project"));
  auto templates = store().Templates(ctx, a.ProjectID);
  if (!templates) return fail(templates.error());

  store::Worker w;
  w.id = a.ID;
  w.role = std::string(kRole);
  w.name = a.Name;
  w.provider = a.Provider;
  w.model = a.Model;
  w.effort = a.Effort;
  w.permission = a.Permission;
  w.tools = a.Tools;
  // The routine's instructions replace the agent's, they are not added to them. A routine with
  // none runs on the agent's.
  w.instructions = job.Routine.Instructions.empty() ? a.Instructions : job.Routine.Instructions;
  w.copies = kWorkerCopies;

  runs::RoleStart req;
  req.Role = std::string(kRole);
  req.Instructions = std::string(texts::kRoutineInstructions);
  req.Fresh = true;
  req.WorkerID = a.ID;
  req.TaskID = std::string(kTaskPrefix) + run.ID;
  req.Provider = a.Provider;
  req.Model = a.Model;
  req.Effort = a.Effort;
  req.Cwd = dir;
  // Both limits get the same value, so the total leaves no room beyond the staff runs allowed at
  // once.
  req.Limits = runs::Limits{.Developers = opts_.MaxActive, .Total = opts_.MaxActive};
  if (a.Plugins) req.Plugins = *a.Plugins;
  // Integrations must be set, unlike Memory, Quotas and Runs, which are tested for null before
  // use.
  req.Context = texts::toolsContext(ctx, *opts_.Integrations, *templates, a) + texts::skillsContext(a);
  // For the chat id the request carries no prompt, user message or memory.
  if (run.ID != kChatRun) {
    const std::string prev = texts::previous(ctx, store(), job.Routine.ID);
    // The stem passed here must be built the same way as in keepReport, which later looks for the
    // report under that name.
    req.Text = texts::prompt(now, place->Path, prev, a, job.Routine, run, routineFile(job.Routine.Name), local_);
    req.UserMessages = {req.Text};
    req.Memory = memory(ctx, a, w.instructions + "\n" + req.Text);
  }
  // Moved last, because the memory query above still reads w.instructions.
  req.Worker = std::move(w);
  return req;
}

// Takes a claimed run to running, deferred or failed. When a step fails, the run is finished with
// a reason and the error goes back to the caller; if finishing fails as well, both errors are
// joined.
Result<void> Service::start(const Context& ctx, timefmt::Time now, const Job& job, const sst::Run& run) {
  auto th = thread(ctx, job, run);
  if (!th) {
    // Left claimed, the run would hold its routine busy until the next start.
    if (auto f = store().Finish(ctx, run.ID, std::string(sst::kRunFailed), "start_failed"); !f) {
      return fail(Error::join(th.error(), f.error()));
    }
    return fail(th.error());
  }
  auto req = request(ctx, now, job, run);
  if (!req) {
    if (auto f = store().Finish(ctx, run.ID, std::string(sst::kRunFailed), "folder_unavailable"); !f) {
      return fail(Error::join(req.error(), f.error()));
    }
    return fail(req.error());
  }
  req->ThreadID = *th;
  if (opts_.Runs == nullptr) return fail("staff runs: no run registry");
  auto started = opts_.Runs->StartRole(ctx, *req);
  if (!started) {
    // A full registry is not a failure: the run waits for a later try and the caller gets success
    // unless Defer itself fails.
    if (started.error().is(runs::ErrCapacity)) {
      return store().Defer(ctx, run.ID, now + kCapacityRetry, "capacity");
    }
    if (auto f = store().Finish(ctx, run.ID, std::string(sst::kRunFailed), failureCode(started.error())); !f) {
      return fail(Error::join(started.error(), f.error()));
    }
    return fail(started.error());
  }
  // Armed as soon as the run's id is known and before the store is told. If Started then fails,
  // the role run is already going and still has its time limit.
  limit(*started, chr::minutes(job.Agent.MaxMinutes));
  if (auto r = store().Started(ctx, run.ID, *started); !r) return r;
  // A run that ended before its limit was armed had nothing to release:
  // its end came first, so the timer goes now instead of firing at a
  // finished run later.
  if (auto now = store().Run(ctx, run.ID); now && now->Status != sst::kRunRunning) release(*started);
  return {};
}

// Arms the time limit of a role run. The lock is held while the timer is created and stored, so a
// callback on another thread that fires at once waits until its entry is in limits_.
void Service::limit(const std::string& run_id, chr::nanoseconds d) {
  std::lock_guard lock(mu_);
  limits_[run_id] = opts_.Clock->AfterFunc(d, [this, run_id] {
    bool armed = false;
    {
      std::lock_guard l(mu_);
      armed = limits_.contains(run_id);
      // Noted before the cancel below, so that the end it brings about is recorded as a time limit
      // and not as a plain cancellation.
      expired_[run_id] = armed;
    }
    if (!armed || opts_.Runs == nullptr) return;
    // Called without the lock: an end reported from within Cancel would go through release, which
    // locks mu_ itself.
    if (auto r = opts_.Runs->Cancel(Context(), run_id); !r) {
      log::warn("staff max runtime cancel", {{"run", run_id}, {"err", r.error()}});
    }
  });
}

// Disarms a run's limit and tells whether it had fired. The answer is given once, as both entries
// are erased; a second call returns false.
bool Service::release(const std::string& run_id) {
  std::shared_ptr<Timer> t;
  bool fired = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = limits_.find(run_id); it != limits_.end()) {
      t = std::move(it->second);
      limits_.erase(it);
    }
    if (auto it = expired_.find(run_id); it != expired_.end()) {
      fired = it->second;
      expired_.erase(it);
    }
  }
  if (t) t->Stop();
  return fired;
}

// Returns true when the end belonged to a staff run, even if recording it failed, and false to
// leave it to another handler.
bool Service::Ended(const runs::RoleEnd& end) {
  const Context ctx = Context().with_timeout(kEndTimeout);
  // Looked up by thread because the role run's id may not be stored yet when a run ends very
  // early.
  auto run = store().RunByThread(ctx, end.ThreadID);
  // No open staff run on the thread: a chat run, or no staff run at all.
  if (!run && run.error().is(sst::ErrNotFound)) return false;
  // Comes before the error check, so the timer is disarmed even when the store could not be read.
  const bool expired = release(end.RunID);
  if (!run) {
    log::warn("staff run end", {{"run", end.RunID}, {"err", run.error()}});
    return true;
  }
  // Kept before the end is recorded, so a run seen as done already has its report.
  keepReport(ctx, *run);
  if (auto r = record(ctx, *run, end, expired); !r) {
    log::warn("staff run end", {{"run", end.RunID}, {"err", r.error()}});
  }
  return true;
}

void Service::keepReport(const Context& ctx, const sst::Run& run) {
  auto job = jobOf(ctx, run);
  if (!job) return;
  // The agent's folder is part of the relative path, so the refusal of links covers that folder
  // and "reports" as well as the file. For "Prices" the path ends in reports/prices.md.
  const std::string rel = job->Agent.ID + "/reports/" + routineFile(job->Routine.Name) + ".md";
  // The run's creation time is the lower bound; it keeps a file left by an earlier run from being
  // taken for this one's.
  auto report = readReport(opts_.Dir, rel, run.CreatedAt, kMaxReportBytes);
  if (!report) {
    log::warn("staff report not kept", {{"run", run.ID}, {"err", report.error()}});
    return;
  }
  // Tests whether there was a report, not whether it has text: an empty file is still kept.
  if (!*report) return;
  if (auto r = store().KeepReport(ctx, run.ID, **report); !r) {
    log::warn("staff report not kept", {{"run", run.ID}, {"err", r.error()}});
  }
}

// The first future reset among the quotas of the run's provider. Nothing comes back when quotas
// are missing or unreadable or the reset has passed, and record then fails the run.
std::optional<timefmt::Time> Service::reset(const Context& ctx, const runs::RoleEnd& end) {
  if (opts_.Quotas == nullptr) return std::nullopt;
  auto quotas = opts_.Quotas->Quotas(ctx);
  if (!quotas) return std::nullopt;
  const timefmt::Time now = opts_.Clock->Now();
  for (const auto& q : *quotas) {
    if (q.provider != end.Request.Provider) continue;
    if (auto at = q.ResetAt(); at && *at > now) return *at;
  }
  return std::nullopt;
}

Result<void> Service::record(const Context& ctx, const sst::Run& run, const runs::RoleEnd& end, bool expired) {
  auto finish = [&](std::string_view status, const std::string& reason) {
    return store().Finish(ctx, run.ID, std::string(status), reason);
  };
  // Asked first, because a run stopped by its limit comes back as an ordinary cancellation. An
  // open permission explains the lost time better than the limit does; if that lookup fails,
  // "max_runtime" is recorded.
  if (expired) {
    auto waiting = store().AwaitingApproval(ctx, end.RunID);
    if (waiting && *waiting) return finish(sst::kRunNeedsAttention, "approval_unanswered");
    return finish(sst::kRunFailed, "max_runtime");
  }
  if (end.Outcome == "run.completed") return finish(sst::kRunDone, "");
  const std::string& code = end.Failure.Code;
  if (code == runs::kRunnerUnavailable || code == runs::kRunnerDisconnected) {
    return store().Defer(ctx, run.ID, opts_.Clock->Now() + kRunnerRetry, code);
  }
  if (end.Outcome == "run.failed" && (code == "quota_exceeded" || code == "rate_limited")) {
    // A reset 90 minutes away plus the 60 second margin gives a retry after 91 minutes. Without a
    // known reset the code below fails the run with "rate_limited" or "quota_exceeded".
    if (auto at = reset(ctx, end)) return store().Defer(ctx, run.ID, *at + kQuotaRetryAfterReset, "quota");
  }
  if (!code.empty()) return finish(sst::kRunFailed, code);
  std::string_view outcome = end.Outcome;
  // Four is the length of "run.", so "run.cancelled" is stored as "cancelled".
  if (outcome.starts_with("run.")) outcome.remove_prefix(4);
  return finish(sst::kRunFailed, std::string(outcome));
}

// Starts a routine by hand. Neither the agent nor the routine is checked for being enabled, so a
// disabled one can still be run.
Result<sst::Run> Service::RunRoutine(const Context& ctx, const std::string& routine_id, const BeforeClaim& before) {
  auto routine = store().Routine(ctx, routine_id);
  if (!routine) return fail(routine.error());
  auto agent = store().Agent(ctx, routine->AgentID);
  if (!agent) return fail(agent.error());
  // An early answer for the usual case. Two callers may both find nothing open, so the claim
  // further down is what decides.
  auto open = store().Open(ctx, routine_id);
  if (!open) return fail(Error::join(Error(ErrBusy), open.error()));
  if (*open) return fail(ErrBusy);

  const timefmt::Time now = opts_.Clock->Now();
  sst::Run run;
  run.ID = opts_.NewID();
  run.AgentID = agent->ID;
  run.RoutineID = routine_id;
  // Whole seconds, so a second manual run within the same second asks for the same slot and is
  // answered with ErrBusy.
  run.Slot = chr::floor<chr::seconds>(now);
  run.Trigger = std::string(sst::kTriggerManual);
  run.Status = std::string(sst::kRunClaimed);
  if (before) {
    // Runs before anything is stored: if the hook refuses, there is no claim to undo and the
    // routine stays free.
    if (auto r = before(run.ID); !r) return fail(r.error());
  }
  auto claimed = store().Claim(ctx, run);
  if (!claimed) return fail(Error::join(Error(ErrBusy), claimed.error()));
  if (!*claimed) return fail(ErrBusy);
  // Read back before the start, so the run returned to the caller still says "claimed" although
  // the stored one may already be running.
  auto stored = store().Run(ctx, run.ID);
  if (!stored) return fail(stored.error());
  if (auto r = start(ctx, now, Job{std::move(*agent), std::move(*routine)}, *stored); !r) return fail(r.error());
  return stored;
}

Result<sst::Run> Service::RunNow(const Context& ctx, const std::string& agent_id, const BeforeClaim& before) {
  auto routines = store().Routines(ctx, agent_id);
  if (!routines) return fail(routines.error());
  // An unknown agent and an agent without routines look the same here.
  if (routines->empty()) return fail(sst::ErrNotFound);
  return RunRoutine(ctx, routines->front().ID, before);
}

// A running run is just asked to cancel; it keeps its status until Ended records the end. A
// claimed or deferred one is finished here as skipped. A run that is already over is left alone,
// and the answer is success.
Result<void> Service::StopRun(const Context& ctx, const std::string& id) {
  auto run = store().Run(ctx, id);
  if (!run) return fail(run.error());
  if (run->Status == sst::kRunRunning && run->RunID && !run->RunID->empty()) {
    if (opts_.Runs == nullptr) return fail("staff runs: no run registry");
    return opts_.Runs->Cancel(ctx, *run->RunID);
  }
  if (run->Status == sst::kRunClaimed || run->Status == sst::kRunDeferred) {
    return store().Finish(ctx, id, std::string(sst::kRunSkipped), "stopped");
  }
  return {};
}

Result<std::string> Service::Report(const Context& ctx, const std::string& run_id) {
  // Read first so that an unknown id is an error, while a known run without a report gives an
  // empty text.
  if (auto run = store().Run(ctx, run_id); !run) return fail(run.error());
  return store().Report(ctx, run_id);
}

}  // namespace morvalix::staff
