// The work engine's hot paths:
// - pick with 50 and with 500 ready candidates against 50 active lanes (the
//   500 case should stay within 15 times the 50 case);
// - one dispatch pass over 12 and over 24 scheduled plans of 8 tasks each,
//   on a real SQLite file (24 within 2.5 times 12);
// - a plan checkpoint decoded and encoded again at about 10 KB and 1 MB (1 MB
//   within 150 times 10 KB);
// - Capacity once a snapshot is published, with 1 and with 200 scheduled
//   plans (within 1.5 times: it is one atomic load and a copy);
// - a role start on a project of 10k memories: how long it holds the engine's
//   lock against the same start without memory (within 1.3 times: the query
//   runs with the lock released), beside the start's own p50 and p95;
// - runner events (usage.updated and run.started of 16 live runs) through
//   the engine's observation queue with 2 and with 24 scheduled plans on a
//   real SQLite file: events/s flooding the queue (24 at least 0.5 times 2),
//   the p99 from push to handled at 80 events/s (below 100 ms), and how long
//   one event holds the engine's lock;
// - the work save of a plan of 8 tasks carrying QA verdicts on a database of
//   10k memories and 20k usage signals, with the lesson scoring against the
//   same save without it (within 1.3 times: it runs on every engine save);
// - a lane of 2,000 changed files integrated into, and a second lane synced
//   with, the moved plan branch of a 20,000-file repository: the longest
//   hold of the engine's lock in each, in the setup-input check, and another
//   plan's runner events meanwhile (p99 from push to handled within 2 times
//   its p99 with no integration, and below 100 ms).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <functional>
#include <fstream>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/memory_project.h"
#include "bench/common/team_repo.h"
#include "bench/common/stats.h"
#include "server/cmd/server/memory_adapters.h"
#include "server/internal/memory/builder.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/lessonstore/lessonstore.h"
#include "server/internal/store/memorystore/searchterms/searchterms.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/roles/roles.h"
#include "server/internal/work/stores.h"

namespace {

namespace fs = std::filesystem;
namespace db = morvalix::store::db;
namespace work = morvalix::work;
namespace store = morvalix::store;
using morvalix::Context;
using morvalix::Result;

const Context& ctx() {
  static const Context c = Context::Background().with_timeout(std::chrono::minutes(30));
  return c;
}

template <class T>
void check(const Result<T>& r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
}

// ---- pick ----

work::Candidate candidate(int plan, int task, bool lane) {
  work::Candidate c;
  c.PlanID = "p" + std::to_string(plan);
  c.TaskID = "T" + std::to_string(task);
  c.WorkerID = "w" + std::to_string(task % 7);
  c.RepoKey = "repo" + std::to_string(plan % 5);
  c.Priority = plan % 3;
  c.Class = lane ? 0 : 1;
  c.Scope = {"src/mod" + std::to_string(plan) + "_" + std::to_string(task) + "/**"};
  c.Resources = task % 11 == 0 ? std::vector<std::string>{"db"} : std::vector<std::string>{};
  c.Reviewer = task % 9 == 0;
  c.Reviewing = lane && c.Reviewer;
  return c;
}

void BM_Pick(benchmark::State& state) {
  const int ready_count = static_cast<int>(state.range(0));
  std::vector<work::Candidate> ready, active;
  for (int i = 0; i < ready_count; ++i) ready.push_back(candidate(i % 40, i, i % 4 == 0));
  for (int i = 0; i < 50; ++i) active.push_back(candidate(100 + i % 10, 1000 + i, true));
  for (auto _ : state) {
    auto picked = work::pick(ready, active, 10, 16);
    benchmark::DoNotOptimize(picked);
  }
}
BENCHMARK(BM_Pick)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

// ---- checkpoint ----

// A checkpoint grows with what its lanes carry (verification output tails,
// feedback texts), about 3 KB a lane here, so 1 MB is some 350 lanes: a
// large plan, not thousands of members in one object.
work::PlanCheckpoint checkpointOf(std::size_t bytes) {
  work::PlanCheckpoint pc;
  pc.plan.step = "tasks";
  int n = 0;
  while (work::encode(pc).size() < bytes) {
    work::Checkpoint lane;
    lane.task_id = "T" + std::to_string(++n);
    lane.step = "reviewer";
    lane.worktree = "/worktrees/project/plan-" + lane.task_id;
    lane.branch = "agent/plan--" + lane.task_id;
    lane.queued_at = "2026-03-01T10:00:00.123456Z";
    lane.feedback = std::string(400, 'f') + " <fix the tests & rerun>";
    lane.tests_changed = {"a_test.go", "b_test.go"};
    work::VerifyResult v;
    v.kind = "verify.result";
    v.task_id = "V" + std::to_string(n);
    v.outcome = "failed";
    v.exit_code = 1;
    v.duration_ms = 1234;
    for (int line = 0; v.output_tail.size() < 2000; ++line) {
      v.output_tail += "FAIL src/module_" + std::to_string(line) + "_test.go: expected <1> & got <2>\n";
    }
    lane.verification = v;
    lane.usage = 123456;
    lane.seq = 42;
    pc.lanes.emplace(lane.task_id, std::move(lane));
    pc.waits[pc.lanes.rbegin()->first] = work::CapacityWaitState{"capacity", "2026-03-01T10:00:00Z"};
  }
  return pc;
}

void BM_CheckpointRoundTrip(benchmark::State& state) {
  const auto pc = checkpointOf(static_cast<std::size_t>(state.range(0)));
  const std::string text = work::encode(pc);
  for (auto _ : state) {
    auto decoded = work::decodeCheckpoint(text, std::nullopt);
    if (!decoded) throw std::runtime_error(decoded.error().message());
    auto again = work::encode(*decoded);
    benchmark::DoNotOptimize(again);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CheckpointRoundTrip)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// ---- an engine over a real database ----

class NoRuns final : public work::Runs {
 public:
  morvalix::runs::Capacity Active() override { return {}; }
  Result<void> Cancel(const Context&, const std::string&) override { return {}; }
  Result<std::vector<morvalix::contract::TranscriptMessage>> ChatTranscript(const Context&,
                                                                           const std::string&) override {
    return std::vector<morvalix::contract::TranscriptMessage>{};
  }
  Result<void> RecoverInactive(const Context&, const std::string&) override { return {}; }
  Result<std::string> StartRole(const Context&, const morvalix::runs::RoleStart&) override {
    return morvalix::fail("no runs");
  }
};

class Sink final : public work::Publisher {
 public:
  Result<morvalix::contract::Envelope> Append(const morvalix::contract::Envelope& e) override { return e; }
};

struct Engine {
  fs::path dir;
  std::unique_ptr<db::DB> handle;
  std::unique_ptr<store::threadstore::Store> threads;
  std::unique_ptr<store::planstore::Store> plans;
  std::unique_ptr<store::projectstore::Store> projects;
  std::unique_ptr<store::planthread::Store> messages;
  std::unique_ptr<work::RecordStores> stores;
  NoRuns runs;
  Sink sink;
  std::unique_ptr<work::Service> svc;
};

std::string teamJSON() {
  store::TeamSnapshot s;
  s.source = "project";
  s.project_id = "pr0";
  for (int i = 0; i < 7; ++i) {
    store::Worker w;
    w.id = "w" + std::to_string(i);
    w.role = i == 0 ? "lead" : "developer";
    w.provider = "claude";
    w.model = "m1";
    w.color = "green";
    s.team.workers.push_back(w);
  }
  s.team.settings.max_runs_per_plan = 80;
  return store::to_json(s);
}

// `count` plans in work of 8 tasks each, over four projects and repositories.
Engine& engine(int count) {
  static std::map<int, std::unique_ptr<Engine>> made;
  auto& e = made[count];
  if (e) return *e;
  e = std::make_unique<Engine>();
  e->dir = fs::temp_directory_path() / ("work_engine_bench_" + std::to_string(::getpid()) + "_" + std::to_string(count));
  fs::create_directories(e->dir);
  db::Config cfg;
  cfg.DatabasePath = (e->dir / "db.sqlite").string();
  auto h = db::DB::Open(ctx(), cfg);
  if (!h) throw std::runtime_error("open: " + h.error().message());
  e->handle = std::move(*h);
  e->threads = std::make_unique<store::threadstore::Store>(*e->handle);
  e->plans = std::make_unique<store::planstore::Store>(*e->handle);
  e->projects = std::make_unique<store::projectstore::Store>(*e->handle);
  e->messages = std::make_unique<store::planthread::Store>(*e->handle);
  e->stores = std::make_unique<work::RecordStores>(*e->threads, *e->plans, *e->projects, *e->messages);
  const std::string team = teamJSON();
  for (int pr = 0; pr < 4; ++pr) {
    check(e->handle->Exec(ctx(), "INSERT INTO projects(id, name, path, position) VALUES(?, ?, ?, ?)",
                          {"pr" + std::to_string(pr), "P", "/nowhere/" + std::to_string(pr), pr}),
          "project");
  }
  for (int i = 0; i < count; ++i) {
    const std::string id = "plan" + std::to_string(i), thread = "thread" + std::to_string(i);
    const std::string project = "pr" + std::to_string(i % 4);
    std::string tasks = "[";
    for (int t = 1; t <= 8; ++t) {
      if (t > 1) tasks += ",";
      tasks += R"({"id":"T)" + std::to_string(t) + R"(","title":"Task","goal":"g","depends_on":)" +
               (t > 4 ? R"(["T)" + std::to_string(t - 4) + R"("])" : std::string("[]")) +
               R"(,"files":[],"write_scope":["src/)" + std::to_string(i) + "/" + std::to_string(t) +
               R"(/"],"acceptance":[],"test_profile":"","sources":[],"risk":"low","assignee":"w)" +
               std::to_string(1 + t % 6) + R"("})";
    }
    tasks += "]";
    const std::string doc = R"({"summary":"Plan","kind":"feature","size":"s","tasks":)" + tasks +
                            R"(,"decisions_needed":[],"assumptions":[],"out_of_scope":[]})";
    check(e->handle->Exec(ctx(), "INSERT INTO threads(id, project_id, provider, kind) VALUES(?, ?, 'claude', 'agent')",
                          {thread, project}),
          "thread");
    check(e->handle->Exec(ctx(),
                          "INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, plan, pipeline) "
                          "VALUES(?, ?, ?, 'working', ?, ?, 1)",
                          {id, thread, project, team, doc}),
          "plan");
    auto p = e->plans->PlanForWork(ctx(), id);
    if (!p) throw std::runtime_error(p.error().message());
    p->work = store::PlanWork{};
    p->work->status = "working";
    p->work->repo_key = "repo" + std::to_string(i % 4);
    p->work->worktree = "/nowhere/tree" + std::to_string(i);
    p->work->checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1","step":"developer","run_id":"R)" +
                          std::to_string(i) + R"(","worktree":"/w"}}})";
    p->tasks = std::vector<store::AgentTask>{};
    for (int t = 1; t <= 8; ++t) {
      p->tasks->push_back(store::AgentTask{.task_id = "T" + std::to_string(t), .status = t == 1 ? "developing" : "pending",
                                           .worker_id = "w" + std::to_string(1 + t % 6), .evidence = "{}"});
    }
    check(e->plans->SaveWork(ctx(), *p), "save work");
  }
  work::Options o;
  o.Store = e->stores.get();
  o.Runs = &e->runs;
  o.Publisher = &e->sink;
  o.NewID = [n = std::make_shared<int>(0)] { return "ID" + std::to_string(++*n); };
  e->svc = std::make_unique<work::Service>(std::move(o));
  e->svc->RunnerReady();
  for (int i = 0; i < 1000 && !e->svc->runnerReady(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!e->svc->runnerReady()) throw std::runtime_error("runner never became ready");
  return *e;
}

