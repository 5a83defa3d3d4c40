// The service object, its executor, the four helpers every operation uses
// (load, set, save, publish), the plan list and the recovery after a restart
// or a lost runner.
#include "server/internal/plans/service.h"

#include <algorithm>
#include <optional>

#include "common/contract/payloads.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/threads/threads.h"
#include "server/internal/plans/internal.h"
#include "server/internal/plans/leadtext/leadtext.h"
#include "server/internal/projects/projects.h"
#include "server/internal/runs/errors.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/projectstore/store.h"

namespace morvalix::plans {

namespace {

// Lead ends and hooks run here; two threads so that a slow hook never holds
// up a lead end behind it for long.
constexpr std::size_t kExecutorThreads = 2;

bool is_one_of(std::string_view status, std::initializer_list<std::string_view> allowed) {
  return std::ranges::find(allowed, status) != allowed.end();
}

}  // namespace

// ---- executor ----

Executor::Executor(std::size_t threads) : max_(threads == 0 ? 1 : threads) {}

Executor::~Executor() { Close(); }

// The closed_ check and the push share one lock, so a job is either refused or already queued when
// Close() sets the flag, and a queued one is still run.
bool Executor::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    // Most servers never plan: the threads come with the first jobs.
    if (threads_.size() < max_ && threads_.size() < busy_ + jobs_.size()) {
      // A thread is added only when running and queued jobs outnumber the threads. With one thread
      // busy and one job queued, 1 < 1 + 1 starts a second; with one thread idle, 1 < 0 + 1 fails
      // and the idle one takes the job. The new thread waits in loop() until this block releases
      // mu_.
      threads_.emplace_back([this] { loop(); });
    }
  }
  cv_.notify_one();
  return true;
}

void Executor::Drain() {
  std::unique_lock lock(mu_);
  // busy_ is needed beside the queue because a job leaves jobs_ before it runs. A job must not
  // call this itself: its own busy_ count would keep the wait from ending.
  idle_.wait(lock, [&] { return jobs_.empty() && busy_ == 0; });
}

void Executor::Close() {
  {
    std::lock_guard lock(mu_);
    // Makes a repeated close harmless, which the destructors rely on after an explicit Close(). A
    // first close without threads still goes on to set closed_.
    if (closed_ && threads_.empty()) return;
    closed_ = true;
  }
  cv_.notify_all();
  // Joined without mu_, because each worker needs that lock to finish its jobs and leave loop().
  // The vector no longer grows here, since Post() refuses once closed_ is set.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void Executor::loop() {
  threads::name_this_thread("plans");
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    // Jobs posted before the close still run: Close() is a drain.
    if (jobs_.empty()) return;
    // The job is taken out and counted under the lock but run without it, so that it may post
    // further jobs and the other thread can work meanwhile. Nothing here catches an exception, so
    // a job that throws ends the process.
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    lock.lock();
    --busy_;
    if (jobs_.empty() && busy_ == 0) idle_.notify_all();
  }
}

// ---- service ----

Service::Service(Options o) : opts_(std::move(o)), exec_(kExecutorThreads) {
  if (!opts_.Now) opts_.Now = [] { return timefmt::now(); };
}

Service::~Service() { Close(); }

void Service::Close() { exec_.Close(); }

void Service::Drain() { exec_.Drain(); }

// The job holds copies of the function and the id, since it runs after the caller's references may
// be gone. Operations reach this through save() with mu_ held, so a hook run inline that called
// back into the service would block on that mutex.
void Service::hook(const std::function<void(const std::string&)>& fn, const std::string& plan_id) {
  if (!fn) return;
  if (!exec_.Post([fn, plan_id] { fn(plan_id); })) log::warn("plan hook after close", {{"plan", plan_id}});
}

Result<void> Service::load(const Context& ctx, const std::string& plan_id,
                           std::initializer_list<std::string_view> allowed, store::Plan& out) {
  auto p = opts_.Store->PlanForWork(ctx, plan_id);
  if (!p) return fail(p.error());
  // out is overwritten before the thread kind and the status are checked, so after a refusal it
  // may already hold the loaded plan. A wrong thread kind is reported ahead of a wrong status.
  out = std::move(*p);
  auto t = opts_.Store->Target(ctx, out.thread_id);
  if (!t) return fail(t.error());
  if (t->thread_kind != store::kThreadAgent) return fail(store::ErrThreadKind);
  if (!is_one_of(out.status, allowed)) return fail(ErrPlanState);
  return {};
}

