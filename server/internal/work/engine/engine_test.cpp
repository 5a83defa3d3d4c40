// The members of the engine fixtures, compiled once for all the engine's
// test files instead of once in each of them.
#include "server/internal/work/engine/engine_test.h"

#include "server/internal/work/engine/lane_trees_fixture.h"
#include "server/internal/work/engine/pipeline2_fixture.h"

namespace morvalix::work::testing {

// Fakes stand in for the engine's clock, run starter, event bus and role memory, and the fixtures
// put a Service on top of them with real stores over a test database. A test seeds a plan row with
// its work and checkpoint, builds the Service, drives it by ending runs or moving the clock, then
// reads back the stored plan, the recorded starts and the published events. The fakes lock their
// state and the helpers wait with eventually, since a run's end is handled through a queue. Rows
// must be in place before a call that loads them, and svc_ must be set before a run is ended or a
// lane is worked on.
FakeClock::~FakeClock() = default;

// The entry is shared by timers_ and the returned handle, so Stop and Advance see the same live
// flag. Nothing fires here, even for a delay of zero: the function waits for an Advance that finds
// now_ at or past the due time.
std::unique_ptr<Timer> FakeClock::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  auto entry = std::make_shared<Entry>(Entry{now_ + d, std::move(fn), true});
  timers_.push_back(entry);
  return std::make_unique<Handle>(this, entry);
}

timefmt::Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

// The clock jumps the whole way first, so each function sees the final time. Due functions run in
// the order they were registered, not by due time: with timers at 5s and then 2s, Advance(10s)
// runs the 5s one first.
void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    for (auto& t : timers_) {
      if (t->live && t->at <= now_) {
        // Cleared before the function is moved out, so a timer fires once and a later Stop returns
        // false.
        t->live = false;
        due.push_back(std::move(t->fn));
      }
    }
  }
  // Run without the lock, because a function may call Now, AfterFunc or Stop, which take the same
  // mutex. A timer added by one of them waits for the next Advance.
  for (auto& fn : due) fn();
}

