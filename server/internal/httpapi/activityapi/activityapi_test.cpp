/*
 * Sends requests through a real mux to the real activity service over a test database and event
 * bus, and checks the exact status and body. The one replaced piece is the resolver for "job"
 * records, which a test can make fail to provoke the general error. Two threads in one project let
 * the tests tell thread scope from project scope.
 */
#include "server/internal/httpapi/activityapi/activityapi.h"

#include <gtest/gtest.h>

#include "server/internal/activity/activity.h"
#include "server/internal/activity/bus/bus.h"
#include "server/internal/activity/chat_origins.h"
#include "server/internal/replay/buffer.h"
#include "server/internal/replay/log.h"
#include "server/internal/store/eventstore/store.h"
#include "server/internal/store/threadstore/testdb.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::activityapi {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

// The routes on a real mux over the real feed, database and event bus.
class ActivityRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one')");
    db.exec("INSERT INTO threads(id, project_id, provider) VALUES ('c1', 'p1', 'claude'), ('c2', 'p1', 'claude')");
    activity::Options o;
    o.Store = activity::NewChatOrigins(*db);
    o.Publisher = activity::bus::NewPublisher(bus);
    // Captures the fixture so that `broken` is read at each call and can be flipped in the middle
    // of a test.
    o.Resolvers["job"] = [this](const Context&, const activity::Record&) -> Result<activity::State> {
      if (broken) return fail("job store unavailable");
      return activity::State{"render", "run", std::nullopt, std::nullopt, {}};
    };
    feed = activity::Service::New(std::move(o));
    // Picks the overload that wraps the service by reference, so the fixture must keep it alive as
    // long as the mux.
    Routes(mux, *feed);
  }
  testing::RecordingWriter call(const std::string& method, const std::string& target) {
    testing::RecordingWriter w;
    auto r = testing::make_request(method, target);
    mux.serve(w, r);
    return w;
  }

  // Each of the next members is built on the one before it, so their order must stay. The mux
  // comes after the feed and is therefore destroyed first, along with the handlers that refer to
  // it.
  TestDB db;
  store::eventstore::Store events{*db};
  replay::StoreLog log{events};
  replay::Buffer bus{log};
  std::unique_ptr<activity::Service> feed;
  http::Mux mux;
  bool broken = false;
};

TEST_F(ActivityRoutes, ListsAndAnswersErrorsWithCodes) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // An unknown thread with a bad scope answers 400, not 404: the scope is judged first. The bodies
  // include the newline that ends each JSON reply.
  const Case cases[] = {
      {"GET", "/v1/threads/c1/activity", 200, "{\"items\":[],\"project_count\":0}\n"},
      {"GET", "/v1/threads/c1/activity?scope=project", 200, "{\"items\":[],\"project_count\":0}\n"},
      {"GET", "/v1/threads/c1/activity?scope=all", 400, "{\"code\":\"activity_scope_invalid\"}\n"},
      {"GET", "/v1/threads/nope/activity", 404, "{\"code\":\"thread_not_found\"}\n"},
      {"GET", "/v1/threads/nope/activity?scope=all", 400, "{\"code\":\"activity_scope_invalid\"}\n"},
      {"POST", "/v1/threads/nope/activity/clear", 404, "{\"code\":\"thread_not_found\"}\n"},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }
}

TEST_F(ActivityRoutes, ScopesAndResolverFailures) {
  // The record belongs to c2, so for c1 the thread scope lists nothing but still counts 1 for the
  // project, while the project scope shows the item with its own thread_id.
  ASSERT_TRUE(feed->Record(kCtx, {"c2", "p1", "job", "j1", {}}));
  auto thread = call("GET", "/v1/threads/c1/activity");
  EXPECT_EQ(thread.body, "{\"items\":[],\"project_count\":1}\n");
  auto project = call("GET", "/v1/threads/c1/activity?scope=project");
  EXPECT_NE(project.body.find(R"("kind":"job","ref":"j1","title":"render","status":"run","detail":{},)"
                              R"("progress":null,"thread_id":"c2")"),
            std::string::npos)
      << project.body;
  // c1 has no items of its own, yet its listing fails, because the job of c2 is still resolved for
  // it.
  broken = true;
  auto failed = call("GET", "/v1/threads/c1/activity");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"code\":\"activity_unavailable\"}\n");
}

TEST_F(ActivityRoutes, ClearAnswers204AndPublishesOneChangeOnTheStream) {
  // Must come before the clear, so that the event arrives on a live subscription.
  auto sub = bus.Subscribe(kCtx, 0);
  ASSERT_TRUE(sub);
  auto w = call("POST", "/v1/threads/c1/activity/clear");
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.body, "");
  std::vector<contract::Envelope> got;
  while (auto e = sub->Events->TryReceive()) got.push_back(*e);
  // Nothing was recorded in this test, so one change is published even when there is nothing to
  // hide.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "activity.changed");
  EXPECT_EQ(got[0].thread_id, "c1");
  EXPECT_EQ(got[0].project_id, "p1");
  EXPECT_EQ(got[0].payload, R"({"project_id":"p1","thread_id":"c1"})");
  EXPECT_GT(got[0].server_cursor, 0);
}

}  // namespace
}  // namespace morvalix::httpapi::activityapi