void BM_DispatchPass(benchmark::State& state) {
  auto& e = engine(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    work::Service::ForTest held(*e.svc);
    check(e.svc->schedule().Wake(ctx(), held), "dispatch");
  }
}
BENCHMARK(BM_DispatchPass)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Capacity(benchmark::State& state) {
  auto& e = engine(static_cast<int>(state.range(0)));
  // The first read builds the snapshot when no pass published one yet.
  if (auto first = e.svc->Capacity(ctx()); !first) throw std::runtime_error(first.error().message());
  for (auto _ : state) {
    auto snap = e.svc->Capacity(ctx());
    if (!snap) throw std::runtime_error(snap.error().message());
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_Capacity)->Arg(1)->Arg(200)->Unit(benchmark::kMicrosecond);

// ---- role start with project memory ----

class AcceptRuns final : public work::Runs {
 public:
  morvalix::runs::Capacity Active() override { return {}; }
  Result<void> Cancel(const Context&, const std::string&) override { return {}; }
  Result<std::vector<morvalix::contract::TranscriptMessage>> ChatTranscript(const Context&,
                                                                           const std::string&) override {
    return std::vector<morvalix::contract::TranscriptMessage>{};
  }
  Result<void> RecoverInactive(const Context&, const std::string&) override { return {}; }
  Result<std::string> StartRole(const Context&, const morvalix::runs::RoleStart&) override {
    return "run" + std::to_string(++n);
  }
  int n = 0;
};

// The server's role memory, timed: how long each query ran (with the
// engine's lock released around it).
class TimedMemory final : public morvalix::plans::RoleMemory {
 public:
  explicit TimedMemory(morvalix::plans::RoleMemory& inner) : inner_(inner) {}
  Result<morvalix::runs::MemoryContext> RoleContext(const Context& c, const morvalix::plans::RoleQuery& q) override {
    const auto start = std::chrono::steady_clock::now();
    auto r = inner_.RoleContext(c, q);
    last_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (r) chars = r->text.size();
    return r;
  }
  double last_ms = 0;
  std::size_t chars = 0;

 private:
  morvalix::plans::RoleMemory& inner_;
};

// Two engines over the 10k-memory project's database, one with the server's
// role memory and one without, each with a pipeline-1 plan whose lane T1 is
// about to start its developer.
struct RoleStarts {
  std::unique_ptr<store::threadstore::Store> threads;
  std::unique_ptr<store::planstore::Store> plans;
  std::unique_ptr<store::projectstore::Store> projects;
  std::unique_ptr<store::planthread::Store> messages;
  std::unique_ptr<work::RecordStores> stores;
  std::unique_ptr<morvalix::server::MemoryStores> memoryStores;
  std::unique_ptr<morvalix::memory::Builder> builder;
  std::unique_ptr<morvalix::server::RoleMemory> roleMemory;
  std::unique_ptr<TimedMemory> timed;
  AcceptRuns runs;
  Sink sink;
  std::unique_ptr<work::Service> withMemory, bare;
};

RoleStarts& roleStarts(int memories) {
  static std::map<int, std::unique_ptr<RoleStarts>> made;
  auto& r = made[memories];
  if (r) return *r;
  auto& p = morvalix::bench::memory_project("work_engine_roles", memories);
  r = std::make_unique<RoleStarts>();
  r->threads = std::make_unique<store::threadstore::Store>(*p.handle, nullptr,
                                                           store::memorystore::searchterms::ContentTerms);
  r->plans = std::make_unique<store::planstore::Store>(*p.handle);
  r->projects = std::make_unique<store::projectstore::Store>(*p.handle);
  r->messages = std::make_unique<store::planthread::Store>(*p.handle);
  r->stores = std::make_unique<work::RecordStores>(*r->threads, *r->plans, *r->projects, *r->messages);
  r->memoryStores = std::make_unique<morvalix::server::MemoryStores>(*p.store, *r->threads);
  r->builder = std::make_unique<morvalix::memory::Builder>(*r->memoryStores);
  r->roleMemory = std::make_unique<morvalix::server::RoleMemory>(*r->builder);
  r->timed = std::make_unique<TimedMemory>(*r->roleMemory);
  const std::string team = teamJSON();
  const std::string doc =
      R"({"summary":"Deploy","kind":"feature","size":"s","tasks":[{"id":"T1","title":"Deploy script",)"
      R"("goal":"clear the cache before the migration","depends_on":[],"files":[{"path":"scripts/deploy.sh"}],)"
      R"("write_scope":["scripts/"],"acceptance":["the cache is empty after a deploy"],"test_profile":"",)"
      R"("sources":[],"risk":"low","assignee":"w1"}],"decisions_needed":[],"assumptions":[],"out_of_scope":[]})";
  for (const std::string id : {"rp1", "rp2"}) {
    check(p.handle->Exec(ctx(), "INSERT INTO threads(id, project_id, provider, kind) VALUES(?, 'p1', 'claude', 'agent')",
                         {"t" + id}),
          "thread");
    check(p.handle->Exec(ctx(),
                         "INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, plan, pipeline) "
                         "VALUES(?, ?, 'p1', 'working', ?, ?, 1)",
                         {id, "t" + id, team, doc}),
          "plan");
    auto plan = r->plans->PlanForWork(ctx(), id);
    if (!plan) throw std::runtime_error(plan.error().message());
    plan->work = store::PlanWork{};
    plan->work->status = "working";
    plan->work->repo_key = "repo-" + id;
    // The start reads the lane's HEAD: the plan works in a worktree of a
    // real repository.
    const fs::path repo = p.dir / ("repo-" + id), tree = p.dir / ("tree-" + id);
    fs::create_directories(repo);
    const std::string git = "git -C '" + repo.string() + "' ";
    const std::string made = git + "init -q && " + git + "-c user.name=b -c user.email=b@e commit -q --allow-empty -m base && " +
                             git + "worktree add -q -b agent/" + id + " '" + tree.string() + "'";
    if (std::system(made.c_str()) != 0) throw std::runtime_error("git: " + made);
    plan->work->worktree = tree.string();
    plan->work->git_dir = (fs::canonical(repo) / ".git" / "worktrees" / tree.filename()).string();
    plan->work->branch = "agent/" + id;
    plan->work->checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1","step":"developer"}}})";
    plan->tasks = std::vector<store::AgentTask>{
        store::AgentTask{.task_id = "T1", .status = "developing", .worker_id = "w1", .evidence = "{}"}};
    check(r->plans->SaveWork(ctx(), *plan), "save work");
  }
  auto options = [&](morvalix::plans::RoleMemory* memory) {
    work::Options o;
    o.Store = r->stores.get();
    o.Runs = &r->runs;
    o.Publisher = &r->sink;
    o.NewID = [n = std::make_shared<int>(0)] { return "ID" + std::to_string(++*n); };
    o.Memory = memory;
    return o;
  };
  r->withMemory = std::make_unique<work::Service>(options(r->timed.get()));
  r->bare = std::make_unique<work::Service>(options(nullptr));
  return *r;
}

// One developer start of the plan's lane T1 under the engine's lock: the
// whole start and the part of it the lock was held (the query's own time
// runs with the lock released).
std::pair<double, double> roleStart(work::Service& svc, const std::string& plan_id, const TimedMemory* memory) {
  work::Service::ForTest held(svc);
  auto x = svc.load(ctx(), plan_id);
  if (!x) throw std::runtime_error(x.error().message());
  (*x)->c = (*x)->lane("T1");
  morvalix::runs::RoleStart s;
  s.Role = "developer";
  s.WorkerID = "w1";
  s.PlanID = plan_id;
  s.ThreadID = "t" + plan_id;
  s.TaskID = plan_id + ":T1";
  s.WriteScope = {"scripts/"};
  s.Text = R"({"task":{"id":"T1","goal":"clear the cache before the migration"}})";
  const auto start = std::chrono::steady_clock::now();
  check(svc.roles().Start(ctx(), held.tx(**x), std::move(s)), "role start");
  const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {total, total - (memory ? memory->last_ms : 0.0)};
}

void BM_RoleStartLockHold(benchmark::State& state) {
  auto& r = roleStarts(static_cast<int>(state.range(0)));
  std::vector<double> start_ms, hold_ms, bare_ms, query_ms;
  for (auto _ : state) {
    auto [total, held] = roleStart(*r.withMemory, "rp1", r.timed.get());
    start_ms.push_back(total);
    hold_ms.push_back(held);
    query_ms.push_back(r.timed->last_ms);
    bare_ms.push_back(roleStart(*r.bare, "rp2", nullptr).first);
  }
  using morvalix::bench::percentile;
  state.counters["start_p50_ms"] = percentile(start_ms, 0.5);
  state.counters["start_p95_ms"] = percentile(start_ms, 0.95);
  state.counters["hold_p50_ms"] = percentile(hold_ms, 0.5);
  state.counters["hold_p95_ms"] = percentile(hold_ms, 0.95);
  state.counters["bare_hold_p50_ms"] = percentile(bare_ms, 0.5);
  state.counters["bare_hold_p95_ms"] = percentile(bare_ms, 0.95);
  state.counters["query_p50_ms"] = percentile(query_ms, 0.5);
  state.counters["hold_ratio_p50"] = percentile(hold_ms, 0.5) / std::max(percentile(bare_ms, 0.5), 1e-9);
  state.counters["block_bytes"] = static_cast<double>(r.timed->chars);
}
BENCHMARK(BM_RoleStartLockHold)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- runner events ----

// The record stores, with a fence: an event of the engine's run "fence",
// whose plan the stores do not give out, so that handling it costs one
// lock and one lookup. The observation queue handles events one at a time
// in arrival order, so when the fence reaches the stores every event pushed
// before it has been handled. (A "quota.updated" event would fence too, but
// it publishes the capacity, a pass's worth of work of its own.)
constexpr const char* kFence = "fence";

class FencedStores final : public work::Store {
 public:
  explicit FencedStores(work::Store& inner) : inner_(inner) {}

  // Waits until `n` fences have been reached in all; the time of the n-th.
  std::chrono::steady_clock::time_point waitFence(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return static_cast<int>(fences_.size()) >= n; });
    return fences_[static_cast<std::size_t>(n - 1)];
  }
  int fences() {
    std::lock_guard lock(mu_);
    return static_cast<int>(fences_.size());
  }

  Result<std::vector<store::Plan>> PlansIn(const Context& c, const std::vector<std::string>& statuses) override {
    return inner_.PlansIn(c, statuses);
  }
  Result<store::AgentSettings> AgentSettings(const Context& c) override { return inner_.AgentSettings(c); }
  Result<store::Attachment> Attachment(const Context& c, const std::string& id) override {
    return inner_.Attachment(c, id);
  }
  Result<store::PlanMessage> CreatePlanMessage(const Context& c, const store::PlanMessage& m) override {
    return inner_.CreatePlanMessage(c, m);
  }
  Result<void> PatchAutomation(const Context& c, const std::string& id, const store::AutomationPatch& p) override {
    return inner_.PatchAutomation(c, id, p);
  }
  Result<std::vector<store::Plan>> PendingMerges(const Context& c) override { return inner_.PendingMerges(c); }
  Result<store::Plan> Plan(const Context& c, const std::string& id) override { return inner_.Plan(c, id); }
  Result<store::Plan> PlanForWork(const Context& c, const std::string& id) override {
    if (id == kFence) {
      {
        std::lock_guard lock(mu_);
        fences_.push_back(std::chrono::steady_clock::now());
      }
      cv_.notify_all();
      return morvalix::fail("fence");
    }
    return inner_.PlanForWork(c, id);
  }
  Result<std::string> ProjectBaseline(const Context& c, const std::string& id) override {
    return inner_.ProjectBaseline(c, id);
  }
  Result<std::int64_t> ProjectCheckTimeout(const Context& c, const std::string& id) override {
    return inner_.ProjectCheckTimeout(c, id);
  }
  Result<std::string> ProjectGate(const Context& c, const std::string& id) override { return inner_.ProjectGate(c, id); }
  Result<std::int64_t> ProjectPosition(const Context& c, const std::string& id) override {
    return inner_.ProjectPosition(c, id);
  }
  Result<std::string> ProjectSetup(const Context& c, const std::string& id) override { return inner_.ProjectSetup(c, id); }
  Result<store::ProjectTeam> ProjectTeam(const Context& c, const std::string& id) override {
    return inner_.ProjectTeam(c, id);
  }
  Result<void> PutAgentSettings(const Context& c, const store::AgentSettings& s) override {
    return inner_.PutAgentSettings(c, s);
  }
  Result<std::vector<store::PlanMessage>> RoutePlanMessage(const Context& c,
                                                           const std::optional<store::PlanMessage>& created,
                                                           const store::PlanMessage& source) override {
    return inner_.RoutePlanMessage(c, created, source);
  }
  Result<std::string> RunOutcome(const Context& c, const std::string& id) override { return inner_.RunOutcome(c, id); }
  Result<void> SaveIntegratedTask(const Context& c, store::Plan& plan, const store::PlanNote& note) override {
    return inner_.SaveIntegratedTask(c, plan, note);
  }
  Result<void> SavePlan(const Context& c, const store::Plan& plan,
                        const std::optional<store::PlanRevision>& revision) override {
    return inner_.SavePlan(c, plan, revision);
  }
  Result<void> SavePlanMessage(const Context& c, const store::PlanMessage& m) override {
    return inner_.SavePlanMessage(c, m);
  }
  Result<void> SaveWork(const Context& c, store::Plan& plan) override { return inner_.SaveWork(c, plan); }
  Result<store::ThreadTarget> Target(const Context& c, const std::string& id) override { return inner_.Target(c, id); }
  Result<store::TeamTemplate> TeamTemplate(const Context& c, const std::string& id) override {
    return inner_.TeamTemplate(c, id);
  }

 private:
  work::Store& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::steady_clock::time_point> fences_;
};

