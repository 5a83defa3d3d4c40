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
#include <string_view>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "server/internal/store/threadstore/testdb.h"
#include "server/internal/work/engine/engine.h"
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

  ~FakeClock() override;

  std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override;
  timefmt::Time Now() override;
  // Moves the time on and runs the timers that became due, on this thread.
  void Advance(std::chrono::nanoseconds d);
  void Set(timefmt::Time t);

 private:
  struct Entry {
    timefmt::Time at;
    std::function<void()> fn;
    bool live;
  };
  class Handle final : public Timer {
   public:
    Handle(FakeClock* c, std::shared_ptr<Entry> e) : c_(c), e_(std::move(e)) {}
    bool Stop() override;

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

  FakeRuns();
  ~FakeRuns() override;

  runs::Capacity Active() override;
  Result<void> Cancel(const Context&, const std::string& run_id) override;
  Result<std::vector<contract::TranscriptMessage>> ChatTranscript(const Context&, const std::string&) override;
  Result<void> RecoverInactive(const Context&, const std::string& run_id) override;
  std::vector<std::string> recovered;
  // Refused unless `accept` is set; accepted starts are kept and get the
  // ids "run1", "run2", ..., or the error in `refuse` when one is given.
  Result<std::string> StartRole(const Context&, const runs::RoleStart& s) override;
  bool accept = false;
  std::optional<Error> refuse;
  std::vector<runs::RoleStart> starts;
  void set(std::vector<runs::ActiveRole> roles);
};

class FakeBus final : public Publisher {
 public:
  FakeBus();
  ~FakeBus() override;

  Result<contract::Envelope> Append(const contract::Envelope& e) override;
  std::vector<contract::Envelope> of(const std::string& type);
  std::mutex mu;
  std::vector<contract::Envelope> events;
  bool fail_next = false;
};

// A memory service the test controls: it answers every query with a block
// naming the role, fails with `refuse`, and holds the queries of `holdPlan`
// until released.
class ControlledMemory final : public plans::RoleMemory {
 public:
  ControlledMemory();
  ~ControlledMemory() override;

  Result<runs::MemoryContext> RoleContext(const Context&, const plans::RoleQuery& q) override;
  // Waits up to 10 s until a held query is waiting.
  bool waitHeld();
  void release();
  std::vector<plans::RoleQuery> seen();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<plans::RoleQuery> queries;
  std::optional<Error> refuse;
  std::string holdPlan;
  int held = 0;
  bool released = false;
};

store::Worker worker(std::string id, std::string role, std::string provider = "claude");

// A JSON text parsed with its members in order. The parser is compiled here
// once: instantiated in each engine test file, it was a fifth of its code.
json::Ordered parse(std::string_view text);

std::string snapshot(std::vector<store::Worker> workers, std::optional<std::int64_t> token_budget = {},
                     std::int64_t runs = 40);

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

// The fixture's members are made in engine_test.cpp, once for every test
// file that uses it.
class Engine : public ::testing::Test {
 protected:
  Engine();
  ~Engine() override;

  void SetUp() override;
  void TearDown() override;

  void thread(const std::string& id, const std::string& project, const std::string& kind = "agent");

  Options options();
  Service& svc(Options o);
  Service& svc();
  // A role run of plan p1 ends as the run registry reports it.
  void end(const std::string& run, const std::string& text, const std::string& outcome = "run.completed");
  // A role run's end as the run registry reports it, handled before this returns.
  void ended(const runs::RoleEnd& e);
  // The engine learns of a run of the plan's checkpoint that still runs, the
  // way it does after a restart: the registry reports it to the recovery.
  void running(Service& s, const std::string& run_id, const std::string& plan_id = "p1");
  // A service whose runner is ready while no runner counts as available,
  // so its dispatcher starts no lane by itself.
  Service& ready(Options o);

  std::string team();

  // A plan row, then its work and tasks as the engine saves them.
  void seed(const Seed& s);

  store::Plan stored(const std::string& id = "p1");
  PlanCheckpoint storedCheckpoint(const std::string& id = "p1");
  // The stored plan as the engine would load it, read from the stores.
  ExecutionPtr loaded(const std::string& id = "p1");
  // The stored plan and its checkpoint changed by hand and written back the
  // way the engine writes them, for a state a test sets up mid-way.
  void edit(const std::function<void(store::Plan&, PlanCheckpoint&)>& fn, const std::string& id = "p1");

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
