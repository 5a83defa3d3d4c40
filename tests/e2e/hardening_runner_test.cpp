// The runner's side of the hardening, with the real server and runner
// binaries and a stand-in `claude` script: the connection file after a clean
// stop and after a crash, a stranger on the old port, a run over the link the
// server proved itself on, and a signed-out tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "common/fs/fs.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using tcp = asio::ip::tcp;
using testing::Process;
using testing::StartedServer;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A stand-in `claude`: answers detection's questions at once, and for a run
// (the only call with a session id) writes its arguments to "args" in
// $STANDIN_OUT and prints a finished turn, or the lines of a signed-out tool
// when $STANDIN_MODE is "signed_out". $STANDIN_AUTH "out" makes its sign-in
// status say signed out.
std::string write_stand_in(const std::string& dir) {
  const std::string path = dir + "/claude";
  std::ofstream f(path);
  f << R"SH(#!/bin/sh
case "$1" in
  --version) echo "2.1.1 (Claude Code)"; exit 0 ;;
  auth)
    if [ "$STANDIN_AUTH" = out ]; then echo '{"loggedIn":false}'; else echo '{"loggedIn":true,"authMethod":"claude.ai"}'; fi
    exit 0 ;;
  mcp) echo "No MCP servers configured."; exit 0 ;;
  plugin) echo '[]'; exit 0 ;;
esac
run=no
for a in "$@"; do
  if [ "$a" = "--session-id" ] || [ "$a" = "--resume" ]; then run=yes; fi
done
[ "$run" = yes ] || exit 0
for a in "$@"; do printf '%s\n' "$a"; done > "$STANDIN_OUT/args"
echo '{"type":"system","subtype":"init","session_id":"s-1","model":"m","mcp_servers":[],"skills":[],"plugins":[]}'
if [ "$STANDIN_MODE" = signed_out ]; then
  echo '{"type":"assistant","error":"authentication_failed","message":{"id":"m1","model":"<synthetic>","role":"assistant","content":[{"type":"text","text":"Not logged in · Please run /login"}]}}'
  echo '{"type":"result","subtype":"success","is_error":true,"api_error_status":null,"api_error":"no_credential","duration_ms":1,"num_turns":1,"result":"Not logged in · Please run /login","total_cost_usd":0}'
  cat > /dev/null
  exit 1
fi
echo '{"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"done"}]}}'
echo '{"type":"result","subtype":"success","is_error":false,"result":"done","total_cost_usd":0}'
cat > /dev/null
exit 0
)SH";
  f.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The runner of the server's instance, with the stand-in as its `claude`.
std::unique_ptr<Process> start_runner(const TempDir& dir, const std::string& claude, testing::Env extra = {}) {
  std::filesystem::create_directories(dir.path + "/ws");
  testing::Env env{{"XDG_CONFIG_HOME", dir.path},
                   {"MORVALIX_WORKSPACE", dir.path + "/ws"},
                   {"MORVALIX_CLAUDE_BIN", claude},
                   {"MORVALIX_CODEX_BIN", dir.path + "/no-codex"},
                   {"STANDIN_OUT", dir.path}};
  for (auto& [k, v] : extra) env[k] = v;
  return std::make_unique<Process>(MORVALIX_RUNNER_BIN, env);
}

// Whether the runner's hello reached the server.
bool runner_attached(const StartedServer& s) {
  return eventually(
      [&] {
        auto r = s.call("GET", "/v1/health");
        return r.status == 200 && !json::parse(r.body, nullptr, false).value("runner", json()).is_null();
      },
      30s);
}

// The first envelope of `type` in the thread's history; null until it is there.
json find_event(const StartedServer& s, const std::string& thread, const std::string& type) {
  auto r = s.call("GET", "/v1/threads/" + thread + "/history");
  if (r.status != 200) return nullptr;
  json found;
  std::function<void(const json&)> walk = [&](const json& v) {
    if (!found.is_null()) return;
    if (v.is_object()) {
      if (v.value("type", json()) == type && v.contains("payload")) {
        found = v;
        return;
      }
      for (const auto& [k, m] : v.items()) walk(m);
    } else if (v.is_array()) {
      for (const auto& m : v) walk(m);
    }
  };
  walk(json::parse(r.body, nullptr, false));
  return found;
}

// One run on a new thread with the given access mode; the terminal envelope.
json run_to_end(const StartedServer& s, const std::string& thread, const std::string& access) {
  json put = {{"project_id", "drafts"}, {"provider", "claude"}, {"title", "e2e"}};
  if (!access.empty()) put["access"] = access;
  auto t = s.call("PUT", "/v1/threads/" + thread, put.dump());
  EXPECT_EQ(t.status / 100, 2) << t.body;
  json body = {{"client_request_id", "req-" + thread}, {"thread_id", thread}, {"provider", "claude"}, {"text", "hi"}};
  auto r = s.call("POST", "/v1/runs", body.dump());
  EXPECT_EQ(r.status, 202) << r.body;
  json end;
  eventually(
      [&] {
        for (const char* type : {"run.completed", "run.failed", "run.unknown", "run.interrupted"}) {
          end = find_event(s, thread, type);
          if (!end.is_null()) return true;
        }
        return false;
      },
      30s);
  return end;
}

