// The real desktop program with the native host test server as its server:
// what only the whole program shows (the services' phase, the exit on
// SIGTERM) and the frames the real service never sends.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/native_host_server.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

extern char** environ;

namespace morvalix::desktop::native_browser::link {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::NativeHostServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The processes whose command line names `root` and a Chromium.
int chromiums_under(const fs::path& root) {
  int n = 0;
  for (const auto& cmd : testing::command_lines()) {
    n += cmd.find(root.string()) != std::string::npos && cmd.find("chrom") != std::string::npos;
  }
  return n;
}

std::string request(const std::string& id, const std::string& action, const std::string& guest,
                    const std::string& rest = "") {
  return R"({"type":"request","id":")" + id + R"(","action":")" + action + R"(","guest_id":")" + guest + "\"" + rest +
         "}";
}

class DesktopLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STRNE(testing::programs::native_host_server(), "");
    root_ = fs::temp_directory_path() / ("desktop-link-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    desktop_path_ = NativeHostServer::place(root_ / "bin");
  }
  void TearDown() override {
    if (desktop_) {
      desktop_->signal(SIGTERM);
      (void)desktop_->wait(30s);
      desktop_.reset();
    }
    // A server the desktop left behind (it was killed) ends here, and so
    // does its runner, which would otherwise dial the gone server for ever.
    (void)server_.order({{"order", "exit"}, {"status", 0}}, 2s);
    for (const auto& [pid, cmd] : testing::processes()) {
      if (cmd.find(root_.string()) == std::string::npos) continue;
      ::kill(pid, SIGKILL);
      EXPECT_TRUE(eventually([pid = pid] { return testing::process_ended(pid); }, 10s)) << cmd;
    }
    fs::remove_all(root_);
  }

  // The desktop in a home of its own; `withhold`: its server refuses the
  // health probe until told otherwise.
  void launch(bool withhold) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* name : {"MORVALIX_CONNECTION_FILE", "MORVALIX_INSTANCE", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      env.erase(name);
    }
    env["HOME"] = (root_ / "home").string();
    env["XDG_CONFIG_HOME"] = (root_ / "config").string();
    env["SHELL"] = "/bin/sh";
    env[NativeHostServer::kControlVariable] = (root_ / "control").string();
    if (withhold) env[NativeHostServer::kHealthVariable] = "withhold";
    fs::create_directories(root_ / "home");
    desktop_ = std::make_unique<testing::Process>(desktop_path_.string(), env);
    ASSERT_TRUE(server_.wait(60s)) << desktop_->stderr_text();
  }

  json order(const json& o) { return server_.order(o); }
  // The raw link's next message other than an event, or its end.
  json next_answer(std::chrono::milliseconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      auto got = order({{"order", "raw_read"}, {"ms", 1000}});
      if (got.contains("timeout")) continue;
      if (!got.contains("message")) return got;
      auto m = json::parse(got["message"].get<std::string>());
      if (m.value("type", "") != "event") return m;
    }
    return {{"timeout", true}};
  }

  fs::path root_;
  fs::path desktop_path_;
  NativeHostServer server_{fs::temp_directory_path() / ("desktop-link-" + std::to_string(::getpid())) / "control"};
  std::unique_ptr<testing::Process> desktop_;
};

TEST_F(DesktopLink, WaitsForReadyServesAGuestAndEndsCleanlyOnSigterm) {
  launch(true);
  // Services not "ready": no attempt at the route.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(server_.attempts().empty());
  ASSERT_EQ(order({{"order", "health"}, {"answer", true}}), json::object());
  ASSERT_TRUE(eventually([&] { return server_.upgrades().size() == 1; }, 60s));

  auto opened = server_.open_linked("p1");
  ASSERT_TRUE(opened.contains("guest")) << opened.dump();
  const std::string guest = opened["guest"];
  EXPECT_GT(chromiums_under(root_), 0);
  auto prepared = order({{"order", "prepare"}, {"guest", guest}, {"user", false}, {"run_id", "r1"}, {"action", "run"}});
  ASSERT_TRUE(prepared.contains("changed")) << prepared.dump();
  auto two = order({{"order", "cdp"},
                    {"guest", guest},
                    {"method", "Runtime.evaluate"},
                    {"params", {{"expression", "1+1"}, {"returnByValue", true}}},
                    {"admitted", true}});
  ASSERT_TRUE(two.contains("result")) << two.dump();
  EXPECT_EQ(two["result"]["result"]["value"], 2);

  const pid_t pid = desktop_->pid();
  desktop_->signal(SIGTERM);
  EXPECT_EQ(desktop_->wait(30s), std::optional<int>(0)) << desktop_->stderr_text();
  desktop_.reset();
  // Nothing of the program is left: no thread of it, no browser it started.
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(pid) / "task"));
  EXPECT_TRUE(eventually([&] { return chromiums_under(root_) == 0; }, 10s));
  // The server was stopped with it; its guest ended with the link before.
  EXPECT_TRUE(eventually([&] { return order({{"order", "state"}}).contains("error"); }, 10s));
}