constexpr int kLiveRuns = 16;

// `count` scheduled plans of 8 tasks (as for the dispatch pass) whose lanes
// hold 16 live developer runs between them, "L0".."L15", spread over the
// plans; the runs are the engine's own, so their events are handled. Every
// plan's T1 is at work; its tasks without a run depend on it.
struct Observed {
  Engine base;
  std::unique_ptr<FencedStores> fenced;
  std::unique_ptr<work::Service> svc;
  std::map<std::string, std::int64_t> tokens, seq;
  ~Observed() {
    if (svc) svc->Close();
    svc.reset();
    base.svc.reset();
    std::error_code ec;
    fs::remove_all(base.dir, ec);
  }
};

// What a benchmark adds to the observed engine: plans seeded into its
// database before the engine starts, and the folder its trees live in.
struct ObservedExtra {
  std::function<void(Engine&)> seed;
  std::string worktrees;
};

// Made for one benchmark run and removed with it, folder included.
std::unique_ptr<Observed> observed(int count, const ObservedExtra& extra = {}) {
  auto o = std::make_unique<Observed>();
  Engine& e = o->base;
  e.dir = fs::temp_directory_path() / ("work_engine_observe_" + std::to_string(::getpid()) + "_" + std::to_string(count));
  fs::create_directories(e.dir);
  db::Config cfg;
  cfg.DatabasePath = (e.dir / "db.sqlite").string();
  auto h = db::DB::Open(ctx(), cfg);
  if (!h) throw std::runtime_error("open: " + h.error().message());
  e.handle = std::move(*h);
  e.threads = std::make_unique<store::threadstore::Store>(*e.handle);
  e.plans = std::make_unique<store::planstore::Store>(*e.handle);
  e.projects = std::make_unique<store::projectstore::Store>(*e.handle);
  e.messages = std::make_unique<store::planthread::Store>(*e.handle);
  e.stores = std::make_unique<work::RecordStores>(*e.threads, *e.plans, *e.projects, *e.messages);
  o->fenced = std::make_unique<FencedStores>(*e.stores);
  const std::string team = teamJSON();
  for (int pr = 0; pr < 4; ++pr) {
    check(e.handle->Exec(ctx(), "INSERT INTO projects(id, name, path, position) VALUES(?, ?, ?, ?)",
                         {"pr" + std::to_string(pr), "P", "/nowhere/" + std::to_string(pr), pr}),
          "project");
  }
  // 1,000 lessons among 20,000 project memories, each cited by three of the
  // runs of the tasks below that carry a QA verdict (as a task sent back
  // after a failed QA does), so a save that scored their outcomes would pay
  // what the field pays. Filled by SQL: no route reaches lessons in bulk.
  check(e.handle->Write(ctx(),
                        [count](const Context& c, db::Tx& tx) -> Result<void> {
                          const std::string runs = std::to_string(count * 8);
                          for (const std::string& q : {
                                   std::string("UPDATE write_context SET applying=1"),
                                   std::string("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<20000) "
                                               "INSERT INTO memories(scope, project_id, kind, text, status, origin, lesson) "
                                               "SELECT 'project', 'pr' || (i % 4), CASE WHEN i % 20 = 0 THEN 'procedure' "
                                               "ELSE 'fact' END, printf('Fact %d: the cache is cleared before step %d', i, "
                                               "i % 89), CASE WHEN i % 20 = 0 THEN 'auto' ELSE 'verified' END, 'user', "
                                               "i % 20 = 0 FROM k"),
                                   "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<" + runs +
                                       "*3-1), l AS (SELECT id, revision, row_number() OVER (ORDER BY id) - 1 AS n "
                                       "FROM memories WHERE lesson = 1) "
                                       "INSERT INTO memory_usage_signals(memory_id, run_id, via, role, revision) "
                                       "SELECT l.id, CASE WHEN k.i % 2 = 0 THEN 'd' ELSE 'q' END || (k.i / 3), 'cited', "
                                       "CASE WHEN k.i % 2 = 0 THEN 'developer' ELSE 'qa' END, l.revision FROM k "
                                       "JOIN l ON l.n = (k.i * 7919) % 1000",
                                   std::string("UPDATE write_context SET applying=0"),
                               }) {
                            if (auto r = tx.Exec(c, q); !r) return fail(r.error());
                          }
                          return {};
                        }),
        "lessons");
  // Run r works on task 1 + r / count of plan r % count.
  std::map<int, std::vector<int>> runsOf;
  for (int r = 0; r < kLiveRuns; ++r) runsOf[r % count].push_back(r);
  for (int i = 0; i < count; ++i) {
    const std::string id = "plan" + std::to_string(i), thread = "thread" + std::to_string(i);
    const std::string project = "pr" + std::to_string(i % 4);
    std::string tasks = "[";
    for (int t = 1; t <= 8; ++t) {
      if (t > 1) tasks += ",";
      // The tasks without a run wait for T1, as a plan's later tasks do:
      // no pass finds a task to start, only work to look at.
      const bool live = std::ranges::any_of(runsOf[i], [&](int r) { return 1 + r / count == t; });
      tasks += R"({"id":"T)" + std::to_string(t) + R"(","title":"Task","goal":"g","depends_on":)" +
               (t > 1 && !live ? std::string(R"(["T1"])") : std::string("[]")) + R"(,"files":[],)"
               R"("write_scope":["src/)" + std::to_string(i) + "/" + std::to_string(t) +
               R"(/"],"acceptance":[],"test_profile":"","sources":[],"risk":"low","assignee":"w)" +
               std::to_string(1 + t % 6) + R"("})";
    }
    tasks += "]";
    const std::string doc = R"({"summary":"Plan","kind":"feature","size":"s","tasks":)" + tasks +
                            R"(,"decisions_needed":[],"assumptions":[],"out_of_scope":[]})";
    check(e.handle->Exec(ctx(), "INSERT INTO threads(id, project_id, provider, kind) VALUES(?, ?, 'claude', 'agent')",
                         {thread, project}),
          "thread");
    check(e.handle->Exec(ctx(),
                         "INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, plan, pipeline) "
                         "VALUES(?, ?, ?, 'working', ?, ?, 1)",
                         {id, thread, project, team, doc}),
          "plan");
    auto p = e.plans->PlanForWork(ctx(), id);
    if (!p) throw std::runtime_error(p.error().message());
    p->work = store::PlanWork{};
    p->work->status = "working";
    p->work->repo_key = "repo" + std::to_string(i % 4);
    p->work->worktree = "/nowhere/tree" + std::to_string(i);
    std::string lanes;
    std::map<int, std::string> running;
    for (int r : runsOf[i]) {
      const int t = 1 + r / count;
      running[t] = "L" + std::to_string(r);
      if (!lanes.empty()) lanes += ",";
      lanes += R"("T)" + std::to_string(t) + R"(":{"task_id":"T)" + std::to_string(t) +
               R"(","step":"developer","run_id":"L)" + std::to_string(r) + R"(","worktree":"/w"})";
    }
    if (!running.contains(1)) {
      // T1 of a plan without a live run waits on a run of an earlier engine.
      running[1] = "R" + std::to_string(i);
      if (!lanes.empty()) lanes += ",";
      lanes += R"("T1":{"task_id":"T1","step":"developer","run_id":"R)" + std::to_string(i) + R"(","worktree":"/w"})";
    }
    p->work->checkpoint = R"({"plan":{"step":"tasks"},"lanes":{)" + lanes + "}}";
    p->tasks = std::vector<store::AgentTask>{};
    for (int t = 1; t <= 8; ++t) {
      // The tasks without a live run wait for their lane's worker, with the
      // verdict of their last QA round and its runs' citations.
      const std::string run = std::to_string(i * 8 + t - 1);
      p->tasks->push_back(store::AgentTask{
          .task_id = "T" + std::to_string(t), .status = running.contains(t) ? "developing" : "pending",
          .worker_id = "w" + std::to_string(1 + t % 6),
          .evidence = running.contains(t) ? std::string("{}")
                                          : R"({"dev_run_id":"d)" + run + R"(","qa":{"verdict":"fail","run_id":"q)" +
                                                run + R"(","summary":"s","checks":[]}})"});
    }
    check(e.plans->SaveWork(ctx(), *p), "save work");
  }
  if (extra.seed) extra.seed(e);
  work::Options opts;
  opts.Store = o->fenced.get();
  opts.Runs = &e.runs;
  opts.Publisher = &e.sink;
  opts.NewID = [n = std::make_shared<int>(0)] { return "ID" + std::to_string(++*n); };
  opts.WorktreesDir = extra.worktrees;
  o->svc = std::make_unique<work::Service>(std::move(opts));
  {
    work::Service::ForTest held(*o->svc);
    for (int r = 0; r < kLiveRuns; ++r) {
      o->svc->track(held, "L" + std::to_string(r), "plan" + std::to_string(r % count));
    }
    o->svc->track(held, kFence, kFence);
  }
  o->svc->RunnerReady();
  for (int i = 0; i < 1000 && !o->svc->runnerReady(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!o->svc->runnerReady()) throw std::runtime_error("runner never became ready");
  return o;
}

