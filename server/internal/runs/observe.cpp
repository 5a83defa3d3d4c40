// Following a run from its runner events to its end, and the one end sequence
// every run goes through however it ended (runner terminal, server finish).
//
// The bus calls the apply callback of ObserveWith on its commit path with its
// commit lock held; nothing there may append to the bus, and the end sequence
// (store, texts, role end, capture, release) must not run there either, so a
// terminal runner event hands it to a background task once the bus returns.
#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>

#include "common/contract/envelope.h"
#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/runs/service.h"

namespace morvalix::runs {

namespace {

using namespace std::chrono_literals;

// How long the screenshots of an ended browser session may take to attach.
constexpr auto kScreenshotAttachTimeout = 10s;

// Event types that show the agent began working.
bool work_start(std::string_view type) {
  return type == "run.started" || type == "message.started" || type == "message.delta" ||
         type == "tool.started" || type == "tool.completed" || type == "permission.required" ||
         type == "usage.updated";
}

// The text member `key` of an object, when it is one.
const json::Ordered* text_member(const json::Ordered& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &*it;
}

// Decodes a failure payload over `f`: members that are absent or not text
// leave the field as it was; text that is not JSON changes nothing.
void decode_failure_over(std::string_view payload, Failure& f) {
  auto v = jsonread::parse(payload, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v || !v->is_object()) return;
  if (auto* c = text_member(*v, "code")) f.Code = c->get<std::string>();
  if (auto* d = text_member(*v, "detail")) f.Detail = d->get<std::string>();
}

bool captured(const Run& r) {
  if (r.role.empty()) return true;
  if (r.request && (!r.request->UserMessages.empty() || r.request->CaptureSummary)) return true;
  if (r.taskID.find(":closing:") != std::string::npos) return true;
  return r.taskID.starts_with("staff:") && r.taskID != "staff:builder";
}

std::string permission_cancelled(const std::string& request_id) {
  json::Writer w;
  w.begin_object().member("by", "cancel").member("decision", "deny").member("request_id", request_id).end_object();
  return w.take();
}

// An event the server itself writes into a run's history, numbered `seq`.
contract::Envelope server_envelope(const Run& r, std::uint64_t seq, std::string_view type,
                                   std::string_view payload_json, timefmt::Time now) {
  contract::Envelope e;
  e.schema_version = 1;
  e.event_id = contract::server_run_event_id(r.id, seq);
  e.seq = seq;
  e.stream_epoch = 0;
  e.run_id = r.id;
  e.thread_id = r.threadID;
  e.project_id = r.projectID;
  e.occurred_at = contract::server_time(now);
  e.server_cursor = 0;
  e.type = std::string(type);
  e.payload = payload_json.empty() ? "{}" : std::string(payload_json);
  return e;
}

}  // namespace

// ---- background work ----

Service::~Service() { Drain(); }

void Service::Drain() { tasks_.join(); }

void Service::spawn(std::function<void()> fn) {
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  try {
    tasks_.start([task](std::stop_token) {
      threads::name_this_thread("run-tasks");
      (*task)();
      *task = nullptr;  // its captures go before the registry may
    });
  } catch (const std::system_error& e) {
    // No thread to be had: the work is still owed, so do it on this task.
    log::error("start background task", {{"err", std::string(e.what())}});
    (*task)();
  }
}

ProviderObserver* Service::providerObserver() const { return dynamic_cast<ProviderObserver*>(opts_.Providers); }

// ---- observation ----

Result<void> Service::ObserveWith(const contract::Envelope& e,
                                  const std::function<void(const contract::Envelope&)>& before) {
  // Set on the commit path, read after the bus returned (the bus's own
  // hand-over orders the two).
  std::shared_ptr<Run> ended_run;
  std::string outcome;
  // A terminal event closes its run's row as it commits, and the bookkeeping
  // below runs only after that: the run's text save is counted first, so
  // whoever sees the run ended can wait for its texts.
  std::string unsaved_thread;
  if (e.is_terminal()) {
    std::lock_guard lock(mu_);
    if (auto it = active_.find(e.run_id); it != active_.end()) {
      unsaved_thread = it->second->threadID;
      ++unsaved_[unsaved_thread];
    }
  }
  auto apply = [&](const contract::Envelope& stored) -> Result<void> {
    if (before) before(stored);
    if (auto r = applyEvent(stored)) {
      ended_run = std::move(r);
      outcome = stored.type;
    }
    return {};
  };
  auto appended = opts_.Publisher->AppendRunner(e, apply);
  // Not this call's end (not stored, or ended by another path that counted
  // its own save): nothing of it to wait for.
  if (!ended_run && !unsaved_thread.empty()) savedTexts(unsaved_thread);
  if (ended_run && unsaved_thread.empty()) {
    // Active only by the time the event was applied: counted late, so the
    // end sequence's release below matches a count of its own.
    std::lock_guard lock(mu_);
    ++unsaved_[ended_run->threadID];
  }
  if (ended_run) {
    // The run already left the tables and counts in `ending`; its end
    // sequence writes to the store and calls back into other services, which
    // may publish, so it runs after the commit and off the caller's task.
    spawn([this, r = std::move(ended_run), outcome] {
      endRun(r, outcome);
      cleanupBrowser(r->id, outcome);
    });
  }
  if (!appended) return fail(appended.error());
  return {};
}

void Service::Observe(const contract::Envelope& e) {
  if (auto r = ObserveWith(e, nullptr); !r) log::error("store runner event", {{"run", e.run_id}, {"err", r.error()}});
}

void Service::observeStartup(Run& r, std::string_view type, std::string_view payload) {
  if (work_start(type)) r.started = true;
  if (type == "run.failed" || type == "run.interrupted") decode_failure_over(payload, r.failure);
}

void Service::leave(const std::shared_ptr<Run>& r) {
  if (auto it = active_.find(r->id); it != active_.end() && it->second == r) {
    r->done->fire();
    active_.erase(it);
  }
  if (auto it = tokens_.find(r->tokenDigest); it != tokens_.end() && it->second == r) tokens_.erase(it);
  if (auto it = busy_.find(r->threadID); it != busy_.end() && it->second == r->id) busy_.erase(it);
  // A restored run that ended before the runner's resume must not be
  // interrupted a second time by the resume.
  if (auto it = recovering_.find(r->id); it != recovering_.end() && it->second == r) recovering_.erase(it);
}

std::shared_ptr<Run> Service::applyEvent(const contract::Envelope& e) {
  const auto now = opts_.Now();
  std::shared_ptr<Run> run;
  bool terminal = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = active_.find(e.run_id); it != active_.end()) {
      run = it->second;
      observeStartup(*run, e.type, e.payload);
      run->lastEventAt = now;
      run->lastSeq = std::max(run->lastSeq, e.seq);
      if (e.is_terminal()) {
        // The catalogue only records; it never calls back into the registry.
        if (auto* obs = providerObserver()) obs->Observe(run->provider, e);
        ++ending_;
        leave(run);
        terminal = true;
      }
    }
  }
  localPermission(run, e);
  if (run && e.type == "run.started") rememberSession(run, e.payload);
  return terminal ? run : nullptr;
}