// Killed, the desktop runs no clean-up of its own: its guests' browsers end
// because their pipes do.
TEST_F(DesktopLink, AKilledDesktopLeavesNoBrowserBehind) {
  launch(false);
  ASSERT_TRUE(eventually([&] { return server_.upgrades().size() == 1; }, 60s));
  auto opened = server_.open_linked("p1");
  ASSERT_TRUE(opened.contains("guest")) << opened.dump();
  ASSERT_GT(chromiums_under(root_), 0);
  desktop_->signal(SIGKILL);
  (void)desktop_->wait(10s);
  desktop_.reset();
  EXPECT_TRUE(eventually([&] { return chromiums_under(root_) == 0; }, 10s));
}

TEST_F(DesktopLink, ABinaryMessageOrACloseFrameEndsTheLinkAndItsGuests) {
  launch(true);
  ASSERT_EQ(order({{"order", "upgrades"}, {"mode", "raw"}}), json::object());
  ASSERT_EQ(order({{"order", "health"}, {"answer", true}}), json::object());
  ASSERT_EQ(order({{"order", "raw_wait"}, {"ms", 60000}}), (json{{"ok", true}}));
  for (const char* kind : {"binary", "close"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(order({{"order", "raw_send"}, {"kind", "text"}, {"data", request("O1", "open", "ng_a", R"(,"project_id":"p1")")}})["ok"]);
    auto opened = next_answer(60s);
    ASSERT_EQ(opened, (json{{"type", "response"}, {"id", "O1"}, {"result", {{"native_guest", "ng_a"}}}}));

    ASSERT_TRUE(order({{"order", "raw_send"}, {"kind", kind}, {"data", "{}"}})["ok"]);
    const auto sent = Clock::now();
    // No answer, the link ends at once.
    EXPECT_EQ(next_answer(3s), (json{{"ended", true}}));
    EXPECT_LT(Clock::now() - sent, 2s);
    // A new one, where the guest is gone. The desktop tries again 500 ms
    // after a link ends; the bound leaves a loaded machine room for the dial.
    ASSERT_EQ(order({{"order", "raw_wait"}, {"ms", 5000}}), (json{{"ok", true}}));
    const auto upgrades = server_.upgrades();
    ASSERT_GE(upgrades.size(), 2u);
    EXPECT_LT(upgrades.back() - sent, 3s);
    ASSERT_TRUE(order({{"order", "raw_send"}, {"kind", "text"}, {"data", request("C1", "close", "ng_a")}})["ok"]);
    EXPECT_EQ(next_answer(10s), (json{{"type", "response"}, {"id", "C1"}, {"error", {{"code", "browser_not_found"}}}}));
  }
}

TEST_F(DesktopLink, FollowsARestartedServerToItsNewAddressAndToken) {
  launch(false);
  ASSERT_TRUE(eventually([&] { return server_.upgrades().size() == 1; }, 60s));
  const auto before = order({{"order", "state"}});
  // The server crashes; the desktop starts it again, on a new port with a
  // new token, and the link dials that one.
  (void)server_.order({{"order", "exit"}, {"status", 1}}, 2s);
  json after;
  EXPECT_TRUE(eventually(
      [&] {
        after = server_.order({{"order", "state"}}, 2s);
        return after.contains("pid") && after["pid"] != before["pid"] && !after["upgrades"].empty();
      },
      60s))
      << after.dump();
  EXPECT_NE(after["token"], before["token"]);
}

}  // namespace
}  // namespace morvalix::desktop::native_browser::link