// The k-th event: usage growing by 10 tokens and run.started in turn, each
// run's events numbered on from its last.
morvalix::contract::Envelope runnerEvent(Observed& o, int k) {
  morvalix::contract::Envelope e;
  e.run_id = "L" + std::to_string(k % kLiveRuns);
  e.seq = static_cast<std::uint64_t>(++o.seq[e.run_id]);
  if ((k / kLiveRuns) % 2 == 0) {
    e.type = "usage.updated";
    o.tokens[e.run_id] += 10;
    e.payload = R"({"input_tokens":)" + std::to_string(o.tokens[e.run_id]) + R"(,"output_tokens":0})";
  } else {
    e.type = "run.started";
    e.payload = "{}";
  }
  return e;
}

morvalix::contract::Envelope fence() {
  morvalix::contract::Envelope e;
  e.run_id = kFence;
  e.type = "run.started";
  e.payload = "{}";
  return e;
}

void BM_ObserveUsage(benchmark::State& state) {
  auto made = observed(static_cast<int>(state.range(0)));
  Observed& o = *made;
  constexpr int kFlood = 160;  // events per iteration pushed at once
  constexpr int kPaced = 80;   // events per iteration at 80 a second
  int k = 0;
  std::vector<double> rate, latency_ms, hold_ms;
  for (auto _ : state) {
    // Flooded: events/s from the first push until the fence behind them.
    const int before = o.fenced->fences();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; ++i) o.svc->ObserveAsync(runnerEvent(o, k++));
    o.svc->ObserveAsync(fence());
    const auto done = o.fenced->waitFence(before + 1);
    rate.push_back(kFlood / std::chrono::duration<double>(done - start).count());

    // Paced: each event followed by its fence, which it reaches once the
    // event was handled.
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kPaced; ++i) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(12500);
      const int fenced = o.fenced->fences();
      const auto pushed = std::chrono::steady_clock::now();
      o.svc->ObserveAsync(runnerEvent(o, k++));
      o.svc->ObserveAsync(fence());
      latency_ms.push_back(
          std::chrono::duration<double, std::milli>(o.fenced->waitFence(fenced + 1) - pushed).count());
    }

    // The lock's hold: the whole of a handled event runs under it.
    for (int i = 0; i < 16; ++i) {
      const auto e = runnerEvent(o, k++);
      const auto at = std::chrono::steady_clock::now();
      o.svc->Observe(e);
      hold_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count());
    }
  }
  using morvalix::bench::percentile;
  state.counters["events_per_s"] = percentile(rate, 0.5);
  state.counters["paced_p50_ms"] = percentile(latency_ms, 0.5);
  state.counters["paced_p99_ms"] = percentile(latency_ms, 0.99);
  state.counters["hold_p50_ms"] = percentile(hold_ms, 0.5);
  state.counters["hold_p99_ms"] = percentile(hold_ms, 0.99);
}
BENCHMARK(BM_ObserveUsage)->Arg(2)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- a large integration beside other plans' events ----

