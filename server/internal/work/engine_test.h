// Test fixture of the work engine: a migrated SQLite file in a temporary
// folder with the real record stores over it, a fake clock, a fake run
// registry and a bus that keeps what was published. Plans are seeded through
// the stores the way the engine saves them.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/jsonread/parse.h"
#include "server/internal/store/threadstore/testdb.h"
#include "server/internal/work/service.h"
#include "server/internal/work/stores.h"

namespace morvalix::work::testing {

using store::testing::kCtx;

inline timefmt::Time at(const std::string& text) { return *timefmt::parse_rfc3339(text); }

// Waits up to 10 s for cond.
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class FakeClock final : public Clock {
 public:
  explicit FakeClock(timefmt::Time start) : now_(start) {}

  std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    auto entry = std::make_shared<Entry>(Entry{now_ + d, std::move(fn), true});
    timers_.push_back(entry);
    return std::make_unique<Handle>(this, entry);
  }
  timefmt::Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Moves the time on and runs the timers that became due, on this thread.
  void Advance(std::chrono::nanoseconds d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      for (auto& t : timers_) {
        if (t->live && t->at <= now_) {
          t->live = false;
          due.push_back(std::move(t->fn));
        }
      }
    }
    for (auto& fn : due) fn();
  }
  void Set(timefmt::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  struct Entry {
    timefmt::Time at;
    std::function<void()> fn;
    bool live;
  };
  class Handle final : public Timer {
   public:
    Handle(FakeClock* c, std::shared_ptr<Entry> e) : c_(c), e_(std::move(e)) {}
    bool Stop() override {
      std::lock_guard lock(c_->mu_);
      return std::exchange(e_->live, false);
    }

   private:
    FakeClock* c_;
    std::shared_ptr<Entry> e_;
  };
  std::mutex mu_;
  timefmt::Time now_;
  std::vector<std::shared_ptr<Entry>> timers_;
};

class FakeRuns final : public Runs {
 public:
  std::mutex mu;
  runs::Capacity active;
  std::vector<std::string> cancelled;

  runs::Capacity Active() override {
    std::lock_guard lock(mu);
    return active;
  }
  Result<void> Cancel(const Context&, const std::string& run_id) override {
    std::lock_guard lock(mu);
    cancelled.push_back(run_id);
    return {};
  }
  Result<std::vector<contract::TranscriptMessage>> ChatTranscript(const Context&, const std::string&) override {
    return std::vector<contract::TranscriptMessage>{};
  }
  Result<void> RecoverInactive(const Context&, const std::string& run_id) override {
    std::lock_guard lock(mu);
    recovered.push_back(run_id);
    return {};
  }
  std::vector<std::string> recovered;
  // Refused unless `accept` is set; accepted starts are kept and get the
  // ids "run1", "run2", ..., or the error in `refuse` when one is given.
  Result<std::string> StartRole(const Context&, const runs::RoleStart& s) override {
    std::lock_guard lock(mu);
    if (!accept) return fail("no role runs in these tests");
    if (refuse) return fail(*refuse);
    starts.push_back(s);
    return "run" + std::to_string(starts.size());
  }
  bool accept = false;
  std::optional<Error> refuse;
  std::vector<runs::RoleStart> starts;
  void set(std::vector<runs::ActiveRole> roles) {
    std::lock_guard lock(mu);
    active = {};
    for (auto& r : roles) {
      ++active.Total;
      if (r.Role == "developer" || r.Role == "custom") ++active.Developers;
      active.Runs.push_back(std::move(r));
    }
  }
};

