#include "apps/desktop/src/lifecycle/supervisor/supervisor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/connection/connection.h"
#include "apps/desktop/src/lifecycle/commands/commands.h"
#include "apps/desktop/src/lifecycle/health/health.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/standin.h"
#include "tests/support/env.h"

namespace morvalix::desktop::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned mode(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::map<std::string, std::string> environ_of(pid_t pid) {
  std::map<std::string, std::string> env;
  std::stringstream all(testing::read_file("/proc/" + std::to_string(pid) + "/environ"));
  std::string kv;
  while (std::getline(all, kv, '\0')) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// The real server and runner, started as a desktop would start them, in a
// home and configuration folder of their own. The programs are linked into
// one folder, as an installed desktop has them beside itself. A managed
// server binds the instance's fixed ports (7317, 7327).
class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("supervise-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
    fs::create_symlink(MORVALIX_SERVER_BIN, root_ / "bin" / "morvalix-server");
    fs::create_symlink(MORVALIX_RUNNER_BIN, root_ / "bin" / "morvalix-runner");
    saved_.save({"HOME", "XDG_CONFIG_HOME", "SHELL", "MORVALIX_ADDR", "MORVALIX_MOBILE_ADDR", "DATABASE_PATH",
                             "DATABASE_URL", "MORVALIX_CONNECTION_FILE", "MORVALIX_INSTANCE"});
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    // Set in the desktop's own environment: none of them may reach a service.
    ::setenv("MORVALIX_ADDR", "127.0.0.1:1", 1);
    ::setenv("MORVALIX_MOBILE_ADDR", "127.0.0.1:2", 1);
    ::setenv("DATABASE_PATH", (root_ / "elsewhere.db").c_str(), 1);
    ::setenv("DATABASE_URL", "postgres://nowhere", 1);
    ::unsetenv("MORVALIX_CONNECTION_FILE");
    ::unsetenv("MORVALIX_INSTANCE");
    // The login shell's own start-up file points elsewhere too.
    std::ofstream(root_ / "home" / ".profile") << "export XDG_CONFIG_HOME=/elsewhere MORVALIX_ADDR=127.0.0.1:3 "
                                                  "MORVALIX_MOBILE_ADDR=127.0.0.1:4 DATABASE_PATH=/elsewhere/db "
                                                  "DATABASE_URL=postgres://elsewhere\n";
    data_ = root_ / "config" / "morvalix";
  }
  void TearDown() override {
    saved_.restore();
    fs::remove_all(root_);
  }

  static std::pair<pid_t, pid_t> pids(Runtime& rt) {
    auto parts = rt.parts();
    std::lock_guard lock(parts->slot_mu);
    auto& b = parts->slot->backend;
    return {b.server_child ? b.server_child->pid() : -1, b.runner_child ? b.runner_child->pid() : -1};
  }
  static bool phase_is(Runtime& rt, const std::string& phase) {
    auto s = rt.status();
    return s.phase == phase && !rt.launching();
  }

  fs::path root_;
  fs::path data_;
  morvalix::testing::SavedEnv saved_;
};

TEST_F(Supervision, StartsWatchesRestartsOnceAndStopsRunnerFirst) {
  Runtime rt(root_ / "bin");
  rt.start();
  ASSERT_TRUE(testing::eventually([&] { return phase_is(rt, "ready") || phase_is(rt, "error"); }, 120s));
  auto status = rt.status();
  ASSERT_EQ(status.phase, "ready") << status.error.value_or("");
  ASSERT_TRUE(status.instance);
  EXPECT_EQ(status.instance->name, "stable");
  EXPECT_FALSE(status.app.managed);
  EXPECT_TRUE(status.updated);  // no earlier record
  EXPECT_EQ(status.updated_from, "");

  auto [server, runner] = pids(rt);
  ASSERT_GT(server, 0);
  ASSERT_GT(runner, 0);
  for (pid_t p : {server, runner}) {
    EXPECT_EQ(::getpgid(p), p);
    auto env = environ_of(p);
    // An empty environment means the child was gone when it was read: say
    // which one, and whether the supervisor has replaced it since.
    const auto [server_now, runner_now] = pids(rt);
    SCOPED_TRACE("pid " + std::to_string(p) + (p == server ? " (server)" : " (runner)") +
                 (!testing::process_ended(p) ? " running" : " not running") + "; now server " + std::to_string(server_now) +
                 ", runner " + std::to_string(runner_now) + ", phase " + rt.status().phase);
    EXPECT_EQ(env["MORVALIX_MANAGED"], "1");
    EXPECT_EQ(env["MORVALIX_INSTANCE"], "stable");
    EXPECT_EQ(env["MORVALIX_UPDATE_REQUIRED"], "0");
    EXPECT_EQ(env["XDG_CONFIG_HOME"], (root_ / "config").string());
    for (const char* gone : {"MORVALIX_ADDR", "MORVALIX_MOBILE_ADDR", "DATABASE_PATH", "DATABASE_URL"}) {
      EXPECT_FALSE(env.contains(gone)) << gone;
    }
  }
  EXPECT_EQ(mode(data_), 0700u);
  EXPECT_EQ(testing::read_file(data_ / "sidecar-owner"), std::to_string(::getpid()));
  EXPECT_EQ(mode(data_ / "sidecar-owner"), 0600u);
  for (const auto& entry : fs::directory_iterator(data_)) {
    const auto name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("sidecar-owner.") || name.ends_with(".tmp")) << "temporary left: " << name;
  }
  const auto self = runtime::Version::current();
  EXPECT_EQ(testing::read_file(data_ / "last-version"), self.version + " " + self.commit);
  EXPECT_EQ(mode(data_ / "last-version"), 0600u);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(data_ / "logs" / "runner.log"); }, 10s));
  EXPECT_EQ(mode(data_ / "logs"), 0700u);
  EXPECT_EQ(mode(data_ / "logs" / "server.log"), 0600u);
  EXPECT_EQ(mode(data_ / "logs" / "runner.log"), 0600u);

  // The server names the child the desktop spawned, managed, with a runner.
  ASSERT_TRUE(testing::eventually([&] {
    auto h = health::health();
    return h && h->runner.has_value();
  }, 30s));
  auto h = health::health();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->server.pid, static_cast<std::uint32_t>(server));
  EXPECT_TRUE(h->server.managed);
  EXPECT_EQ(h->runner->pid, static_cast<std::uint32_t>(runner));

  // A second desktop finds the pair of the first and reuses it.
  {
    Runtime second(root_ / "bin");
    second.start();
    ASSERT_TRUE(testing::eventually([&] { return phase_is(second, "ready") || phase_is(second, "error"); }, 30s));
    ASSERT_EQ(second.status().phase, "ready") << second.status().error.value_or("");
    EXPECT_EQ(pids(second), (std::pair<pid_t, pid_t>{-1, -1}));
    EXPECT_TRUE(second.stop());
    EXPECT_FALSE(testing::process_ended(server));
    EXPECT_FALSE(testing::process_ended(runner));
    EXPECT_EQ(testing::read_file(data_ / "sidecar-owner"), std::to_string(::getpid()));
  }

  rt.watch();
  // A crash of the runner: both are stopped and a fresh pair started.
  ASSERT_EQ(::kill(runner, SIGKILL), 0);
  ASSERT_TRUE(testing::eventually([&] { return rt.status().notice == std::optional<std::string>("restarted"); }, 60s));
  EXPECT_EQ(rt.status().phase, "ready");
  auto [server2, runner2] = pids(rt);
  EXPECT_GT(server2, 0);
  EXPECT_GT(runner2, 0);
  EXPECT_NE(server2, server);
  EXPECT_NE(runner2, runner);
  EXPECT_TRUE(testing::process_ended(server));

  // A second crash is not restarted.
  ASSERT_EQ(::kill(runner2, SIGKILL), 0);
  ASSERT_TRUE(testing::eventually([&] { return rt.status().notice == std::optional<std::string>("crashed"); }, 30s));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(server2); }, 10s));
  EXPECT_EQ(pids(rt), (std::pair<pid_t, pid_t>{-1, -1}));

  // restart_services' path: a new start brings a pair up again; quitting
  // stops it, and a repeated quit does nothing.
  rt.start();
  ASSERT_TRUE(testing::eventually([&] { return phase_is(rt, "ready") || phase_is(rt, "error"); }, 120s));
  ASSERT_EQ(rt.status().phase, "ready") << rt.status().error.value_or("");
  auto [server3, runner3] = pids(rt);
  ASSERT_GT(runner3, 0);
  EXPECT_TRUE(rt.stop());
  EXPECT_TRUE(testing::process_ended(server3));
  EXPECT_TRUE(testing::process_ended(runner3));
  EXPECT_FALSE(rt.stop());
  EXPECT_FALSE(health::health());
}