// A 20,000-file repository whose plan branch moved after lane T1 was cut
// from it; the lane changed 2,000 files. Plan "ip" (pipeline 2) has T1
// queued for integration and lane T2, cut from the same base, waiting for
// T1; its T3 and T4 wait on each other so that no pass starts anything of
// it. The other plans are the observed engine's, whose runs' events are
// paced through the observation queue while the plan integrates.
constexpr int kRepoFiles = 20000;
constexpr int kLaneFiles = 2000;

struct Integrating {
  morvalix::bench::team::Scratch dir{"work_engine_integrate"};
  std::string repo, trees, planTree, lane1, lane2, base, gitDir;
  std::unique_ptr<Observed> o;
  store::Plan seeded;  // as stored before the first integration

  std::string git(const std::string& args) const { return "git -C '" + repo + "' " + args; }
  void sh(const std::string& script) const {
    if (!morvalix::bench::team::sh(dir.str(), script)) throw std::runtime_error("sh: " + script);
  }
};

std::string laneJSON(const Integrating& in, const std::string& id, const std::string& tree, const std::string& step,
                     const std::string& extra) {
  return R"(")" + id + R"(":{"task_id":")" + id + R"(","step":")" + step + R"(","queued_at":"2026-03-01T10:00:00Z",)"
         R"("worktree":")" + tree + R"(","git_dir":")" + in.gitDir + "/" + fs::path(tree).filename().string() +
         R"(","branch":"agent/ip--)" + id + R"(","base":")" + in.base + R"(")" + extra + "}";
}