// Each status change drops the previous error, so an old failure code does not outlive a later
// success. The stored lead request goes only when the plan fails or is cancelled. p keeps these
// changes even when the save fails.
Result<void> Service::set(const Context& ctx, store::Plan& p, std::string_view status, std::string_view code) {
  p.status = std::string(status);
  p.error.reset();
  if (status == store::kPlanFailed || status == store::kPlanCancelled) p.lead_request.clear();
  if (!code.empty()) p.error = std::string(code);
  return save(ctx, p, std::nullopt, {});
}

// The order matters: the record is stored first, then the event is published, then hooks are
// posted. A failed save therefore announces nothing, while a failed publish is only logged and the
// save still counts.
Result<void> Service::save(const Context& ctx, store::Plan& p, const std::optional<store::PlanRevision>& revision,
                           const std::vector<contract::PlanReason>& reasons) {
  if (auto saved = opts_.Store->SavePlan(ctx, p, revision); !saved) {
    log::error("save plan", {{"plan", p.id}, {"status", p.status}, {"err", saved.error()}});
    return fail(saved.error());
  }
  contract::PlanUpdated u;
  u.plan_id = p.id;
  u.status = p.status;
  u.revision = p.revision;
  u.reasons = reasons;
  u.error = p.error.value_or("");
  publish(p, u);
  // The hooks follow the status being saved, not a change of status: saving a plan that is already
  // "ready" posts Ready again.
  if (p.status == "ready" || p.status == "brief_ready") hook(opts_.Ready, p.id);
  if (p.status == store::kPlanFailed || p.status == store::kPlanCancelled) hook(opts_.Terminal, p.id);
  return {};
}

void Service::publish(const store::Plan& p, const contract::PlanUpdated& payload) {
  json::Writer w;
  contract::write(w, payload);
  contract::Envelope e;
  e.schema_version = 1;
  // The fresh id keeps several events of one plan apart: plan "p1" with new id "x7" gives
  // "plan:p1:x7".
  e.event_id = "plan:" + p.id + ":" + opts_.NewID();
  e.run_id = p.lead_run_id.value_or("");
  e.thread_id = p.thread_id;
  e.project_id = p.project_id;
  e.occurred_at = contract::server_time(opts_.Now());
  e.type = "plan.updated";
  e.payload = w.take();
  if (auto r = opts_.Publisher->Append(e); !r) log::error("publish plan.updated", {{"plan", p.id}, {"err", r.error()}});
}

Result<std::vector<store::Plan>> Service::List(const Context& ctx, const std::string& thread_id) {
  auto t = opts_.Store->Target(ctx, thread_id);
  if (!t) return fail(t.error());
  // A thread of another kind is an error here rather than an empty list.
  if (t->thread_kind != store::kThreadAgent) return fail(store::ErrThreadKind);
  return opts_.Store->ThreadPlans(ctx, thread_id);
}

// ---- helpers ----