// Moves the time but fires nothing. Timers that became due this way fire at the next Advance, even
// one of zero.
void FakeClock::Set(timefmt::Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

// True only when this call cancelled a timer that was still pending; false once it has fired or
// was already stopped. It locks the clock's mutex, so the clock must outlive the handle.
bool FakeClock::Handle::Stop() {
  std::lock_guard lock(c_->mu_);
  return std::exchange(e_->live, false);
}

FakeRuns::FakeRuns() = default;
FakeRuns::~FakeRuns() = default;

runs::Capacity FakeRuns::Active() {
  std::lock_guard lock(mu);
  return active;
}

Result<void> FakeRuns::Cancel(const Context&, const std::string& run_id) {
  std::lock_guard lock(mu);
  cancelled.push_back(run_id);
  return {};
}

Result<std::vector<contract::TranscriptMessage>> FakeRuns::ChatTranscript(const Context&, const std::string&) {
  return std::vector<contract::TranscriptMessage>{};
}

Result<void> FakeRuns::RecoverInactive(const Context&, const std::string& run_id) {
  std::lock_guard lock(mu);
  recovered.push_back(run_id);
  return {};
}

// Refusals come before the record, so starts holds accepted runs only. The id is the count after
// the push: the first accepted start is "run1", the second "run2".
Result<std::string> FakeRuns::StartRole(const Context&, const runs::RoleStart& s) {
  std::lock_guard lock(mu);
  if (!accept) return fail("no role runs in these tests");
  if (refuse) return fail(*refuse);
  starts.push_back(s);
  return "run" + std::to_string(starts.size());
}

// Replaces the whole capacity rather than adding to it. A lead, a developer and a custom role give
// Total 3 and Developers 2.
void FakeRuns::set(std::vector<runs::ActiveRole> roles) {
  std::lock_guard lock(mu);
  active = {};
  for (auto& r : roles) {
    ++active.Total;
    if (r.Role == "developer" || r.Role == "custom") ++active.Developers;
    active.Runs.push_back(std::move(r));
  }
}

FakeBus::FakeBus() = default;
FakeBus::~FakeBus() = default;

Result<contract::Envelope> FakeBus::Append(const contract::Envelope& e) {
  std::lock_guard lock(mu);
  // The failure is used up by one call, and the failed event is not recorded.
  if (fail_next) {
    fail_next = false;
    return fail("bus closed");
  }
  events.push_back(e);
  return e;
}

std::vector<contract::Envelope> FakeBus::of(const std::string& type) {
  std::lock_guard lock(mu);
  std::vector<contract::Envelope> out;
  for (const auto& e : events) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

ControlledMemory::ControlledMemory() = default;
ControlledMemory::~ControlledMemory() = default;

// The query is recorded before any hold, so seen() shows it while the caller is still blocked. An
// empty holdPlan holds nobody.
Result<runs::MemoryContext> ControlledMemory::RoleContext(const Context&, const plans::RoleQuery& q) {
  std::unique_lock lock(mu);
  queries.push_back(q);
  if (!holdPlan.empty() && q.PlanID == holdPlan) {
    // The count tells waitHeld that a caller has arrived, and the wait gives up mu so that release
    // and seen can get in. Since released stays true, later queries for the same plan pass
    // straight through.
    ++held;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  // Read after the hold, so a test can set refuse while a caller is blocked and have that call
  // fail.
  if (refuse) return fail(*refuse);
  runs::MemoryContext m;
  m.text = "## Project rules\n- rule for " + q.Role + "\n";
  m.manifest.records = {"mem-1"};
  return m;
}

// Counts holds that began before this call too. Returns false if none arrives within ten seconds,
// so a broken test fails instead of hanging.
bool ControlledMemory::waitHeld() {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(10), [&] { return held > 0; });
}

void ControlledMemory::release() {
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
}

std::vector<plans::RoleQuery> ControlledMemory::seen() {
  std::lock_guard lock(mu);
  return queries;
}

json::Ordered parse(std::string_view text) { return json::Ordered::parse(text); }

store::Worker worker(std::string id, std::string role, std::string provider) {
  store::Worker w;
  w.id = std::move(id);
  w.role = std::move(role);
  w.name = "Name " + w.id;
  w.color = "green";
  w.glyph = 3;
  w.provider = std::move(provider);
  w.model = "m1";
  return w;
}

std::string snapshot(std::vector<store::Worker> workers, std::optional<std::int64_t> token_budget, std::int64_t runs) {
  store::TeamSnapshot s;
  s.source = "project";
  s.project_id = "pa";
  s.team.workers = std::move(workers);
  s.team.settings.fix_rounds = 2;
  s.team.settings.handoff_limit = 40;
  s.team.settings.max_runs_per_plan = runs;
  s.team.settings.token_budget_per_plan = token_budget;
  s.hash = "h";
  return store::to_json(s);
}

Engine::Engine() = default;
Engine::~Engine() = default;

void Engine::SetUp() {
  db_.exec("INSERT INTO projects(id, name, path, position) VALUES('pa', 'Alpha', '/a', 0), "
           "('pb', 'Beta', '/b', 1)");
  thread("t1", "pa");
}

// Closes the Service while the fakes and stores it points to still exist. svc_ is null when a test
// never built one.
void Engine::TearDown() {
  if (svc_) svc_->Close();
}

void Engine::thread(const std::string& id, const std::string& project, const std::string& kind) {
  db_.exec("INSERT INTO threads(id, project_id, provider, kind, title) VALUES(?, ?, 'claude', ?, ?)",
           {id, project, kind, "Thread " + id});
}

// The options point at the fixture's own members, so a Service built from them must not outlive
// the fixture. The id counter belongs to the fixture too, so a second Service in the same test
// goes on counting instead of repeating ids.
Options Engine::options() {
  Options o;
  o.Plans = nullptr;
  o.Store = &stores_;
  o.Runs = &runs_;
  o.Publisher = &bus_;
  o.NewID = [this] { return "ID" + std::to_string(++ids_); };
  o.Clock = &clock_;
  // Inside the test's own folder: a lane a test starts must not land
  // anywhere outside it.
  o.WorktreesDir = (db_.dir() / "trees").string();
  return o;
}

// The new Service is built before the assignment destroys the old one, so both exist for a moment.
// References returned by an earlier call are dead afterwards.
Service& Engine::svc(Options o) {
  svc_ = std::make_unique<Service>(std::move(o));
  return *svc_;
}

Service& Engine::svc() { return svc(options()); }

void Engine::end(const std::string& run, const std::string& text, const std::string& outcome) {
  runs::RoleEnd e;
  e.RunID = run;
  e.PlanID = "p1";
  e.ThreadID = "t1";
  e.Outcome = outcome;
  e.Text = text;
  ended(e);
}

// Returns once the end has left the queue, so a test can check its effects on the next line.
void Engine::ended(const runs::RoleEnd& e) {
  svc_->RoleEnded(e);
  EXPECT_TRUE(eventually([&] { return !svc_->endingQueued(e.RunID); })) << "the end of " << e.RunID << " is handled";
}

// Lists the run as active just while Recover looks, then puts the earlier capacity back.
void Engine::running(Service& s, const std::string& run_id, const std::string& plan_id) {
  runs::Capacity before;
  {
    std::lock_guard lock(runs_.mu);
    before = runs_.active;
    runs::ActiveRole r;
    r.RunID = run_id;
    r.PlanID = plan_id;
    runs_.active.Runs.push_back(r);
  }
  // Called with runs_.mu released, because Active takes that mutex.
  auto r = s.Recover(kCtx);
  EXPECT_TRUE(r) << r.error().message();
  std::lock_guard lock(runs_.mu);
  runs_.active = std::move(before);
}

// Available is overridden to say no whatever the caller passed, and the call waits until the
// Service itself reports the runner as ready.
Service& Engine::ready(Options o) {
  o.Available = [] { return false; };
  Service& s = svc(std::move(o));
  s.RunnerReady();
  EXPECT_TRUE(eventually([&] { return s.runnerReady(); }));
  return s;
}

std::string Engine::team() {
  return snapshot({worker("w1", "lead"), worker("w2", "developer"), worker("w3", "reviewer", "codex"),
                   worker("w4", "qa")});
}

// Works in two steps: a raw insert makes the plan row, then SaveWork adds the work and the tasks
// to it. The one status goes to both the plan and its work, and an empty team falls back to
// team().
void Engine::seed(const Seed& s) {
  json::Ordered tasks = json::Ordered::array();
  for (const auto& t : s.tasks) {
    tasks.push_back({{"id", t.id},
                     {"title", "Task " + t.id},
                     {"goal", "g"},
                     {"depends_on", t.depends_on},
                     {"files", json::Ordered::array()},
                     {"write_scope", t.scope},
                     {"acceptance", json::Ordered::array()},
                     {"test_profile", ""},
                     {"sources", json::Ordered::array()},
                     {"risk", "low"},
                     {"assignee", t.worker}});
    // The key is left out when there are no resources, so such a task is stored as a document that
    // never mentions them.
    if (!t.resources.empty()) tasks.back()["resources"] = t.resources;
  }
  json::Ordered doc = {{"summary", s.summary}, {"kind", "feature"}, {"size", "s"}, {"tasks", tasks},
                       {"decisions_needed", json::Ordered::array()}, {"assumptions", json::Ordered::array()},
                       {"out_of_scope", json::Ordered::array()}};
  db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, plan, validation, pipeline, "
           "created_at) VALUES(?, ?, ?, ?, ?, ?, '{\"reasons\":[]}', ?, ?)",
           {s.id, s.thread, s.project, s.status, s.team.empty() ? team() : s.team, doc.dump(), s.pipeline,
            timefmt::utc_micro(at(s.created_at))});
  auto p = plans_.PlanForWork(kCtx, s.id);
  ASSERT_TRUE(p) << p.error().message();
  p->work = store::PlanWork{};
  p->work->status = s.status;
  p->work->worktree = s.worktree;
  p->work->repo_key = s.repo_key;
  p->work->checkpoint = s.checkpoint;
  p->tasks = std::vector<store::AgentTask>{};
  for (const auto& t : s.tasks) {
    p->tasks->push_back(store::AgentTask{.task_id = t.id, .status = t.status, .worker_id = t.worker,
                                         .evidence = t.evidence});
  }
  auto saved = plans_.SaveWork(kCtx, *p);
  ASSERT_TRUE(saved) << saved.error().message();
}

store::Plan Engine::stored(const std::string& id) {
  auto p = plans_.PlanForWork(kCtx, id);
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : store::Plan{};
}

// A plan without work decodes as "{}". The work's decision is not passed in, unlike in loaded and
// edit.
PlanCheckpoint Engine::storedCheckpoint(const std::string& id) {
  auto p = stored(id);
  auto pc = decodeCheckpoint(p.work ? p.work->checkpoint : "{}", std::nullopt);
  EXPECT_TRUE(pc) << pc.error().message();
  return pc ? std::move(*pc) : PlanCheckpoint{};
}

// Builds an Execution from the stored rows alone, with no Service. Returns null when the plan
// document or the checkpoint does not decode; a missing one is skipped and leaves its default.
ExecutionPtr Engine::loaded(const std::string& id) {
  auto x = std::make_unique<Execution>();
  x->p = stored(id);
  if (!x->p.plan.empty()) {
    auto doc = jsonread::parse(x->p.plan);
    EXPECT_TRUE(doc) << x->p.plan;
    if (!doc) return nullptr;
    auto decoded = contract::read_plan(*doc);
    EXPECT_TRUE(decoded) << decoded.error().message();
    if (!decoded) return nullptr;
    x->plan = std::move(*decoded);
  }
  if (x->p.work) {
    auto pc = decodeCheckpoint(x->p.work->checkpoint.empty() ? "{}" : x->p.work->checkpoint, x->p.work->decision);
    EXPECT_TRUE(pc) << pc.error().message();
    if (!pc) return nullptr;
    x->pc = std::move(*pc);
  }
  // Points into the same Execution, which lives on the heap, so the pointer stays good when the
  // owning pointer is moved.
  x->c = &x->pc.plan;
  return x;
}

// Loads, lets fn change the plan and the decoded checkpoint, and saves both. The checkpoint is
// encoded after fn, so changes belong in the PlanCheckpoint: text that fn writes to
// work->checkpoint is overwritten.
void Engine::edit(const std::function<void(store::Plan&, PlanCheckpoint&)>& fn, const std::string& id) {
  auto p = plans_.PlanForWork(kCtx, id);
  ASSERT_TRUE(p) << p.error().message();
  if (!p->work) p->work = store::PlanWork{};
  auto pc = decodeCheckpoint(p->work->checkpoint.empty() ? "{}" : p->work->checkpoint, p->work->decision);
  ASSERT_TRUE(pc) << pc.error().message();
  fn(*p, *pc);
  p->work->checkpoint = encode(*pc);
  ASSERT_TRUE(plans_.SaveWork(kCtx, *p));
}

LaneTrees::LaneTrees() = default;
LaneTrees::~LaneTrees() = default;

// The base set-up comes first because it inserts the "pa" row updated here. The plan tree precedes
// the lane tree, whose branch starts from agent/p1, and base_ is the lane's HEAD before a test
// commits anything.
void LaneTrees::SetUp() {
  Engine::SetUp();
  runs_.accept = true;
  gitops::testing::make_repo(repo());
  db_.exec("UPDATE projects SET path = ?, setup_command_off = 1, gate_command_off = 1 WHERE id = 'pa'",
           {repo().string()});
  plan_ = gitops::testing::add_tree(repo(), treeAt("plan"), "agent/p1");
  lane_ = gitops::testing::add_tree(repo(), treeAt("lane"), "agent/p1-T1", "agent/p1");
  base_ = gitops::testing::trimmed(gitops::testing::git(treeAt("lane"), {"rev-parse", "HEAD"}));
}

void LaneTrees::onPlanTree(store::PlanWork& work) const {
  work.worktree = plan_.worktree;
  work.git_dir = plan_.git_dir;
  work.branch = plan_.branch;
  work.repo_key = (repo() / ".git").string();
  work.setup_ok = true;
}

// Runs fn in a transaction on plan p1 while the ForTest object is held, which is taken before the
// load. An empty lane name leaves the current checkpoint as load set it.
Result<void> LaneTrees::onLane(const std::function<Result<void>(Tx&)>& fn, const std::string& lane) {
  Service::ForTest held(*svc_);
  auto x = svc_->load(kCtx, "p1");
  if (!x) return fail(x.error());
  if (!lane.empty()) (*x)->c = (*x)->lane(lane);
  return fn(held.tx(**x));
}

std::string teamOf2(bool with_qa, bool optional_roles, std::int64_t max_runs) {
  store::TeamSnapshot s;
  s.source = "project";
  s.project_id = "pa";
  s.team.workers = {worker("w1", "lead"), worker("w2", "developer")};
  if (with_qa) s.team.workers.push_back(worker("w4", "qa"));
  s.team.settings.fix_rounds = 2;
  s.team.settings.handoff_limit = 40;
  s.team.settings.max_runs_per_plan = max_runs;
  s.team.settings.experiment_optional_roles = optional_roles;
  s.hash = "h";
  return store::to_json(s);
}

Pipeline2::Pipeline2() = default;
Pipeline2::~Pipeline2() = default;

// Puts task T1 at the given step in a stored plan and starts a Service over it. Everything is
// saved before the Service is built, so it finds the finished state. Step "qa" also sets qa_phase
// to "task"; other steps leave it empty.
void Pipeline2::plant(const std::string& step, bool with_qa, const std::string& run_id, const std::string& plan_step,
                      bool dev, bool optional_roles) {
  json::Ordered lane = {{"task_id", "T1"},         {"step", step},          {"worktree", lane_.worktree},
                        {"git_dir", lane_.git_dir}, {"branch", lane_.branch}, {"base", base_},
                        {"run_id", run_id},         {"gate_command", ""},    {"setup_command", ""},
                        {"setup_ok", true},         {"port", 20040},
                        {"qa_phase", step == "qa" ? "task" : ""}};
  json::Ordered pc = {{"plan", {{"step", plan_step}, {"gate_command", ""}, {"setup_command", ""}}},
                      {"lanes", {{"T1", lane}}}};
  // The last chance to change the checkpoint before it is turned into text and stored.
  if (shape_) shape_(pc);
  seed(Seed{.pipeline = 2,
            .tasks = tasks_,
            .checkpoint = pc.dump(),
            .team = team_.empty() ? teamOf2(with_qa, optional_roles, maxRuns_) : team_});
  db_.exec("UPDATE agent_plans SET base_commit = ?", {base_});
  auto p = plans_.PlanForWork(kCtx, "p1");
  ASSERT_TRUE(p);
  onPlanTree(*p->work);
  // Must follow onPlanTree, which sets setup_ok to true.
  p->work->setup_ok = planSetupOK_;
  p->work->runs_used = runsUsed_;
  if (delivered_) p->work->commits = {store::WorkCommit{base_, "T1", "T1 delivered"}};
  ASSERT_TRUE(plans_.SaveWork(kCtx, *p));
  auto o = options();
  o.Dev = dev;
  o.WorktreesDir = (root_.path() / kTrees).string();
  // Runs after the defaults, so a test can override any of them, Dev and WorktreesDir included.
  if (tune_) tune_(o);
  // With a ready runner the lead's slot starts its runs.
  auto& s = leadReady_ ? ready(o) : svc(o);
  // The lane's checkpoint names this run, so Recover has to find it among the active ones.
  if (!run_id.empty()) running(s, run_id);
}

void Pipeline2::end(const std::string& run, const std::string& text) {
  runs::RoleEnd e;
  e.RunID = run;
  e.PlanID = "p1";
  e.ThreadID = "t1";
  e.Outcome = "run.completed";
  e.Text = text;
  ended(e);
}

void Pipeline2::write(const std::string& rel, const std::string& content) {
  fs::create_directories((treeAt("lane") / rel).parent_path());
  gt::write_text(treeAt("lane") / rel, content);
}

Checkpoint Pipeline2::lane() { return storedCheckpoint().lanes.at("T1"); }

// Leaves out starts whose task id contains ":closing:", so the result can be smaller than
// runs_.starts.
std::size_t Pipeline2::roleRuns() {
  return std::ranges::count_if(runs_.starts, [](const runs::RoleStart& s) {
    return s.TaskID.find(":closing:") == std::string::npos;
  });
}

// Relies on StartRole naming runs by count: after three starts this is "run3", and before any
// start it is "run0", which names no run.
std::string Pipeline2::lastRun() { return "run" + std::to_string(runs_.starts.size()); }

// The index counts from zero, so packet(0) is the text given to "run1". An index past the last
// start throws.
json::Ordered Pipeline2::packet(std::size_t i) { return parse(runs_.starts.at(i).Text); }

// One line for each handoff in the order published, such as "w2>w3: ready" for a summary of
// "ready".
std::vector<std::string> Pipeline2::handoffs() {
  std::vector<std::string> out;
  for (const auto& e : bus_.of("team.handoff")) {
    auto v = parse(e.payload);
    out.push_back(v["from_worker"].get<std::string>() + ">" + v["to_worker"].get<std::string>() + ": " +
                  v["summary"].get<std::string>());
  }
  return out;
}

// The decision on the work wins; the triage block in the checkpoint is used only when there is
// none. The plan must have work.
std::optional<store::WorkDecision> Pipeline2::decision() {
  auto d = stored().work->decision;
  return d ? d : storedCheckpoint().triage.block;
}

void Pipeline2::writePlan(const std::string& rel, const std::string& content) {
  fs::create_directories((treeAt("plan") / rel).parent_path());
  gt::write_text(treeAt("plan") / rel, content);
}

// Does nothing while the folder exists. Otherwise lane_ is refreshed as well, because plant copies
// its paths into the checkpoint.
void Pipeline2::restoreLane() {
  if (!fs::exists(treeAt("lane"))) {
    lane_ = gt::add_tree(root_.path() / "repo", treeAt("lane"), "agent/p1-T1", "agent/p1");
  }
}

// Lets one test plant again. The Service is closed first, so the records can be cleared without
// their locks, and rows that belong to a plan go before the plan itself. Run names start again at
// "run1".
void Pipeline2::reset() {
  if (svc_) svc_->Close();
  db_.exec("DELETE FROM plan_notes");
  db_.exec("DELETE FROM agent_tasks");
  db_.exec("DELETE FROM agent_plan_work");
  db_.exec("DELETE FROM agent_plans");
  runs_.starts.clear();
  bus_.events.clear();
}

}  // namespace morvalix::work::testing