// Made for one benchmark run and removed with it: an engine kept until the
// program's end would still run passes while the statics go.
std::unique_ptr<Integrating> integrating() {
  auto in = std::make_unique<Integrating>();
  in->repo = in->dir.str() + "/repo";
  in->trees = in->dir.str() + "/trees";
  in->planTree = in->trees + "/pr0/ip-a";
  in->lane1 = in->planTree + "-T1-a";
  in->lane2 = in->planTree + "-T2-a";
  fs::create_directories(in->repo);
  fs::create_directories(in->trees + "/pr0");
  if (!morvalix::bench::team::generate_large(in->repo, kRepoFiles, 20)) throw std::runtime_error("repository");
  const std::string who = "-c user.name=b -c user.email=b@e ";
  in->sh(in->git("worktree add -q -b agent/ip '" + in->planTree + "' main") + " && " +
         in->git("worktree add -q -b agent/ip--T1 '" + in->lane1 + "' main") + " && " +
         in->git("worktree add -q -b agent/ip--T2 '" + in->lane2 + "' main"));
  // The lane's 2,000 files, the plan branch's move and T2's own change.
  std::string script = "cd '" + in->lane1 + "'";
  for (int i = 2000; i < 2000 + kLaneFiles; ++i) {
    script += " && echo changed >> '" + morvalix::bench::team::detail::large_name(i) + "'";
    if (i % 200 == 199) {
      in->sh(script);
      script = "cd '" + in->lane1 + "'";
    }
  }
  in->sh("cd '" + in->lane1 + "' && git add -A && git " + who + "commit -q -m 'T1: 2,000 files' && git update-ref refs/bench/lane1 HEAD");
  in->sh("cd '" + in->planTree + "' && echo moved >> '" + morvalix::bench::team::detail::large_name(10000) +
         "' && git add -A && git " + who + "commit -q -m moved && git update-ref refs/bench/plan HEAD");
  in->sh("cd '" + in->lane2 + "' && echo t2 >> '" + morvalix::bench::team::detail::large_name(12000) +
         "' && git add -A && git " + who + "commit -q -m T2 && git update-ref refs/bench/lane2 HEAD");
  std::string base;
  {
    std::string out = in->dir.str() + "/base";
    in->sh(in->git("rev-parse main") + " > '" + out + "'");
    std::ifstream(out) >> base;
  }
  in->base = base;
  in->gitDir = fs::canonical(in->repo + "/.git").string() + "/worktrees";
  Integrating* raw = in.get();
  ObservedExtra extra;
  extra.worktrees = in->trees;
  extra.seed = [raw](Engine& e) {
    const std::string doc =
        R"({"summary":"Large","kind":"feature","size":"s","tasks":[)"
        R"({"id":"T1","title":"Many files","goal":"g","depends_on":[],"files":[],"write_scope":["pkg/"],"acceptance":[],"test_profile":"","sources":[],"risk":"low","assignee":"w1"},)"
        R"({"id":"T2","title":"After","goal":"g","depends_on":["T1"],"files":[],"write_scope":["pkg/"],"acceptance":[],"test_profile":"","sources":[],"risk":"low","assignee":"w2"},)"
        R"({"id":"T3","title":"Held","goal":"g","depends_on":["T4"],"files":[],"write_scope":["x/"],"acceptance":[],"test_profile":"","sources":[],"risk":"low","assignee":"w3"},)"
        R"({"id":"T4","title":"Held","goal":"g","depends_on":["T3"],"files":[],"write_scope":["y/"],"acceptance":[],"test_profile":"","sources":[],"risk":"low","assignee":"w4"}],)"
        R"("decisions_needed":[],"assumptions":[],"out_of_scope":[]})";
    check(e.handle->Exec(ctx(), "INSERT INTO threads(id, project_id, provider, kind) VALUES('tip', 'pr0', 'claude', 'agent')"),
          "thread");
    check(e.handle->Exec(ctx(),
                         "INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, plan, pipeline) "
                         "VALUES('ip', 'tip', 'pr0', 'working', ?, ?, 2)",
                         {teamJSON(), doc}),
          "plan");
    auto p = e.plans->PlanForWork(ctx(), "ip");
    if (!p) throw std::runtime_error(p.error().message());
    p->work = store::PlanWork{};
    p->work->status = "working";
    p->work->repo_key = fs::canonical(raw->repo + "/.git").string();
    p->work->worktree = raw->planTree;
    p->work->git_dir = raw->gitDir + "/ip-a";
    p->work->branch = "agent/ip";
    p->work->base_branch = "main";
    p->work->setup_ok = true;
    // T1 holds a claim and T2 waits for T3 besides T1; the timed step takes
    // both off, so that no pass integrates or syncs a lane on its own.
    p->work->checkpoint =
        R"({"plan":{"step":"tasks"},"lanes":{)" +
        laneJSON(*raw, "T1", raw->lane1, "qa_commit",
                 R"(,"integration":"queued","claim":{"id":"bench","kind":"review_diff"})") +
        "," + laneJSON(*raw, "T2", raw->lane2, "developer", R"(,"after":["T3"])") + "}}";
    p->tasks = std::vector<store::AgentTask>{
        {.task_id = "T1", .status = "integrating", .worker_id = "w1", .evidence = "{}"},
        {.task_id = "T2", .status = "queued", .worker_id = "w2", .evidence = "{}"},
        {.task_id = "T3", .status = "pending", .worker_id = "w3", .evidence = "{}"},
        {.task_id = "T4", .status = "pending", .worker_id = "w4", .evidence = "{}"}};
    check(e.plans->SaveWork(ctx(), *p), "save work");
    auto again = e.plans->PlanForWork(ctx(), "ip");
    if (!again) throw std::runtime_error(again.error().message());
    raw->seeded = std::move(*again);
  };
  in->o = observed(2, extra);
  return in;
}

