// The work engine's hot paths:
// - pick with 50 and with 500 ready candidates against 50 active lanes (the
//   500 case should stay within 15 times the 50 case);
// - one dispatch pass over 12 and over 24 scheduled plans of 8 tasks each,
//   on a real SQLite file (24 within 2.5 times 12);
// - a plan checkpoint decoded and encoded again at about 10 KB and 1 MB (1 MB
//   within 150 times 10 KB);
// - Capacity once a snapshot is published, with 1 and with 200 scheduled
//   plans (within 1.5 times: it is one atomic load and a copy).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/store/db/db.h"
#include "server/internal/work/service.h"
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
    std::lock_guard lock(e.svc->mu());
    check(e.svc->dispatch(ctx()), "dispatch");
  }
}
BENCHMARK(BM_DispatchPass)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Capacity(benchmark::State& state) {
  auto& e = engine(static_cast<int>(state.range(0)));
  {
    std::lock_guard lock(e.svc->mu());
    check(e.svc->emitCapacityFrom(ctx(), nullptr), "publish capacity");
  }
  for (auto _ : state) {
    auto snap = e.svc->Capacity(ctx());
    if (!snap) throw std::runtime_error(snap.error().message());
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_Capacity)->Arg(1)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
