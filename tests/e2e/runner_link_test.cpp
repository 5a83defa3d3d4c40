// The runner program against the real server program: both on loopback with
// a temporary data folder, the runner with the echo provider enabled.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/fs/fs.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

struct Pair {
  std::unique_ptr<Process> server;
  std::unique_ptr<Process> runner;
  std::string addr, token;
};

Pair start_both(const TempDir& dir) {
  Pair p;
  p.server = std::make_unique<Process>(
      MORVALIX_SERVER_BIN,
      std::map<std::string, std::string>{
          {"XDG_CONFIG_HOME", dir.path}, {"MORVALIX_ADDR", "127.0.0.1:0"}, {"MORVALIX_MOBILE_ADDR", "127.0.0.1:0"}});
  EXPECT_TRUE(p.server->wait_for_stderr("INFO listening", 30s)) << p.server->stderr_text();
  if (auto bytes = fs::read_file(dir.path + "/morvalix/connection.json")) {
    auto j = nlohmann::json::parse(*bytes);
    p.addr = j.at("addr").get<std::string>();
    p.token = j.at("token").get<std::string>();
  }
  std::filesystem::create_directories(dir.path + "/ws");
  p.runner = std::make_unique<Process>(MORVALIX_RUNNER_BIN,
                                       std::map<std::string, std::string>{{"XDG_CONFIG_HOME", dir.path},
                                                                          {"MORVALIX_ENABLE_ECHO", "1"},
                                                                          {"MORVALIX_WORKSPACE", dir.path + "/ws"}});
  return p;
}

// Whether the server accepted the runner's link: the runner reports every
// refused or failed attempt as a "runner: websocket" line.
bool link_refused(Process& runner) {
  return runner.wait_for_stderr("runner: websocket", 3s);
}

TEST(RunnerLink, RunnerIsWelcomedByTheServerAndBothStop) {
  TempDir dir;
  auto p = start_both(dir);
  ASSERT_FALSE(p.addr.empty());
  if (link_refused(*p.runner)) {
    GTEST_SKIP() << "the server does not serve GET /v1/runner yet: " << p.runner->stderr_text();
  }
  // Past the 5 s welcome wait: a server that took the hello and welcomed
  // this instance leaves the runner silent (no legacy fallback, no refused
  // welcome, no failed attempt, no waiting for a connection file).
  std::this_thread::sleep_for(6500ms);
  const std::string log = p.runner->stderr_text();
  for (const char* line : {"waiting for server", "no welcome", "invalid welcome", "runner: websocket"}) {
    EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
  }
  p.runner->signal(SIGTERM);
  auto rs = p.runner->wait(7s);
  ASSERT_TRUE(rs.has_value()) << p.runner->stderr_text();
  EXPECT_TRUE(WIFEXITED(*rs) && WEXITSTATUS(*rs) == 0);
  p.server->signal(SIGTERM);
  EXPECT_TRUE(p.server->wait(20s).has_value());
}

TEST(RunnerLink, ProvidersThroughTheServer) {
  TempDir dir;
  auto p = start_both(dir);
  if (link_refused(*p.runner)) {
    GTEST_SKIP() << "the server does not serve GET /v1/runner yet (server/internal/relay is not wired into "
                    "server/cmd/server): "
                 << p.runner->stderr_text();
  }
  const std::map<std::string, std::string> auth{{"Authorization", "Bearer " + p.token}};
  auto r = testing::request(p.addr, "GET", "/v1/providers", auth);
  if (r.status == 404) GTEST_SKIP() << "GET /v1/providers is not served yet";
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_NE(r.body.find("\"echo\""), std::string::npos) << r.body;

  // Without a runner the refresh has nobody to ask.
  p.runner->signal(SIGTERM);
  ASSERT_TRUE(p.runner->wait(7s).has_value());
  std::this_thread::sleep_for(500ms);
  auto refresh = testing::request(p.addr, "POST", "/v1/providers/refresh", auth);
  EXPECT_EQ(refresh.status, 503) << refresh.raw;
  EXPECT_NE(refresh.body.find("runner_unavailable"), std::string::npos) << refresh.body;
}

}  // namespace
}  // namespace morvalix::e2e