TEST_F(Supervision, AHandStartedServerIsReusedAndLeftUp) {
  auto server = process::Child::spawn(MORVALIX_SERVER_BIN, {MORVALIX_SERVER_BIN},
                                      [] {
                                        auto env = process::own_environment();
                                        env["MORVALIX_ADDR"] = "127.0.0.1:0";
                                        env["MORVALIX_MOBILE_ADDR"] = "127.0.0.1:0";
                                        env.erase("DATABASE_PATH");
                                        env.erase("DATABASE_URL");
                                        return env;
                                      }(),
                                      process::Stream::discard, process::Stream::discard);
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE(testing::eventually([] { return health::health().has_value(); }, 60s));

  Runtime rt(root_ / "bin");
  rt.start();
  ASSERT_TRUE(testing::eventually([&] { return phase_is(rt, "ready") || phase_is(rt, "error"); }, 30s));
  ASSERT_EQ(rt.status().phase, "ready") << rt.status().error.value_or("");
  EXPECT_EQ(pids(rt), (std::pair<pid_t, pid_t>{-1, -1}));
  EXPECT_FALSE(fs::exists(data_ / "sidecar-owner"));
  struct Exits : commands::App {
    void exit(int status) override { code = status; }
    std::atomic<int> code{-1};
  };
  auto app = std::make_shared<Exits>();
  commands::confirm_quit(app, rt);
  ASSERT_TRUE(testing::eventually([&] { return app->code.load() == 0; }, 10s));
  auto done = server->exited();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  auto h = health::health();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->server.pid, static_cast<std::uint32_t>(server->pid()));
  process::stop(*server, process::kStopGrace);
}

