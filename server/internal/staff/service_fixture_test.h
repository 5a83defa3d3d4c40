// The staff service's test fixture: a migrated database (the staff store
// fixture's two projects), a staff folder in a temporary folder, a test
// clock and fakes of the run registry, the quota source and the memory.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>

#include <gtest/gtest.h>

#include "server/internal/staff/integration/app/app.h"
#include "server/internal/staff/service.h"
#include "server/internal/store/staff_context.h"
#include "server/internal/store/staffstore/testfixture_test.h"

namespace morvalix::staff::testing {

using namespace std::chrono_literals;
using store::staffstore::testing::at;
using store::staffstore::testing::kCtx;
namespace fsys = std::filesystem;

// The run registry as the staff service sees it: each start is answered
// with the next run id or the refusal the test set.
class FakeRuns final : public Runs {
 public:
  Result<void> Cancel(const Context&, const std::string& run_id) override {
    std::lock_guard lock(mu);
    cancelled.push_back(run_id);
    return {};
  }
  Result<std::string> StartRole(const Context&, const runs::RoleStart& req) override {
    std::string id;
    {
      std::lock_guard lock(mu);
      starts.push_back(req);
      if (refuse) return fail(*refuse);
      id = "run-" + std::to_string(starts.size());
    }
    if (started) started(id, req);
    return id;
  }
  // Called after a start was taken, before it is answered.
  std::function<void(const std::string& run_id, const runs::RoleStart& req)> started;
  std::mutex mu;
  std::optional<Error> refuse;
  std::vector<runs::RoleStart> starts;
  std::vector<std::string> cancelled;
};

class FakeQuotas final : public QuotaSource {
 public:
  Result<std::vector<store::ProviderQuota>> Quotas(const Context&) override { return quotas; }
  std::vector<store::ProviderQuota> quotas;
};

class FakeMemory final : public Memory {
 public:
  Result<runs::MemoryContext> RoleContext(const Context& ctx, const RoleQuery& q) override {
    queries.push_back(q);
    agents.push_back(store::StaffAgent(ctx));
    return runs::MemoryContext{.text = "remembered"};
  }
  std::vector<RoleQuery> queries;
  std::vector<std::string> agents;
};

// A temporary folder, removed with everything in it.
struct Folder {
  Folder() {
    std::string tmpl = (fsys::temp_directory_path() / "staff-runs-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
  std::string path;
};

// Polls done every 5 ms until it holds or the limit passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline schedule::Schedule daily(std::string tz = "Europe/Istanbul") {
  return schedule::Schedule{.Kind = "daily", .At = "09:00", .TZ = std::move(tz)};
}

class StaffServiceTest : public store::staffstore::testing::StaffTest {
 protected:
  StaffServiceTest()
      : clock(std::make_shared<TestClock>(at("2026-03-25T06:00:00Z"))),
        service(Options{.Store = &store,
                        .Runs = &runs,
                        .Quotas = &quotas,
                        .Memory = &memory,
                        .Clock = clock,
                        .NewID = [this] { return "id" + std::to_string(++ids); },
                        .Dir = folder.path + "/staff",
                        .Integrations = std::make_shared<const integration::Registry>(
                            std::vector<std::shared_ptr<integration::Integration>>{
                                std::make_shared<integration::app::Channel>(nullptr, [] { return "n"; })}),
                        .LocalZone = "UTC"}) {}

  // An enabled agent "Scout" with one routine "Prices".
  sst::Agent scout(std::int64_t minutes = 20, std::string permission = "") {
    AgentInput in;
    in.Name = "Scout";
    in.Provider = "claude";
    in.Instructions = "Watch the prices.";
    in.Permission = std::move(permission);
    in.MaxMinutes = minutes;
    in.Schedule = daily();
    in.Enabled = true;
    in.Routines = {RoutineInput{.Name = "Prices", .Schedule = daily(), .Enabled = true}};
    auto a = service.Create(kCtx, "p1", in);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : sst::Agent{};
  }
  std::string routineOf(const sst::Agent& a) {
    auto r = store.Routines(kCtx, a.ID);
    EXPECT_TRUE(r && !r->empty());
    return r && !r->empty() ? r->front().ID : "";
  }
  sst::Run stored(const std::string& id) {
    auto r = store.Run(kCtx, id);
    EXPECT_TRUE(r) << id;
    return r ? *r : sst::Run{};
  }
  // The registry's end of the n-th started role run.
  runs::RoleEnd end(std::size_t n, std::string outcome, std::string code = "") {
    const runs::RoleStart& req = runs.starts.at(n);
    return runs::RoleEnd{.RunID = "run-" + std::to_string(n + 1),
                         .ThreadID = req.ThreadID,
                         .Outcome = std::move(outcome),
                         .Failure = {.Code = std::move(code)},
                         .Request = req};
  }

  Folder folder;
  std::atomic<int> ids{0};
  FakeRuns runs;
  FakeQuotas quotas;
  FakeMemory memory;
  std::shared_ptr<TestClock> clock;
  Service service;
};

}  // namespace morvalix::staff::testing