void Service::rememberSession(const std::shared_ptr<Run>& r, std::string_view payload) {
  auto v = jsonread::parse(payload, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v || !v->is_object()) return;
  std::string session;
  if (auto it = v->find("provider_session_id"); it != v->end()) {
    if (it->is_string()) {
      session = it->get<std::string>();
    } else if (!it->is_null()) {
      return;  // not a text: the payload does not decode
    }
  }
  if (session.empty() || r->fresh) return;
  const auto ctx = Context::Background();
  if (!r->workerID.empty()) {
    // A role's session belongs to its worker slot, never to the thread.
    if (!opts_.Roles) return;
    if (auto s = opts_.Roles->SaveAgentSession(ctx, {r->threadID, r->workerID, r->provider, r->taskID}, session); !s) {
      log::error("save agent session", {{"run", r->id}, {"err", s.error()}});
    }
    return;
  }
  if (opts_.Memory) {
    MemorySent sent{r->memory.manifest, r->id, r->memory.records};
    if (auto s = opts_.Memory->Sent(ctx, {r->threadID, r->provider, session}, sent); !s) {
      log::error("save memory session", {{"run", r->id}, {"err", s.error()}});
    }
  }
  if (auto s = opts_.Store->SaveSession(ctx, r->threadID, r->provider, session); !s) {
    log::error("save provider session", {{"run", r->id}, {"err", s.error()}});
  }
}