// A managed server without its runner is not a pair to reuse: while it
// reports work it is left alone; once idle it is stopped and a pair started.
TEST_F(Supervision, AnIncompleteManagedPairIsReplacedOnlyWhenIdle) {
  auto env = process::own_environment();
  env["MORVALIX_MANAGED"] = "1";
  env["MORVALIX_ADDR"] = "127.0.0.1:0";
  env["MORVALIX_MOBILE_ADDR"] = "127.0.0.1:0";
  env.erase("DATABASE_PATH");
  env.erase("DATABASE_URL");
  auto old = process::Child::spawn(MORVALIX_SERVER_BIN, {MORVALIX_SERVER_BIN}, env, process::Stream::discard,
                                   process::Stream::discard);
  ASSERT_TRUE(old) << old.error().message();
  ASSERT_TRUE(testing::eventually([] { return health::health().has_value(); }, 60s));
  auto conn = connection::read();
  ASSERT_TRUE(conn);
  auto put = testing::request(conn->addr, "PUT", "/v1/update/state",
                              {{"Authorization", "Bearer " + conn->token}, {"Content-Type", "application/json"}},
                              R"({"terminals":1})");
  ASSERT_EQ(put.status, 200) << put.body;

  Runtime rt(root_ / "bin");
  rt.start();
  ASSERT_TRUE(testing::eventually([&] { return phase_is(rt, "ready") || phase_is(rt, "error"); }, 30s));
  EXPECT_EQ(rt.status().error, std::optional<std::string>("update_active_runs"));
  auto alive = old->exited();
  ASSERT_TRUE(alive);
  EXPECT_FALSE(*alive);

  put = testing::request(conn->addr, "PUT", "/v1/update/state",
                         {{"Authorization", "Bearer " + conn->token}, {"Content-Type", "application/json"}},
                         R"({"terminals":0})");
  ASSERT_EQ(put.status, 200) << put.body;
  // The old server is this test's child: reaped here as its desktop would.
  std::thread reaper([&] { old->wait(); });
  rt.start();
  ASSERT_TRUE(testing::eventually([&] { return phase_is(rt, "ready") || phase_is(rt, "error"); }, 120s));
  reaper.join();
  ASSERT_EQ(rt.status().phase, "ready") << rt.status().error.value_or("");
  ASSERT_TRUE(old->status());
  EXPECT_TRUE(WIFSIGNALED(*old->status()) || WIFEXITED(*old->status()));
  auto [server, runner] = pids(rt);
  EXPECT_GT(server, 0);
  EXPECT_GT(runner, 0);
  EXPECT_TRUE(rt.stop());
}

