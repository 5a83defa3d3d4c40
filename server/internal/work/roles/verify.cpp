// Verifier jobs: every command the engine runs on a plan's code goes to the
// runner as one "verify.run" and comes back as one "verify.result". At most
// one job runs per repository; the others wait in arrival order with their
// lane showing "verifier". A job ends with the runner's result, the refusal
// of its command, or its own time-out, whichever comes first; later results
// find no pending job and change nothing.
#include <algorithm>

#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/roles/roles.h"
#include "server/internal/work/roles/verifier.h"

namespace morvalix::work {

namespace {

// Setup installs dependencies and gets at least this long.
constexpr std::uint64_t kSetupTimeoutS = 1200;

// The tree a check runs in: the plan tree while a merged lane is checked on
// it, else the lane's own tree when it has one, else the plan tree.
store::PlanWork verifyTree(const Execution& x) {
  store::PlanWork tree = x.p.work ? *x.p.work : store::PlanWork{};
  const Checkpoint& c = *x.c;
  if (c.integration == "verifying" || c.worktree.empty()) return tree;
  tree.worktree = c.worktree;
  tree.git_dir = c.git_dir;
  tree.branch = c.branch;
  return tree;
}

// The task of the current checkpoint when both the plan and the task records
// have it.
store::AgentTask* laneTask(Execution& x) {
  if (x.c->task_id.empty() || x.planTask(x.c->task_id) == nullptr) return nullptr;
  return x.task(x.c->task_id);
}

void setTaskWaiting(Execution& x, std::string_view waiting) {
  if (store::AgentTask* t = laneTask(x)) t->evidence = setEvidence(t->evidence, "waiting", waiting);
}

}  // namespace

// The other stages' way to a check run.
Result<void> Roles::Verify(const Context& ctx, Tx& x, const std::string& command) {
  return verifier_->sendVerify(ctx, x, command);
}

Result<void> Verifier::sendVerify(const Context& ctx, Tx& x, const std::string& profile) {
  const store::PlanWork tree = verifyTree(x);
  // Also proves the tree is still the one the engine made.
  if (auto head = gitops::WorkGit(ctx, tree, {"rev-parse", "HEAD"}); !head) {
    return s_.lead().Block(ctx, x, "environment", head.error().message());
  }
  Checkpoint& c = *x.c;
  c.verify_id = s_.opts_.NewID();
  c.profile = std::string(text::trim_space(profile));
  c.verify_started_at = s_.nowText();
  VerifyJob job{x.p.id, c.verify_id, x.p.work ? x.p.work->repo_key : std::string()};
  s_.track(x.held, job.ID, job.PlanID);
  if (verifying_.contains(job.RepoKey)) {
    s_.schedule().SetWaiting(x, c, "verifier");
    setTaskWaiting(x, "verifier");
    verifyQueue_[job.RepoKey].push_back(job);
    return verifyWaiting(ctx, x);
  }
  return dispatchVerify(ctx, x, job);
}

Result<void> Verifier::verifyWaiting(const Context& ctx, Tx& x) {
  if (store::AgentTask* t = laneTask(x)) {
    const std::string status = t->status;
    return s_.transition(ctx, x, status);
  }
  return s_.save(ctx, x);
}

Result<void> Verifier::dispatchVerify(const Context& ctx, Tx& x, const VerifyJob& job) {
  Checkpoint& c = *x.c;
  s_.schedule().SetWaiting(x, c, "");
  setTaskWaiting(x, "");
  auto req = verifyRequest(ctx, x, job.ID);
  if (!req) {
    s_.forget(x.held, job.ID);
    c.verify_id.clear();
    auto blocked = s_.lead().Block(ctx, x, "environment", req.error().message());
    nextVerify(ctx, x.held, job.RepoKey);
    return blocked;
  }
  verifying_[job.RepoKey] = job.ID;
  if (auto r = s_.save(ctx, x); !r) {
    releaseVerify(ctx, x.held, job.ID);
    return r;
  }
  json::Writer w;
  contract::write(w, *req);
  Result<void> sent =
      s_.opts_.Runner ? s_.opts_.Runner->Dispatch(ctx, w.take()) : Result<void>(fail("no runner connected"));
  if (!sent) {
    s_.forget(x.held, job.ID);
    c.verify_id.clear();
    auto blocked = s_.lead().Block(ctx, x, "environment", sent.error().message());
    releaseVerify(ctx, x.held, job.ID);
    return blocked;
  }
  // The runner's own limit plus a grace: a command that never answers (a
  // lost frame, a runner that hangs) still ends its job.
  const std::string id = job.ID;
  // The gate keeps a late time-out from reaching a service already gone.
  auto gate = s_.callbacks_;
  verifyTimers_[id] = s_.opts_.Clock->AfterFunc(contract::server_verify_deadline(req->timeout_s), [this, gate, id] {
    if (!gate->enter()) return;
    ReceiveVerify(contract::timeout_result(id));
    gate->leave();
  });
  return {};
}

Result<contract::VerifyRun> Verifier::verifyRequest(const Context& ctx, Tx& x, const std::string& job_id) {
  auto minutes = s_.opts_.Store->ProjectCheckTimeout(ctx, x.p.project_id);
  if (!minutes) return fail(minutes.error());
  auto settings = s_.opts_.Store->AgentSettings(ctx);
  if (!settings) return fail(settings.error());
  std::uint64_t timeout_s = static_cast<std::uint64_t>(std::max<std::int64_t>(*minutes, 0)) * 60;
  if (x.c->step == "setup") timeout_s = std::max(timeout_s, kSetupTimeoutS);
  contract::VerifyRun v;
  v.project_id = x.p.project_id;
  if (settings->verifier_slots > 0) v.verifier_slots = static_cast<std::uint64_t>(settings->verifier_slots);
  if (s_.opts_.Browser) v.browser = s_.opts_.Browser->StartSession(job_id, x.p.project_id, x.p.thread_id, "Verifier");
  v.task_id = job_id;
  v.cwd = verifyTree(x).worktree;
  v.command = x.c->profile;
  v.timeout_s = timeout_s;
  return v;
}

void Verifier::releaseVerify(const Context& ctx, Held& held, const std::string& job_id) {
  if (s_.opts_.Browser) {
    runs::BrowserSessions* browser = s_.opts_.Browser;
    s_.background([browser, job_id] { browser->EndSession(job_id, false); });
  }
  if (auto t = verifyTimers_.find(job_id); t != verifyTimers_.end()) {
    t->second->Stop();
    verifyTimers_.erase(t);
  }
  auto it = std::ranges::find_if(verifying_, [&](const auto& kv) { return kv.second == job_id; });
  if (it == verifying_.end()) return;
  const std::string key = it->first;
  verifying_.erase(it);
  nextVerify(ctx, held, key);
}

void Verifier::nextVerify(const Context& ctx, Held& held, const std::string& repo_key) {
  auto q = verifyQueue_.find(repo_key);
  while (q != verifyQueue_.end() && !q->second.empty()) {
    VerifyJob job = q->second.front();
    q->second.pop_front();
    auto loaded = s_.load(ctx, job.PlanID);
    if (loaded) {
      Tx x(held, **loaded);
      if ((x.p.status == "working" || x.p.status == "blocked") && x.selectCall(job.ID)) {
        if (auto r = dispatchVerify(ctx, x, job); !r) {
          log::error("dispatch queued verification", {{"plan", job.PlanID}, {"err", r.error()}});
        }
        break;
      }
    }
    s_.forget(held, job.ID);
    q = verifyQueue_.find(repo_key);
  }
  if (q != verifyQueue_.end() && q->second.empty()) verifyQueue_.erase(q);
}

void Verifier::ReceiveVerify(const contract::ServerVerifyResult& result) {
  // Under mu_ so that no job starts after Close has begun waiting for them.
  Locked held = s_.hold();
  if (s_.closed_) return;
  s_.background([this, result] {
    if (auto r = receiveVerify(result); !r) {
      log::error("apply verification", {{"task_id", result.task_id}, {"err", r.error()}});
    }
  });
}

Result<void> Verifier::ApplyVerify(const contract::ServerVerifyResult& result) { return receiveVerify(result); }

Result<void> Verifier::receiveVerify(contract::ServerVerifyResult result) {
  // Ending the browser session may wait on the browser: before the lock.
  if (s_.opts_.Browser) result.screenshots = s_.opts_.Browser->EndSession(result.task_id, result.outcome != "passed");
  Locked held = s_.hold();
  if (s_.closed_) return {};
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  struct Wake {
    Service* s;
    ~Wake() { s->schedule().Wake(); }
  } wake_after{&s_};
  const auto pending = s_.pendingPlan(held, result.task_id);
  if (!pending) return {};
  const std::string id = result.task_id;
  const std::string plan_id = *pending;
  releaseVerify(ctx, held, id);
  auto loaded = s_.load(ctx, plan_id);
  if (!loaded) return fail(loaded.error());
  Tx x(held, **loaded);
  if ((x.p.status != "working" && x.p.status != "blocked") || !x.selectCall(id) || x.c->verify_id != id) {
    s_.forget(held, id);
    return {};
  }
  Checkpoint& c = *x.c;
  c.verify_id.clear();
  s_.schedule().SetWaiting(x, c, "");
  setTaskWaiting(x, "");
  if (auto r = roles_.verified(ctx, x, contract::accept_verify_result(std::move(result))); !r) {
    if (auto b = s_.lead().Block(ctx, x, "environment", r.error().message()); !b) return b;
  }
  s_.forget(held, id);
  return {};
}

void Verifier::Close(Held&) {
  for (auto& [id, timer] : verifyTimers_) timer->Stop();
  verifyTimers_.clear();
}

// A lost runner answers none of its jobs: the queues start empty when a
// runner is back (the lanes that held them were interrupted by then).
void Verifier::verifyRunnerLost(Held&) {
  verifying_.clear();
  verifyQueue_.clear();
  for (auto& [id, timer] : verifyTimers_) timer->Stop();
  verifyTimers_.clear();
}

std::string Roles::verifyingJob(const std::string& repo_key) {
  Locked held = s_.hold();
  return verifier_->verifyingJob(held, repo_key);
}

std::string Verifier::verifyingJob(Held&, const std::string& repo_key) const {
  auto it = verifying_.find(repo_key);
  return it == verifying_.end() ? std::string() : it->second;
}

// A cancelled lane's job: a running one is stopped in the runner (whose run
// table keeps it under "verify:" and the job id), a queued one only loses its
// pending entry, so the queue skips it when its turn comes.
void Roles::verifyRunnerLost(Held& held) { verifier_->verifyRunnerLost(held); }

// A checkpoint's calls stopped: its role run in the registry, its check run
// in the runner.
Result<void> Roles::cancelCalls(const Context& ctx, Tx& x) {
  std::optional<Error> failure;
  if (!x.c->run_id.empty()) {
    s_.forget(x.held, x.c->run_id);
    if (auto r = s_.opts_.Runs->Cancel(ctx, x.c->run_id); !r && !r.error().is(runs::ErrRunNotActive))
      failure = r.error();
  }
  if (!x.c->verify_id.empty()) {
    if (auto r = verifier_->cancelVerify(ctx, x); !r) failure = failure ? Error::join(*failure, r.error()) : r.error();
  }
  if (failure) return fail(*failure);
  return {};
}

Result<void> Verifier::cancelVerify(const Context& ctx, Tx& x) {
  const std::string id = x.c->verify_id;
  if (id.empty()) return {};
  if (s_.opts_.Browser) {
    runs::BrowserSessions* browser = s_.opts_.Browser;
    s_.background([browser, id] { browser->EndSession(id, false); });
  }
  const bool running = std::ranges::any_of(verifying_, [&](const auto& kv) { return kv.second == id; });
  if (!running) {
    s_.forget(x.held, id);
    return {};
  }
  if (!s_.opts_.Runner) return fail("no runner connected");
  json::Writer w;
  w.begin_object().member("kind", "run.cancel").member("run_id", "verify:" + id).end_object();
  return s_.opts_.Runner->Dispatch(ctx, w.take());
}

}  // namespace morvalix::work