// ---- ends made by the server ----

void Service::finish(const std::shared_ptr<Run>& r, std::string_view type, std::string_view payload_json) {
  const std::string payload = payload_json.empty() ? "{}" : std::string(payload_json);
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(r->id);
    if (it == active_.end() || it->second != r) return;
    observeStartup(*r, type, payload);
    ++ending_;
    ++unsaved_[r->threadID];
    leave(r);
  }
  const std::string outcome(type);
  publish(r, type, payload);
  endRun(r, outcome);
  spawn([this, id = r->id, outcome] { cleanupBrowser(id, outcome); });
}

void Service::publish(const std::shared_ptr<Run>& r, std::string_view type, std::string_view payload_json) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    // The acceptance takes the run's current number; everything after it
    // follows the highest number seen so far.
    seq = type == "run.accepted" ? r->lastSeq : ++r->lastSeq;
  }
  contract::Envelope e = server_envelope(*r, seq, type, payload_json, opts_.Now());
  auto stored = opts_.Publisher->Append(e);
  if (!stored) {
    log::error("publish", {{"run", r->id}, {"type", e.type}, {"err", stored.error()}});
    return;
  }
  if (stored->is_terminal()) {
    if (auto* obs = providerObserver()) obs->Observe(r->provider, *stored);
  }
}

Result<void> Service::accept(const std::shared_ptr<Run>& r, std::string_view payload_json,
                             const std::function<Result<void>(const Context&)>& record) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = r->lastSeq;
  }
  contract::Envelope e = server_envelope(*r, seq, "run.accepted", payload_json, opts_.Now());
  auto stored = opts_.Publisher->AppendRecorded(e, record);
  if (!stored) return fail(stored.error());
  return {};
}

void Service::abandon(const std::shared_ptr<Run>& r) {
  unreserve(r);
  spawn([this, id = r->id] { cleanupBrowser(id, "run.failed"); });
}

void Service::RunnerLost() {
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : active_) runs.push_back(r);
  }
  const auto payload = EncodeFailure({std::string(kRunnerDisconnected), ""});
  for (const auto& r : runs) finish(r, "run.interrupted", payload);
}

void Service::CommandFailed(const std::string& run_id) {
  std::shared_ptr<Run> r;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(run_id);
    if (it == active_.end()) return;
    r = it->second;
  }
  finish(r, "run.failed", EncodeFailure({std::string(kRunnerUnavailable), ""}));
}

void Service::UnknownRun(const std::string& run_id, const std::string& request_id) {
  std::shared_ptr<Run> r;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(run_id);
    if (it == active_.end()) return;
    r = it->second;
    seq = r->lastSeq;
  }
  if (!request_id.empty()) {
    // The runner forgot the run, so its pending request can never be answered.
    contract::Envelope e;
    e.schema_version = 1;
    e.event_id = "unknown:" + run_id + ":" + request_id + ":resolved";
    e.seq = seq;
    e.run_id = r->id;
    e.thread_id = r->threadID;
    e.project_id = r->projectID;
    e.occurred_at = contract::server_time(opts_.Now());
    e.type = "permission.resolved";
    e.payload = permission_cancelled(request_id);
    if (auto stored = opts_.Publisher->Append(e); stored && opts_.PermissionEvent) opts_.PermissionEvent(e);
  }
  finish(r, "run.interrupted", EncodeFailure({std::string(kRunnerDisconnected), ""}));
}