// A program that takes a port the server had: it answers every request with
// 404 and keeps every byte it is sent.
class Stranger {
 public:
  explicit Stranger(std::uint16_t port) : acceptor_(io_) {
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    boost::system::error_code ec;
    acceptor_.bind(at, ec);
    bound = !ec;
    if (!bound) return;
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~Stranger() {
    stop_ = true;
    // Closing alone does not wake a blocking accept; shutting it down does.
    // The acceptor is closed only once the thread that accepts on it is gone.
    if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  bool bound = false;

 private:
  void serve() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (ec) return;
      timeval tv{1, 0};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string pending;
      char buf[4096];
      while (!stop_) {
        const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        {
          std::lock_guard lock(mu_);
          received_.append(buf, static_cast<std::size_t>(n));
        }
        pending.append(buf, static_cast<std::size_t>(n));
        // One answer per request head.
        for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
          pending.erase(0, end + 4);
          const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
          (void)::send(s.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string received_;
};

TEST(HardeningRunner, ConnectionFileAfterACleanStopAndAfterACrash) {
  // A clean stop takes the file away.
  {
    TempDir dir;
    auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
    ASSERT_TRUE(std::filesystem::exists(s.conn_file));
    s.proc->signal(SIGTERM);
    ASSERT_TRUE(s.proc->wait(15s).has_value()) << s.proc->stderr_text();
    EXPECT_FALSE(std::filesystem::exists(s.conn_file));
  }
  // A crash leaves it, and a stranger that takes the old port afterwards gets
  // no token from the runner that reads it.
  TempDir dir;
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
  s.proc->signal(SIGKILL);
  ASSERT_TRUE(s.proc->wait(10s).has_value());
  ASSERT_TRUE(std::filesystem::exists(s.conn_file));
  const auto port = static_cast<std::uint16_t>(std::stoi(s.addr.substr(s.addr.rfind(':') + 1)));
  Stranger stranger(port);
  ASSERT_TRUE(stranger.bound);
  const std::string claude = write_stand_in(dir.path);
  auto runner = start_runner(dir, claude);
  EXPECT_TRUE(runner->wait_for_stderr(
      "runner: websocket: the listener did not prove it holds the connection file's token (status 404)", 20s))
      << runner->stderr_text();
  // It keeps trying, and never sends more than the nonce.
  EXPECT_TRUE(eventually([&] { return stranger.received().find("GET /v1/runner/proof?nonce=") != std::string::npos; }, 5s));
  std::this_thread::sleep_for(1500ms);
  const std::string seen = stranger.received();
  EXPECT_EQ(seen.find(s.token), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Authorization"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("/v1/runner HTTP"), std::string::npos) << seen;
  runner->signal(SIGTERM);
  EXPECT_TRUE(runner->wait(8s).has_value());
}

TEST(HardeningRunner, RunsThroughTheProvenLinkAndASignedOutTool) {
  TempDir dir;
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
  const std::string claude = write_stand_in(dir.path);

  // A run on the runner's link: the listener proved itself and got the token.
  {
    auto runner = start_runner(dir, claude);
    ASSERT_TRUE(runner_attached(s)) << runner->stderr_text();
    auto end = run_to_end(s, "t-chat", "");
    ASSERT_FALSE(end.is_null()) << runner->stderr_text() << s.proc->stderr_text();
    EXPECT_EQ(end.value("type", ""), "run.completed") << end.dump();
    EXPECT_TRUE(std::filesystem::exists(dir.path + "/args"));
    EXPECT_EQ(runner->stderr_text().find("did not prove"), std::string::npos) << runner->stderr_text();
    runner->signal(SIGTERM);
    EXPECT_TRUE(runner->wait(8s).has_value());
    EXPECT_TRUE(eventually(
        [&] {
          auto r = s.call("GET", "/v1/health");
          return r.status == 200 && json::parse(r.body, nullptr, false).value("runner", json(1)).is_null();
        },
        15s));
  }

  // A signed-out tool, whether or not its sign-in status said so before.
  for (const std::string auth : {"in", "out"}) {
    SCOPED_TRACE("status signed " + auth);
    auto runner = start_runner(dir, claude, {{"STANDIN_MODE", "signed_out"}, {"STANDIN_AUTH", auth}});
    ASSERT_TRUE(runner_attached(s)) << runner->stderr_text();
    auto end = run_to_end(s, "t-out-" + auth, "");
    ASSERT_FALSE(end.is_null()) << runner->stderr_text();
    EXPECT_EQ(end.value("type", ""), "run.failed") << end.dump();
    EXPECT_EQ(end["payload"].value("code", ""), "auth_failed") << end.dump();
    EXPECT_EQ(end["payload"].value("detail", ""), "Not logged in · Please run /login") << end.dump();
    runner->signal(SIGTERM);
    EXPECT_TRUE(runner->wait(8s).has_value());
    // The server sees the runner go before the next one comes.
    EXPECT_TRUE(eventually(
        [&] {
          auto r = s.call("GET", "/v1/health");
          return r.status == 200 && json::parse(r.body, nullptr, false).value("runner", json(1)).is_null();
        },
        15s));
  }
}

}  // namespace
}  // namespace morvalix::e2e
