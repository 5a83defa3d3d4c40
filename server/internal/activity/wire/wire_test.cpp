/*
 * Wires the activity service to a test database, an event log, a bus and a mux, then drives it
 * from two sides. An item recorded through the service is read back over HTTP with its job detail,
 * and a job event appended to the bus must lead to one more activity.changed event. The second
 * path is judged by counting rows in the events table.
 */
#include "server/internal/activity/wire/wire.h"

#include <thread>

#include <gtest/gtest.h>

#include "server/internal/replay/log.h"
#include "server/internal/store/eventstore/store.h"
#include "server/internal/store/threadstore/testdb.h"
#include "tests/support/recording_writer.h"

namespace morvalix::activity::wire {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

// Answers the same record whatever the id, so the detail in the response is predictable: the 250
// here comes out there as cost_usd 2.5.
struct Jobs : resolve::Jobs {
  Result<resolve::JobRecord> Job(const Context&, const std::string&) override {
    return resolve::JobRecord{"image", "running", "", "2026-12-17T10:00:00Z", 250, 0};
  }
};

// The wired feed end to end: a recorded job is listed through the routes and
// a "job.updated" on the bus notifies its thread.
TEST(ActivityWiring, ListsThroughTheRoutesAndFollowsTheBus) {
  // Later objects refer to earlier ones and locals are destroyed in reverse order, so the database
  // has to be declared first to outlive its users.
  TestDB db;
  db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one')");
  db.exec("INSERT INTO threads(id, project_id, provider) VALUES ('c1', 'p1', 'claude')");
  store::eventstore::Store events{*db};
  replay::StoreLog log{events};
  replay::Buffer bus{log};
  http::Mux mux;
  ActivityDependencies deps;
  deps.Database = &*db;
  deps.Events = &bus;
  deps.Readers.Jobs = std::make_shared<Jobs>();
  auto svc = Activity(kCtx, mux, deps);
  ASSERT_TRUE(svc) << svc.error().message();

  EXPECT_TRUE((*svc)->Record(kCtx, {"c1", "p1", "design", "d", {}}).error().is(ErrKind));
  ASSERT_TRUE((*svc)->Record(kCtx, {"c1", "p1", "job", "j1", {}}));
  testing::RecordingWriter w;
  auto req = testing::make_request("GET", "/v1/threads/c1/activity");
  mux.serve(w, req);
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find(R"("detail":{"cost_usd":2.5,"error_code":"","job_type":"image"})"), std::string::npos)
      << w.body;

  contract::Envelope e;
  e.event_id = "media:1";
  e.project_id = "p1";
  e.occurred_at = "2026-12-17T10:00:00Z";
  e.type = "job.updated";
  e.payload = R"({"job":{"id":"j1","status":"running"}})";
  ASSERT_TRUE(bus.Append(e));
  auto count = [&] { return db.count("SELECT count(*) FROM events WHERE type = 'activity.changed'"); };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The notice for the job update may arrive after Append returns, hence the polling; the 20
  // seconds only bound a failing run.
  while (count() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count(), 2);  // the Record above, then the job update
  (*svc)->Stop();
}

}  // namespace
}  // namespace morvalix::activity::wire