Result<store::TeamSnapshot> decodeSnapshot(std::string_view json_text) {
  // Parsing runs with exceptions off, so malformed text comes back as a discarded value and is
  // turned into an error. Below, a text member that is missing or of another type reads as empty,
  // and the template id and version stay unset.
  auto v = json::Ordered::parse(json_text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return fail("team snapshot: not a JSON object");
  store::TeamSnapshot s;
  auto text = [&](const char* key) -> std::string {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  s.source = text("source");
  s.source_name = text("source_name");
  s.project_id = text("project_id");
  if (auto it = v.find("source_template_id"); it != v.end() && it->is_string()) s.source_template_id = it->get<std::string>();
  if (auto it = v.find("source_version"); it != v.end() && it->is_number_integer()) s.source_version = it->get<std::int64_t>();
  s.hash = text("hash");
  // Static because member() returns a reference, which must stay valid after the lambda returns. A
  // missing key reaches DecodeTeam as JSON null.
  static const json::Ordered kNull;
  auto member = [&](const char* key) -> const json::Ordered& {
    auto it = v.find(key);
    return it != v.end() ? *it : kNull;
  };
  auto team = store::DecodeTeam(member("workers"), member("settings"));
  if (!team) return fail(team.error().wrap("team snapshot"));
  s.team = std::move(*team);
  return s;
}

std::optional<store::Worker> lead(const store::TeamSnapshot& s) {
  for (const auto& w : s.team.workers) {
    if (w.role == "lead") return w;
  }
  return std::nullopt;
}

// Any error that matches none of the three known ones ends as "store_unavailable", whatever its
// cause.
std::string errorCode(const Error& err) {
  if (err.is(runs::ErrThreadBusy)) return "run_busy";
  if (err.is(runs::ErrRunnerUnavailable)) return "runner_unavailable";
  if (err.is(runs::ErrProjectMissing)) return "project_missing";
  return "store_unavailable";
}

// ---- decisions, revisions, cancel, lead change ----

namespace {

// A checkpoint with a queued start-up retry: the work engine will start the
// lead again, so a restart must not fail the plan.
bool hasStartupRetry(const store::Plan& p) {
  // An absent, empty or unreadable checkpoint counts as no retry, and so does an empty object:
  // {"startup_retries":{}} gives false, {"startup_retries":{"a":1}} gives true.
  if (!p.work || p.work->checkpoint.empty()) return false;
  auto v = json::Value::parse(p.work->checkpoint, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  auto it = v.find("startup_retries");
  return it != v.end() && it->is_object() && !it->empty();
}

}  // namespace

// Takes the answers to all open decisions in one call or refuses them: an unknown id, a blank
// answer or a decision left out gives ErrInvalid before the brief is touched or a lead run is
// started.
Result<store::Plan> Service::Decisions(const Context& ctx, const std::string& plan_id,
                                       const std::vector<Answer>& answers) {
  std::lock_guard lock(mu_);
  store::Plan p;
  if (auto l = load(ctx, plan_id, {"needs_decision"}, p); !l) return fail(l.error());
  auto doc_json = json::Ordered::parse(p.plan, nullptr, false);
  if (doc_json.is_discarded()) return fail("decisions: stored plan is not JSON");
  auto doc = contract::read_plan(doc_json);
  if (!doc) return fail(doc.error().wrap("decisions"));

  std::map<std::string, std::string> given;
  std::vector<std::string> messages;
  for (const auto& a : answers) {
    const bool open = std::ranges::any_of(doc->decisions_needed, [&](const auto& d) { return d.id == a.ID; });
    const std::string trimmed(text::trim_space(a.Answer));
    if (!open || trimmed.empty()) return fail(ErrInvalid);
    given[a.ID] = trimmed;
    messages.push_back(trimmed);
  }
  // Counts distinct ids, not answers: with three open decisions, answers for d1, d1 and d2 leave
  // two entries, and 2 != 3 refuses them.
  if (given.empty() || given.size() != doc->decisions_needed.size()) return fail(ErrInvalid);

  // The answers join the brief, so every later lead run reads them as taken
  // decisions.
  auto brief_json = json::Ordered::parse(p.brief, nullptr, false);
  auto brief = brief_json.is_discarded() ? Result<contract::Brief>(fail("decisions: stored brief is not JSON"))
                                         : contract::read_brief(brief_json);
  if (!brief) return fail(brief.error());
  for (const auto& d : doc->decisions_needed) {
    contract::BriefItem item;
    // Decision "d1" with the question "Keep the API?" answered "yes" becomes "d1 (Keep the API?):
    // yes", and its source points back to this plan's decision.
    item.text = d.id + " (" + d.question + "): " + given[d.id];
    item.sources = {"plan:" + p.id + "/decisions/" + d.id};
    brief->decisions.push_back(std::move(item));
  }
  json::Writer w;
  contract::write(w, *brief);
  const std::string kept_brief = p.brief;
  p.brief = w.take();

  RevisionOptions o;
  o.UserMessages = std::move(messages);
  auto out = follow(ctx, leadtext::AnswersV2(doc->decisions_needed, given), p, o);
  if (!out) p.brief = kept_brief;
  return out;
}

Result<store::Plan> Service::Revise(const Context& ctx, const std::string& plan_id, const std::string& note) {
  RevisionOptions o;
  o.UserMessages = {note};
  return ReviseAutomatic(ctx, plan_id, note, o);
}

Result<store::Plan> Service::ReviseForWork(const Context& ctx, const std::string& plan_id, const std::string& note,
                                           RevisionOptions o) {
  o.forWork = true;
  return ReviseAutomatic(ctx, plan_id, note, o);
}

Result<store::Plan> Service::ReviseAutomatic(const Context& ctx, const std::string& plan_id, const std::string& note,
                                             const RevisionOptions& o) {
  // Revise() and ReviseForWork() leave the locking to this method; mu_ is not recursive, so a
  // caller must not hold it already.
  std::lock_guard lock(mu_);
  store::Plan p;
  if (auto l = load(ctx, plan_id, {"brief_ready", "ready", "invalid", "needs_decision", "blocked"}, p); !l) {
    return fail(l.error());
  }
  const std::string trimmed(text::trim_space(note));
  if (trimmed.empty() || code_points(trimmed) > kMaxRequest) return fail(ErrInvalid);
  if (p.status == "brief_ready") {
    auto t = opts_.Store->Target(ctx, p.thread_id);
    if (!t) return fail(t.error());
    // A plan that has only its brief moves to the project's current head before the lead starts;
    // if the head cannot be read, the stored base commit stays. In the other statuses the base is
    // left alone.
    if (auto head = projects::Head(std::stop_token{}, t->path)) p.base_commit = *head;
  }
  // A new note starts the count of automatic fixes afresh, so attempts spent on the previous
  // answer do not count against the next one.
  p.fix_attempts = 0;
  const std::string prompt = p.talking ? leadtext::Continue(trimmed) : leadtext::Revise(trimmed);
  if (auto s = startLeadLimited(ctx, p, prompt, o); !s) return fail(s.error());
  return revisionPlan(ctx, plan_id, o);
}

Result<store::Plan> Service::Cancel(const Context& ctx, const std::string& plan_id) {
  std::lock_guard lock(mu_);
  store::Plan p;
  // Plans that are queued, working or blocked are not in this list and are refused with
  // ErrPlanState.
  if (auto l = load(ctx, plan_id,
                    {"briefing", "brief_ready", "exploring", "validating", "ready", "invalid", "needs_decision"}, p);
      !l) {
    return fail(l.error());
  }
  briefing_.erase(p.id);
  if (p.status == "exploring" && p.lead_run_id && !p.lead_run_id->empty()) {
    // A run that is no longer active is the wanted outcome and passes silently. Any other failure
    // is logged, and the plan is cancelled all the same.
    if (auto c = opts_.Runs->Cancel(ctx, *p.lead_run_id); !c && !c.error().is(runs::ErrRunNotActive)) {
      log::warn("cancel lead run", {{"plan", p.id}, {"run", *p.lead_run_id}, {"err", c.error()}});
    }
  }
  if (auto s = set(ctx, p, store::kPlanCancelled, ""); !s) return fail(s.error());
  return opts_.Store->Plan(ctx, plan_id);
}

// Changes the lead inside the plan's own team snapshot and records it as a new revision with plan
// text, validation and status unchanged.
Result<store::Plan> Service::ChangeLead(const Context& ctx, const std::string& plan_id, const LeadChange& change) {
  std::lock_guard lock(mu_);
  store::Plan p;
  if (auto l = load(ctx, plan_id, {"ready", "queued", "working", "blocked"}, p); !l) return fail(l.error());
  auto snap = decodeSnapshot(p.team_snapshot);
  if (!snap) return fail(snap.error());
  auto it = std::ranges::find_if(snap->team.workers, [](const store::Worker& w) { return w.role == "lead"; });
  if (it == snap->team.workers.end()) return fail(store::ErrTeamNotFound);
  // Choosing the current lead again returns the plan as loaded, with no new revision, save or
  // event.
  if (it->provider == change.Provider && it->model == change.Model && it->effort == change.Effort) return p;
  const std::string note =
      "lead changed: " + it->provider + "/" + it->model + " \u2192 " + change.Provider + "/" + change.Model;
  it->provider = change.Provider;
  it->model = change.Model;
  it->effort = change.Effort;
  // it points into snap, so the edits above are already in the team. The hash has to be taken
  // after them and before the snapshot is serialised, or the stored hash would describe the old
  // lead.
  snap->hash = store::projectstore::TeamHash(snap->team);
  p.team_snapshot = store::to_json(*snap);
  p.revision += 1;
  store::PlanRevision rev;
  rev.revision = p.revision;
  rev.plan = p.plan;
  rev.validation = p.validation;
  rev.status = p.status;
  rev.created_at = opts_.Now();
  rev.note = note;
  // Goes past save() and publishes on its own, so a lead change on a "ready" plan does not post
  // the Ready hook a second time.
  if (auto s = opts_.Store->SavePlanLead(ctx, p, rev); !s) return fail(s.error());
  contract::PlanUpdated u;
  u.plan_id = p.id;
  u.status = p.status;
  u.revision = p.revision;
  publish(p, u);
  return opts_.Store->Plan(ctx, plan_id);
}

bool Service::LeadPending(const Context& ctx, const std::string& plan_id) {
  std::lock_guard lock(mu_);
  store::Plan p;
  // Any failed load, a store error included, answers false just like a plan in another status.
  if (!load(ctx, plan_id, {"exploring", "working", "blocked"}, p)) return false;
  return p.lead_run_id && !p.lead_run_id->empty();
}

// ---- recovery ----

Result<void> Service::Recover(const Context& ctx) {
  return failAll(ctx, {"briefing", "exploring", "validating"}, runs::kServerRestarted);
}

void Service::RunnerLost() {
  {
    // The lock is confined to this block because failAll() takes mu_ itself and would deadlock if
    // it were still held.
    std::lock_guard lock(mu_);
    briefing_.clear();
  }
  if (auto r = failAll(Context::Background(), {"briefing"}, runs::kRunnerDisconnected); !r) {
    log::error("fail briefing plans", {{"err", r.error()}});
  }
}

Result<void> Service::failAll(const Context& ctx, const std::vector<std::string>& statuses, std::string_view code) {
  std::lock_guard lock(mu_);
  auto plans = opts_.Store->PlansIn(ctx, statuses);
  if (!plans) return fail(plans.error());
  // A plan that cannot be read or saved is named and passed over: one broken
  // row must not leave every plan after it hanging until the watchdog.
  std::optional<Error> failed;
  auto keep = [&](const std::string& plan_id, const Error& err) {
    log::error("recover plan", {{"plan", plan_id}, {"err", err}});
    auto named = err.wrap("recover plan " + plan_id);
    // The first failure is kept as it is and later ones are joined to it, so with two broken plans
    // the returned error names both.
    failed = failed ? Error::join(*failed, named) : std::move(named);
  };
  for (const auto& bare : *plans) {
    // Only the id from the list is used; the plan is read again through PlanForWork before it is
    // changed and saved.
    auto p = opts_.Store->PlanForWork(ctx, bare.id);
    if (!p) {
      keep(bare.id, p.error());
      continue;
    }
    // These exceptions apply to a restart only: a plan with a queued start-up retry or a lead run
    // still active is left as it is. Without an ActiveRun function no run counts as active. A lost
    // runner fails every listed plan.
    if (code == runs::kServerRestarted) {
      if (hasStartupRetry(*p)) continue;
      if (p->lead_run_id && !p->lead_run_id->empty() && opts_.ActiveRun && opts_.ActiveRun(*p->lead_run_id)) continue;
    }
    // Going through set() also clears the lead request, publishes the update and posts the
    // Terminal hook for each failed plan.
    if (auto s = set(ctx, *p, store::kPlanFailed, code); !s) keep(bare.id, s.error());
  }
  // An error here does not mean nothing happened: the other plans have already been failed and
  // saved.
  if (failed) return fail(std::move(*failed));
  return {};
}

}  // namespace morvalix::plans