// The trees and the stored plan back as seeded: the plan branch at its move,
// both lanes at their commits (T1's tree made again when its integration
// removed it).
void resetIntegration(Integrating& in) {
  in.sh("cd '" + in.planTree + "' && git reset -q --hard refs/bench/plan");
  in.sh("(test -f '" + in.lane1 + "/.git' || (rm -rf '" + in.lane1 + "' && " + in.git("worktree prune") + " && " +
        in.git("branch -f agent/ip--T1 refs/bench/lane1") + " && " + in.git("worktree add -q '" + in.lane1 + "' agent/ip--T1") +
        "))");
  in.sh("cd '" + in.lane1 + "' && git reset -q --hard refs/bench/lane1");
  in.sh("cd '" + in.lane2 + "' && (git merge --abort 2>/dev/null; true) && git reset -q --hard refs/bench/lane2");
  // Under the engine's lock, so no pass saves over it.
  work::Service::ForTest held(*in.o->svc);
  store::Plan p = in.seeded;
  check(in.o->base.plans->SaveWork(ctx(), p), "reset plan");
}

// The observed engine's runner events paced at 200 a second while `busy`
// holds (at least `least` of them), each pushed on time whatever became of
// the ones before, as a runner sends them; the time from each push to its
// handling, read from the fence pushed behind it.
std::vector<double> pacedLatencies(Observed& o, int& k, int least, const std::function<bool()>& busy) {
  std::vector<std::chrono::steady_clock::time_point> pushed;
  const int first = o.fenced->fences();
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < least || busy(); ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(5);
    pushed.push_back(std::chrono::steady_clock::now());
    o.svc->ObserveAsync(runnerEvent(o, k++));
    o.svc->ObserveAsync(fence());
  }
  std::vector<double> out;
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    const auto handled = o.fenced->waitFence(first + static_cast<int>(i) + 1);
    out.push_back(std::chrono::duration<double, std::milli>(handled - pushed[i]).count());
  }
  return out;
}

// The longest stretch the engine's lock stayed taken while `step` ran on a
// thread of its own, read by looking at the lock every 100 µs, beside the
// step's own time.
struct Hold {
  double longest_ms = 0;
  double step_ms = 0;
};