// A whole pair of another version: replaced only while idle, and only when
// its programs are the instance's own; a refusal sends no signal.
TEST_F(Supervision, AnOlderPairIsReplacedOnlyWhenIdleAndOnlyWhenItIsTheServices) {
  ASSERT_STRNE(testing::programs::service_standin(), "");
  struct Case {
    const char* server_name;
    const char* runs;
    const char* want;  // the launch's error; null: replaced and ready
  };
  const Case cases[] = {
      {"morvalix-server", "1", "update_active_runs"},
      {"other-server", "0", "previous_version_unmanaged"},
      {"morvalix-server", "0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server_name) + " runs " + c.runs);
    const auto old = root_ / "old";
    fs::remove_all(old);
    fs::create_directories(old);
    for (const std::string& name : {std::string("morvalix-runner"), std::string(c.server_name)}) {
      fs::copy_file(testing::programs::service_standin(), old / name);
      fs::permissions(old / name, fs::perms::owner_all);
    }
    auto env = process::own_environment();
    env["STANDIN_SIGNALS"] = (old / "runner.signals").string();
    auto runner = process::Child::spawn((old / "morvalix-runner").string(), {(old / "morvalix-runner").string()}, env,
                                        process::Stream::discard, process::Stream::discard);
    ASSERT_TRUE(runner) << runner.error().message();
    env["STANDIN_SIGNALS"] = (old / "server.signals").string();
    env["STANDIN_RUNNER_PID"] = std::to_string(runner->pid());
    env["STANDIN_RUNS"] = c.runs;
    const auto server_program = (old / c.server_name).string();
    auto server = process::Child::spawn(server_program, {server_program}, env, process::Stream::discard,
                                        process::Stream::discard);
    ASSERT_TRUE(server) << server.error().message();
    ASSERT_TRUE(testing::eventually([] { return health::health().has_value(); }, 10s));

    Runtime rt(root_ / "bin");
    rt.start();
    ASSERT_TRUE(testing::eventually([&] { return phase_is(rt, "ready") || phase_is(rt, "error"); }, 120s));
    if (c.want) {
      EXPECT_EQ(rt.status().phase, "error");
      EXPECT_EQ(rt.status().error, std::optional<std::string>(c.want));
      EXPECT_FALSE(testing::process_ended(server->pid()));
      EXPECT_FALSE(testing::process_ended(runner->pid()));
      EXPECT_EQ(testing::read_file(old / "server.signals"), "");
      EXPECT_EQ(testing::read_file(old / "runner.signals"), "");
    } else {
      EXPECT_EQ(rt.status().phase, "ready") << rt.status().error.value_or("");
      EXPECT_EQ(testing::read_file(old / "server.signals"), std::to_string(SIGTERM) + "\n");
      EXPECT_EQ(testing::read_file(old / "runner.signals"), std::to_string(SIGTERM) + "\n");
      auto h = health::health();
      ASSERT_TRUE(h);
      EXPECT_EQ(h->server.pid, static_cast<std::uint32_t>(pids(rt).first));
    }
    EXPECT_TRUE(rt.stop());
    process::stop(*server, process::kStopGrace);
    process::stop(*runner, process::kStopGrace);
  }
}

// A pair killed outright leaves its connection file behind; whatever takes
// its port next is asked for the proof and never sees the token.
TEST_F(Supervision, AStrangerOnTheLeftPortGetsNoToken) {
  Runtime rt(root_ / "bin");
  rt.start();
  ASSERT_TRUE(testing::eventually([&] { return phase_is(rt, "ready") || phase_is(rt, "error"); }, 120s));
  ASSERT_EQ(rt.status().phase, "ready") << rt.status().error.value_or("");
  auto [server, runner] = pids(rt);
  const auto port = rt.status().instance->port;
  ASSERT_EQ(::kill(runner, SIGKILL), 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ASSERT_TRUE(testing::eventually([&] { return testing::process_ended(server) && testing::process_ended(runner); }, 10s));
  ASSERT_TRUE(fs::exists(data_ / "connection.json"));

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(testing::eventually([&] { return ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; }, 10s));
  ASSERT_EQ(::listen(listener, 8), 0);
  std::string seen;
  std::thread stranger([&] {
    // Answers every request with a proof it cannot have made.
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    const std::string body = "{\"proof\":\"" + std::string(64, '0') + "\"}";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
      seen.append(buf, static_cast<size_t>(n));
      if (seen.find("\r\n\r\n") != std::string::npos) (void)!::write(c, reply.data(), reply.size());
    }
    ::close(c);
  });
  auto h = health::health();
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  stranger.join();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "health_failed");
  EXPECT_NE(seen.find("GET /v1/runner/proof?nonce="), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Authorization"), std::string::npos) << seen;
  rt.stop();
}

// The updater's flag reaches the services; another desktop's claim makes
// this one give its pair up.
TEST_F(Supervision, RequiredUpdateIsPassedOnAndAClaimSupersedes) {
  Runtime rt(root_ / "bin");
  rt.set_update_required(true);
  rt.start();
  ASSERT_TRUE(testing::eventually([&] { return phase_is(rt, "ready") || phase_is(rt, "error"); }, 120s));
  ASSERT_EQ(rt.status().phase, "ready") << rt.status().error.value_or("");
  auto state = health::get("/v1/update/state");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ((*state)["required"], true);
  auto [server, runner] = pids(rt);
  EXPECT_EQ(environ_of(server)["MORVALIX_UPDATE_REQUIRED"], "1");

  rt.watch();
  std::ofstream(data_ / "sidecar-owner", std::ios::trunc) << "1";
  ASSERT_TRUE(testing::eventually([&] { return rt.status().notice == std::optional<std::string>("superseded"); }, 3s + 8s));
  EXPECT_TRUE(testing::process_ended(server));
  EXPECT_TRUE(testing::process_ended(runner));
  EXPECT_EQ(pids(rt), (std::pair<pid_t, pid_t>{-1, -1}));
}

// Stopped for an update, the pair stays down (no start, no restart by the
// watch) while the quit's flag stays clear; once the mark is cleared after a
// failed install, a start brings the pair back.
TEST_F(Supervision, AStopForAnUpdateKeepsThePairDownUntilTheMarkIsCleared) {
  Runtime rt(root_ / "bin");
  rt.start();
  ASSERT_TRUE(testing::eventually([&] { return phase_is(rt, "ready") || phase_is(rt, "error"); }, 120s));
  ASSERT_EQ(rt.status().phase, "ready") << rt.status().error.value_or("");
  rt.watch();
  auto [server, runner] = pids(rt);
  ASSERT_TRUE(rt.stop_for_update());
  EXPECT_TRUE(testing::process_ended(server));
  EXPECT_TRUE(testing::process_ended(runner));
  EXPECT_TRUE(rt.stopped_for_update());
  EXPECT_FALSE(rt.parts()->stopping->load());
  rt.start();
  EXPECT_FALSE(rt.launching());
  // Two of the watch's rounds: nothing is started again.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(pids(rt), (std::pair<pid_t, pid_t>{-1, -1}));

  rt.clear_stopped_for_update();
  rt.start();
  ASSERT_TRUE(testing::eventually([&] { return !rt.launching() && pids(rt).first > 0; }, 120s));
  EXPECT_EQ(rt.status().phase, "ready") << rt.status().error.value_or("");
  EXPECT_NE(pids(rt).first, server);
  rt.stop();
}

// A runtime let go while its threads are busy: the launch waits for a server
// that never answers and the watch sleeps. Its last handle's end stops and
// joins them (the server started is stopped, not left to its start limit),
// and a quit's stop under way has finished when it returns.
TEST_F(Supervision, TheLastHandleJoinsItsThreadsWhileTheyAreBusy) {
  const auto bin = root_ / "slow-bin";
  fs::create_directories(bin);
  const auto pid_file = root_ / "server.pid";
  std::ofstream(bin / "morvalix-server") << "#!/bin/sh\necho $$ > " << pid_file.string() << ".tmp\nmv "
                                         << pid_file.string() << ".tmp " << pid_file.string() << "\nexec sleep 300\n";
  fs::permissions(bin / "morvalix-server", fs::perms::owner_all);
  struct Exits : commands::App {
    void exit(int status) override { code = status; }
    std::atomic<int> code{-1};
  };
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "a quit under way" : "no quit");
    fs::remove(pid_file);
    auto app = std::make_shared<Exits>();
    pid_t server = -1;
    std::chrono::steady_clock::duration took{};
    {
      Runtime rt(bin);
      rt.watch();
      rt.start();
      ASSERT_TRUE(testing::eventually([&] { return fs::exists(pid_file); }, 60s));
      server = std::stoi(testing::read_file(pid_file));
      EXPECT_EQ(rt.status().phase, "server");
      if (quit) commands::confirm_quit(app, rt);
      const auto start = std::chrono::steady_clock::now();
      rt = Runtime(root_ / "bin");
      took = std::chrono::steady_clock::now() - start;
    }
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(server); }, 5s));
    EXPECT_EQ(app->code.load(), quit ? 0 : -1);
  }
}