Result<void> Service::RecoverInactive(const Context& ctx, const std::string& run_id) {
  if (IsActive(run_id)) return fail(ErrThreadBusy);
  auto open = opts_.Store->OpenRuns(ctx);
  if (!open) return fail(open.error());
  auto it = std::find_if(open->begin(), open->end(), [&](const store::OpenRun& o) { return o.id == run_id; });
  if (it == open->end()) return {};
  if (auto ended = opts_.Store->EndRun(ctx, run_id, "run.interrupted"); !ended) return fail(ended.error());
  // A record for this call only: it never enters the tables.
  auto r = std::make_shared<Run>();
  r->id = it->id;
  r->threadID = it->thread_id;
  r->projectID = it->project_id;
  r->provider = it->provider;
  r->lastSeq = static_cast<std::uint64_t>(std::max<std::int64_t>(it->last_seq, 0));
  r->done = std::make_shared<DoneSignal>();
  publish(r, "run.interrupted", EncodeFailure({std::string(kWorkStalled), ""}));
  spawn([this, id = r->id] { cleanupBrowser(id, "run.interrupted"); });
  return {};
}

bool Service::IsActive(const std::string& run_id) const {
  std::lock_guard lock(mu_);
  return active_.contains(run_id);
}

// ---- the end sequence ----

void Service::endRun(const std::shared_ptr<Run>& r, const std::string& outcome) {
  struct Release {
    Service* s;
    ~Release() { s->endUpdateActivity(); }
  } release{this};
  if (auto e = opts_.Store->EndRun(Context::Background(), r->id, outcome); !e) {
    log::error("end run", {{"run", r->id}, {"err", e.error()}});
  }
  ended(r, outcome);
  if (opts_.RunReleased) opts_.RunReleased();
}

void Service::ended(const std::shared_ptr<Run>& r, const std::string& outcome) {
  std::string text;
  if (opts_.Texts) {
    if (auto s = saveText(Context::Background(), r->id, text); !s) {
      log::error("save run text", {{"run", r->id}, {"err", s.error()}});
    }
  }
  savedTexts(r->threadID);
  if (!r->role.empty() && opts_.RoleEnded) {
    RoleEnd end;
    end.RunID = r->id;
    end.PlanID = r->planID;
    end.ThreadID = r->threadID;
    end.Outcome = outcome;
    end.Text = std::move(text);
    {
      std::lock_guard lock(mu_);
      end.Started = r->started;
      end.Failure = r->failure;
    }
    if (r->request) end.Request = *r->request;
    opts_.RoleEnded(end);
  }
  spawn([this, r] { checkMemorySave(r); });
  if (outcome == "run.completed" && captured(*r) && opts_.AfterRun) opts_.AfterRun(r->threadID);
}

void Service::savedTexts(const std::string& thread_id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = unsaved_.find(thread_id); it != unsaved_.end() && --it->second <= 0) unsaved_.erase(it);
  }
  textsSaved_.notify_all();
}

Result<void> Service::WaitTextsSaved(const Context& ctx, const std::string& thread_id) const {
  // The context has no wake-up of its own: its end is looked at between
  // short waits.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  std::unique_lock lock(mu_);
  while (unsaved_.contains(thread_id)) {
    if (auto e = ctx.err()) return fail(*e);
    textsSaved_.wait_for(lock, kSlice);
  }
  return {};
}

void Service::cleanupBrowser(const std::string& run_id, const std::string& outcome) {
  if (!opts_.Browser) return;
  // The session end bounds itself and gives nothing back when it gives up.
  const auto shots = opts_.Browser->EndSession(run_id, outcome != "run.completed");
  if (shots.empty()) return;
  const auto ctx = Context::Background().with_timeout(kScreenshotAttachTimeout);
  for (const auto& shot : shots) {
    if (auto m = opts_.Store->MarkSent(ctx, {shot.id}, run_id); !m) {
      log::error("attach browser screenshot", {{"run", run_id}, {"err", m.error()}});
    }
  }
}

}  // namespace morvalix::runs
