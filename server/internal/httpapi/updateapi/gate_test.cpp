/*
 * Tests the gate at three levels: the path rules alone, a closed gate driven through HTTP calls,
 * and an open gate at construction. The HTTP test sends its requests through Guard around a mux
 * holding the gate's own routes, as one sequence in which later steps depend on the state left by
 * earlier ones. Fake services record what the gate tells them.
 */
#include "server/internal/httpapi/updateapi/gate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/recording_writer.h"

namespace morvalix::updateapi {
namespace {

// Both fakes write to one log, so the order of calls across services can be compared. An entry is
// the name, a colon and the reason, so "work:" alone means the service's gate was opened. The log
// is held by reference and must outlive the fake.
struct FakeService : WorkGate {
  FakeService(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  void SetWorkGate(std::string reason) override { log.push_back(name + ":" + reason); }
  int UpdateActivity() override { return activity; }
  std::vector<std::string>& log;
  std::string name;
  int activity = 0;
};

TEST(Gate, StartsWork) {
  struct Case {
    std::string method, path;
    bool starts;
  };
  // The rows pair near misses: the same path with another method, "/v1/Runs" with a capital,
  // "suggestion" instead of "suggest", and a project id that is empty or contains a slash.
  const Case cases[] = {
      {"POST", "/v1/runs", true},
      {"GET", "/v1/runs", false},
      {"PATCH", "/v1/runs", true},
      {"POST", "/v1/terminal-sessions", true},
      {"POST", "/v1/update/terminal", true},
      {"POST", "/v1/threads/t1/plans", true},
      {"POST", "/v1/threads/t1/agent", true},
      {"POST", "/v1/threads/t1/messages", false},
      {"POST", "/v1/plans/p1/cancel", false},
      {"POST", "/v1/plans/p1/permissions", false},
      {"POST", "/v1/plans/p1/dequeue", false},
      {"POST", "/v1/plans/p1/start", true},
      {"PATCH", "/v1/plans/p1", true},
      {"DELETE", "/v1/plans/p1", false},
      {"POST", "/v1/Runs", false},
      {"POST", "/v1/projects/p1/team/suggest", true},
      {"GET", "/v1/projects/p1/team/suggest", false},
      {"POST", "/v1/projects/p1/team/suggestion/j1/stop", false},
      {"POST", "/v1/projects/p1/team/suggestion/apply", false},
      {"POST", "/v1/projects//team/suggest", false},
      {"POST", "/v1/projects/a/b/team/suggest", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Gate::startsWork(c.method, c.path), c.starts) << c.method << " " << c.path;
}

TEST(Gate, ArmedGateRefusesWorkUntilCleared) {
  std::vector<std::string> log;
  FakeService runs(log, "runs"), work(log, "work");
  Gate gate(&runs, &work, true);
  // The order is part of the expectation: work is told before runs, here and when the gate is
  // cleared below.
  EXPECT_EQ(log, (std::vector<std::string>{"work:update_required", "runs:update_required"}));

  http::Mux mux;
  gate.Routes(mux);
  // Catches the paths the gate does not register, so a 200 from them shows that Guard let the
  // request through.
  mux.handle("/", [](http::ResponseWriter& w, http::Request&) { w.write("served"); });
  auto api = gate.Guard(mux.handler());

  auto call = [&](std::string method, std::string path, std::string body = "") {
    testing::RecordingWriter w;
    auto r = testing::make_request(std::move(method), std::move(path), std::move(body));
    api(w, r);
    return w;
  };
  auto refused = call("POST", "/v1/runs");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"code\":\"update_required\"}\n");
  EXPECT_EQ(call("PATCH", "/v1/plans/x").status, 409);
  EXPECT_EQ(call("POST", "/v1/plans/x/cancel").status, 200);
  EXPECT_EQ(call("GET", "/v1/runs").status, 200);
  // Closed, the gate answers before the route's own handler; once cleared, the same request gets
  // that handler's 204.
  EXPECT_EQ(call("POST", "/v1/update/terminal").status, 409);

  // Set after the gate was built, to show that the counts are asked for on each request. Two runs
  // alone make busy true.
  runs.activity = 2;
  auto state = call("GET", "/v1/update/state");
  EXPECT_EQ(state.body, "{\"required\":true,\"draining\":false,\"terminals\":0,\"runs\":2,\"work\":0,\"busy\":true}\n");

  // Three ways to fail: an integer below zero, a string where a bool belongs, and text that does
  // not parse.
  EXPECT_EQ(call("PUT", "/v1/update/state", R"({"terminals":-1})").status, 400);
  EXPECT_EQ(call("PUT", "/v1/update/state", R"({"required":"yes"})").status, 400);
  EXPECT_EQ(call("PUT", "/v1/update/state", "not json").status, 400);

  // Drops the entries from construction, so the comparison below sees only what came after.
  log.clear();
  auto cleared = call("PUT", "/v1/update/state", R"({"required":false,"draining":false,"terminals":1})");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "{\"required\":false,\"draining\":false,\"terminals\":1,\"runs\":2,\"work\":0,\"busy\":true}\n");
  EXPECT_EQ(log, (std::vector<std::string>{"work:", "runs:"}));
  EXPECT_EQ(call("POST", "/v1/runs").status, 200);
  EXPECT_EQ(call("POST", "/v1/update/terminal").status, 204);

  // Leaves out "required", which falls back to false, so draining alone must close the gate again.
  EXPECT_EQ(call("PUT", "/v1/update/state", R"({"draining":true})").status, 200);
  EXPECT_EQ(call("POST", "/v1/runs").status, 409);
}

TEST(Gate, UnarmedGateTouchesNoService) {
  std::vector<std::string> log;
  FakeService runs(log, "runs"), work(log, "work");
  Gate gate(&runs, &work, false);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(gate.reason(), "");
}

}  // namespace
}  // namespace morvalix::updateapi