// The program itself: services beside it are started, and SIGTERM or
// SIGINT ends it with status 0 after its pair is gone.
TEST_F(Supervision, TheDesktopProgramStopsItsPairOnSigtermAndSigint) {
  const auto desktop = root_ / "bin" / "morvalix-desktop";
  // Copied, not linked: the program looks for the services beside its own file.
  fs::copy_file(testing::programs::desktop(), desktop);
  fs::permissions(desktop, fs::perms::owner_all);
  // A helper process of the web engine does nothing of the desktop's.
  auto helper = process::Child::spawn(desktop.string(), {desktop.string(), "--type=renderer"},
                                      process::own_environment(), process::Stream::discard, process::Stream::discard);
  ASSERT_TRUE(helper) << helper.error().message();
  ASSERT_TRUE(testing::eventually([&] {
    auto done = helper->exited();
    return done && *done;
  }, 10s));
  ASSERT_TRUE(helper->status());
  EXPECT_TRUE(WIFEXITED(*helper->status()) && WEXITSTATUS(*helper->status()) == 0);
  EXPECT_FALSE(fs::exists(data_));

  // Either signal is the exit event: the pair stops, runner first, and the
  // program ends with 0.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    auto d = process::Child::spawn(desktop.string(), {desktop.string()}, process::own_environment(),
                                   process::Stream::discard, process::Stream::discard);
    ASSERT_TRUE(d) << d.error().message();
    std::optional<health::Health> h;
    ASSERT_TRUE(testing::eventually([&] {
      auto got = health::health();
      if (got && got->runner) h = *got;
      return h.has_value();
    }, 120s));
    EXPECT_TRUE(h->server.managed);
    EXPECT_EQ(testing::read_file(data_ / "sidecar-owner"), std::to_string(d->pid()));
    const auto server = static_cast<pid_t>(h->server.pid);
    const auto runner = static_cast<pid_t>(h->runner->pid);
    ASSERT_EQ(::kill(d->pid(), sig), 0);
    bool runner_first = false;
    ASSERT_TRUE(testing::eventually([&] {
      if (testing::process_ended(runner) && !testing::process_ended(server)) runner_first = true;
      auto done = d->exited();
      return done && *done;
    }, 30s));
    EXPECT_TRUE(runner_first);
    ASSERT_TRUE(d->status());
    EXPECT_TRUE(WIFEXITED(*d->status()));
    EXPECT_EQ(WEXITSTATUS(*d->status()), 0);
    EXPECT_TRUE(testing::process_ended(server));
    EXPECT_TRUE(testing::process_ended(runner));
  }
}

}  // namespace
}  // namespace morvalix::desktop::lifecycle