Hold timedHold(work::Service& svc, const std::function<void()>& step, const std::function<void()>& meanwhile = {}) {
  std::atomic<bool> done{false};
  Hold h;
  std::thread prober([&] {
    std::optional<std::chrono::steady_clock::time_point> since;
    while (!done.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (svc.lockFree()) {
        if (since) h.longest_ms = std::max(h.longest_ms, std::chrono::duration<double, std::milli>(now - *since).count());
        since.reset();
      } else if (!since) {
        since = now;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (since) {
      h.longest_ms = std::max(h.longest_ms,
                              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *since).count());
    }
  });
  std::thread runner([&] {
    const auto t0 = std::chrono::steady_clock::now();
    step();
    h.step_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    done = true;
  });
  if (meanwhile) meanwhile();
  runner.join();
  prober.join();
  return h;
}

// One step of plan "ip" under the engine's lock, on its lane `task`.
void onLane(work::Service& svc, const std::string& task, const std::function<Result<void>(work::Service::ForTest&, work::Tx&)>& step) {
  work::Service::ForTest held(svc);
  auto x = svc.load(ctx(), "ip");
  if (!x) throw std::runtime_error(x.error().message());
  (*x)->c = (*x)->lane(task);
  if ((*x)->c == nullptr) throw std::runtime_error("no lane " + task);
  for (auto& [id, lane] : (*x)->pc.lanes) lane.claim.reset();
  (*x)->c->after.clear();
  check(step(held, held.tx(**x)), "step");
}

void BM_IntegrateLockHold(benchmark::State& state) {
  auto made = integrating();
  Integrating& in = *made;
  Observed& o = *in.o;
  work::Service& svc = *o.svc;
  int k = 0;
  std::vector<double> quiet_ms, during_ms, merge_hold, merge_ms, sync_hold, sync_ms, recheck_hold, recheck_ms;
  std::string integrated;
  for (auto _ : state) {
    resetIntegration(in);
    // The same events without any integration, in the same run.
    auto quiet = pacedLatencies(o, k, 100, [] { return false; });
    quiet_ms.insert(quiet_ms.end(), quiet.begin(), quiet.end());

    std::atomic<bool> merging{true};
    auto merge = timedHold(
        svc,
        [&] {
          onLane(svc, "T1", [&](work::Service::ForTest&, work::Tx& x) { return svc.lanes().Integrate(ctx(), x); });
          merging = false;
        },
        [&] {
          auto during = pacedLatencies(o, k, 1, [&] { return merging.load(); });
          during_ms.insert(during_ms.end(), during.begin(), during.end());
        });
    merge_hold.push_back(merge.longest_ms);
    merge_ms.push_back(merge.step_ms);
    auto stored = o.base.plans->PlanForWork(ctx(), "ip");
    if (!stored) throw std::runtime_error(stored.error().message());
    integrated = (*stored->tasks)[0].status;

    // T2 catches up with the plan branch that now holds T1's files.
    auto sync = timedHold(svc, [&] {
      onLane(svc, "T2", [&](work::Service::ForTest&, work::Tx& x) -> Result<void> {
        const auto* task = x.planTask("T2");
        auto waits = svc.handOff(&work::StageHandoffs::syncLane, ctx(), x, *task);
        if (!waits) return morvalix::fail(waits.error());
        return {};
      });
    });
    sync_hold.push_back(sync.longest_ms);
    sync_ms.push_back(sync.step_ms);

    // The setup inputs of T1's 2,000 changed files, looked up under the lock
    // as a delivery does.
    resetIntegration(in);
    auto recheck = timedHold(svc, [&] {
      onLane(svc, "T1", [&](work::Service::ForTest&, work::Tx& x) -> Result<void> {
        if (auto r = work::Service::ForTest::roles(svc).recheckSetupInputs(ctx(), x); !r) return r;
        // T1 waits for the next iteration's integration again.
        x.c->claim = work::ExternalClaim{.id = "bench", .kind = "review_diff"};
        return svc.save(ctx(), x);
      });
    });
    recheck_hold.push_back(recheck.longest_ms);
    recheck_ms.push_back(recheck.step_ms);
  }
  using morvalix::bench::percentile;
  const double quiet = percentile(quiet_ms, 0.99), during = percentile(during_ms, 0.99);
  state.counters["quiet_p99_ms"] = quiet;
  state.counters["integrating_p99_ms"] = during;
  state.counters["p99_ratio"] = during / std::max(quiet, 1e-9);
  state.counters["merge_hold_max_ms"] = *std::ranges::max_element(merge_hold);
  state.counters["merge_p50_ms"] = percentile(merge_ms, 0.5);
  state.counters["sync_hold_max_ms"] = *std::ranges::max_element(sync_hold);
  state.counters["sync_p50_ms"] = percentile(sync_ms, 0.5);
  state.counters["recheck_hold_max_ms"] = *std::ranges::max_element(recheck_hold);
  state.counters["recheck_p50_ms"] = percentile(recheck_ms, 0.5);
  state.counters["integrated"] = integrated == "done" ? 1 : 0;
}
BENCHMARK(BM_IntegrateLockHold)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- lesson scoring in the work save ----

constexpr int kSavedTasks = 8;

struct Scored {
  fs::path dir;
  std::unique_ptr<db::DB> handle;
  std::unique_ptr<store::planstore::Store> plans;
  store::Plan plan;
  ~Scored() {
    plans.reset();
    handle.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// 10k memories of which every 20th is a lesson, 20k citation signals over
// 2003 runs at the memories' current revisions, and one plan in work whose 8
// tasks carry a QA verdict and a developer run among those runs. Filled by
// SQL: no route reaches usage signals or lessons in bulk.
Scored& scored() {
  static std::unique_ptr<Scored> s;
  if (s) return *s;
  s = std::make_unique<Scored>();
  s->dir = fs::temp_directory_path() / ("work_engine_outcome_" + std::to_string(::getpid()));
  fs::create_directories(s->dir);
  db::Config cfg;
  cfg.DatabasePath = (s->dir / "db.sqlite").string();
  auto h = db::DB::Open(ctx(), cfg);
  if (!h) throw std::runtime_error("open: " + h.error().message());
  s->handle = std::move(*h);
  check(s->handle->Write(ctx(),
                         [](const Context& c, db::Tx& tx) -> Result<void> {
                           for (const char* q : {
                                    "INSERT INTO projects(id, name, path) VALUES('pr0', 'P', '/nowhere')",
                                    // Bulk import: applying keeps revisions and change events out.
                                    "UPDATE write_context SET applying=1",
                                    "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<10000) "
                                    "INSERT INTO memories(scope, project_id, kind, text, status, origin, lesson) "
                                    "SELECT 'project', 'pr0', CASE WHEN i % 20 = 0 THEN 'procedure' ELSE 'fact' END, "
                                    "printf('Fact %d: the deploy script clears the cache before migration %d', i, i % 89), "
                                    "CASE WHEN i % 20 = 0 THEN 'auto' ELSE 'verified' END, 'user', i % 20 = 0 FROM k",
                                    "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<19999), "
                                    "m AS (SELECT id, revision, row_number() OVER (ORDER BY id) - 1 AS n FROM memories) "
                                    "INSERT INTO memory_usage_signals(memory_id, run_id, via, role, revision) "
                                    "SELECT m.id, 'r' || (k.i % 2003), 'cited', CASE WHEN k.i % 2 = 0 THEN 'developer' "
                                    "ELSE 'qa' END, m.revision FROM k JOIN m ON m.n = (k.i * 7919) % 10000",
                                    "UPDATE write_context SET applying=0",
                                }) {
                             if (auto r = tx.Exec(c, q); !r) return fail(r.error());
                           }
                           return {};
                         }),
        "fill");
  check(s->handle->Exec(ctx(), "INSERT INTO threads(id, project_id, provider, kind) VALUES('t0', 'pr0', 'claude', 'agent')"),
        "thread");
  std::string tasks = "[";
  for (int t = 1; t <= kSavedTasks; ++t) {
    if (t > 1) tasks += ",";
    tasks += R"({"id":"T)" + std::to_string(t) +
             R"(","title":"Task","goal":"g","depends_on":[],"files":[],"write_scope":["src/)" + std::to_string(t) +
             R"(/"],"acceptance":[],"test_profile":"","sources":[],"risk":"low","assignee":"w1"})";
  }
  tasks += "]";
  const std::string doc = R"({"summary":"Plan","kind":"feature","size":"s","tasks":)" + tasks +
                          R"(,"decisions_needed":[],"assumptions":[],"out_of_scope":[]})";
  check(s->handle->Exec(ctx(),
                        "INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, plan, pipeline) "
                        "VALUES('plan0', 't0', 'pr0', 'working', ?, ?, 2)",
                        {teamJSON(), doc}),
        "plan");
  s->plans = std::make_unique<store::planstore::Store>(*s->handle);
  auto p = s->plans->PlanForWork(ctx(), "plan0");
  if (!p) throw std::runtime_error(p.error().message());
  s->plan = std::move(*p);
  s->plan.work = store::PlanWork{};
  s->plan.work->status = "working";
  s->plan.work->repo_key = "repo0";
  s->plan.work->worktree = "/nowhere/tree";
  s->plan.work->checkpoint = R"({"plan":{"step":"tasks"}})";
  s->plan.tasks = std::vector<store::AgentTask>{};
  for (int t = 1; t <= kSavedTasks; ++t) {
    const std::string qa = "r" + std::to_string(t * 2 + 1), dev = "r" + std::to_string(t * 2);
    s->plan.tasks->push_back(store::AgentTask{
        .task_id = "T" + std::to_string(t), .status = "done", .worker_id = "w1",
        .evidence = R"({"dev_run_id":")" + dev + R"(","qa":{"verdict":")" + (t % 3 == 0 ? "fail" : "pass") +
                    R"(","run_id":")" + qa + R"(","summary":"s","checks":[]}})"});
  }
  // The first save scores the citations; the timed ones find them scored,
  // as every later engine save of the plan does.
  check(s->plans->SaveWork(ctx(), s->plan), "save work");
  return *s;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The save cannot run without its scoring, so each iteration times the whole
// save and, in a write of its own, the scoring of the same tasks alone (the
// look at the stored verdicts, which finds them unchanged, as a usage save
// does); the save without scoring is their difference.
void BM_WorkSaveOutcome(benchmark::State& state) {
  auto& s = scored();
  std::vector<double> with_ms, outcome_ms, without_ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    check(s.plans->SaveWork(ctx(), s.plan), "save work");
    const double with = ms_since(t0);
    double scoring = 0;
    check(s.handle->Write(ctx(),
                          [&](const Context& c, db::Tx& tx) -> Result<void> {
                            auto t1 = std::chrono::steady_clock::now();
                            if (auto r = store::lessonstore::ScoreChanges(c, tx, s.plan.id, *s.plan.tasks); !r) {
                              return r;
                            }
                            scoring = ms_since(t1);
                            return {};
                          }),
          "outcome");
    with_ms.push_back(with);
    outcome_ms.push_back(scoring);
    without_ms.push_back(std::max(with - scoring, 1e-6));
  }
  using morvalix::bench::percentile;
  const double with = percentile(with_ms, 0.5), without = percentile(without_ms, 0.5);
  state.counters["save_p50_ms"] = with;
  state.counters["outcome_p50_ms"] = percentile(outcome_ms, 0.5);
  state.counters["save_without_outcome_p50_ms"] = without;
  state.counters["outcome_ratio_p50"] = with / without;
  std::int64_t n = 0;
  check(s.handle->QueryRow(ctx(), "SELECT count(*) FROM memory_lesson_outcomes").Scan(n), "count outcomes");
  state.counters["scored_outcomes"] = static_cast<double>(n);
}
BENCHMARK(BM_WorkSaveOutcome)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