class FakeBus final : public Publisher {
 public:
  Result<contract::Envelope> Append(const contract::Envelope& e) override {
    std::lock_guard lock(mu);
    if (fail_next) {
      fail_next = false;
      return fail("bus closed");
    }
    events.push_back(e);
    return e;
  }
  std::vector<contract::Envelope> of(const std::string& type) {
    std::lock_guard lock(mu);
    std::vector<contract::Envelope> out;
    for (const auto& e : events) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  std::mutex mu;
  std::vector<contract::Envelope> events;
  bool fail_next = false;
};

// A memory service the test controls: it answers every query with a block
// naming the role, fails with `refuse`, and holds the queries of `holdPlan`
// until released.
class ControlledMemory final : public plans::RoleMemory {
 public:
  Result<runs::MemoryContext> RoleContext(const Context&, const plans::RoleQuery& q) override {
    std::unique_lock lock(mu);
    queries.push_back(q);
    if (!holdPlan.empty() && q.PlanID == holdPlan) {
      ++held;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    if (refuse) return fail(*refuse);
    runs::MemoryContext m;
    m.text = "## Project rules\n- rule for " + q.Role + "\n";
    m.manifest.records = {"mem-1"};
    return m;
  }
  // Waits up to 10 s until a held query is waiting.
  bool waitHeld() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return held > 0; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  std::vector<plans::RoleQuery> seen() {
    std::lock_guard lock(mu);
    return queries;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<plans::RoleQuery> queries;
  std::optional<Error> refuse;
  std::string holdPlan;
  int held = 0;
  bool released = false;
};

inline store::Worker worker(std::string id, std::string role, std::string provider = "claude") {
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

inline std::string snapshot(std::vector<store::Worker> workers, std::optional<std::int64_t> token_budget = {},
                            std::int64_t runs = 40) {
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

struct SeedTask {
  std::string id;
  std::string status = "pending";
  std::string worker = "w2";
  std::vector<std::string> depends_on = {};
  std::vector<std::string> scope = {"src/"};
  std::vector<std::string> resources = {};
  std::string evidence = "{}";
};

struct Seed {
  std::string id = "p1";
  std::string thread = "t1";
  std::string project = "pa";
  std::string status = "working";
  std::int64_t pipeline = 1;
  std::string summary = "Add a flag";
  std::vector<SeedTask> tasks = {};
  std::string checkpoint = R"({"plan":{"step":"tasks"}})";
  std::string worktree = "";
  std::string repo_key = "repo-a";
  std::string team = "";
  std::string created_at = "2026-03-01T08:00:00Z";
};

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name, path, position) VALUES('pa', 'Alpha', '/a', 0), "
             "('pb', 'Beta', '/b', 1)");
    thread("t1", "pa");
  }
  void TearDown() override {
    if (svc_) svc_->Close();
  }

  void thread(const std::string& id, const std::string& project, const std::string& kind = "agent") {
    db_.exec("INSERT INTO threads(id, project_id, provider, kind, title) VALUES(?, ?, 'claude', ?, ?)",
             {id, project, kind, "Thread " + id});
  }

  Options options() {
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
  Service& svc(Options o) {
    svc_ = std::make_unique<Service>(std::move(o));
    return *svc_;
  }
  Service& svc() { return svc(options()); }
  // A role run of plan p1 ends as the run registry reports it.
  void end(const std::string& run, const std::string& text, const std::string& outcome = "run.completed") {
    runs::RoleEnd e;
    e.RunID = run;
    e.PlanID = "p1";
    e.ThreadID = "t1";
    e.Outcome = outcome;
    e.Text = text;
    svc_->roleEnded(e);
  }
  // A service whose runner is ready while no runner counts as available,
  // so its dispatcher starts no lane by itself.
  Service& ready(Options o) {
    o.Available = [] { return false; };
    Service& s = svc(std::move(o));
    s.RunnerReady();
    EXPECT_TRUE(eventually([&] { return s.runnerReady(); }));
    return s;
  }

  std::string team() {
    return snapshot({worker("w1", "lead"), worker("w2", "developer"), worker("w3", "reviewer", "codex"),
                     worker("w4", "qa")});
  }

  // A plan row, then its work and tasks as the engine saves them.
  void seed(const Seed& s) {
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

  store::Plan stored(const std::string& id = "p1") {
    auto p = plans_.PlanForWork(kCtx, id);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : store::Plan{};
  }
  PlanCheckpoint storedCheckpoint(const std::string& id = "p1") {
    auto p = stored(id);
    auto pc = decodeCheckpoint(p.work ? p.work->checkpoint : "{}", std::nullopt);
    EXPECT_TRUE(pc) << pc.error().message();
    return pc ? std::move(*pc) : PlanCheckpoint{};
  }
  ExecutionPtr loaded(const std::string& id = "p1") {
    std::lock_guard lock(svc_->mu());
    auto x = svc_->load(kCtx, id);
    EXPECT_TRUE(x) << x.error().message();
    return x ? std::move(*x) : nullptr;
  }

  store::testing::TestDB db_;
  store::threadstore::Store threads_{*db_};
  store::planstore::Store plans_{*db_};
  store::projectstore::Store projects_{*db_};
  store::planthread::Store messages_{*db_};
  RecordStores stores_{threads_, plans_, projects_, messages_};
  FakeClock clock_{at("2026-03-01T10:00:00Z")};
  FakeRuns runs_;
  FakeBus bus_;
  int ids_ = 0;
  std::unique_ptr<Service> svc_;
};

}  // namespace morvalix::work::testing
