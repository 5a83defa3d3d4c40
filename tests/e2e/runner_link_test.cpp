// The runner program against the real server program: both on loopback with
// a temporary data folder, the runner with the echo provider enabled.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <fstream>
#include <sys/socket.h>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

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

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A loopback TCP relay in front of the server whose connections the test can
// cut, as a network drop would, without touching either program.
class CuttableProxy {
 public:
  explicit CuttableProxy(const std::string& target) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    const auto colon = target.rfind(':');
    target_ = tcp::endpoint(asio::ip::make_address(target.substr(0, colon)),
                            static_cast<unsigned short>(std::stoi(target.substr(colon + 1))));
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~CuttableProxy() {
    stopping_ = true;
    // Wakes the blocked accept (closing alone does not).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    cut();
    accepter_.join();
    for (auto& t : pumps_) t.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int accepted() const { return accepted_.load(); }
  void cut() {
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) {
      boost::system::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
    sockets_.clear();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      auto in = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*in, ec);
      if (ec) return;
      auto out = std::make_shared<tcp::socket>(io_);
      out->connect(target_, ec);
      if (ec) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      sockets_.push_back(in);
      sockets_.push_back(out);
      pumps_.emplace_back([in, out] { pump(*in, *out); });
      pumps_.emplace_back([in, out] { pump(*out, *in); });
    }
  }
  static void pump(tcp::socket& from, tcp::socket& to) {
    char buf[16384];
    boost::system::error_code ec;
    while (true) {
      const auto n = from.read_some(asio::buffer(buf), ec);
      if (ec) break;
      asio::write(to, asio::buffer(buf, n), ec);
      if (ec) break;
    }
    to.shutdown(tcp::socket::shutdown_both, ec);
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint target_;
  std::thread accepter_;
  std::vector<std::thread> pumps_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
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
  ASSERT_FALSE(link_refused(*p.runner)) << p.runner->stderr_text();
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

TEST(RunnerLink, CutConnectionIsResumedWithTheSameInstance) {
  TempDir dir;
  auto p = start_both(dir);
  ASSERT_FALSE(p.addr.empty());
  // A second runner, behind the proxy, replaces the first one's link.
  p.runner->signal(SIGTERM);
  ASSERT_TRUE(p.runner->wait(7s).has_value());
  CuttableProxy proxy(p.addr);
  const std::string conn_file = dir.path + "/proxy-connection.json";
  std::ofstream(conn_file) << nlohmann::json{{"addr", proxy.addr()}, {"token", p.token}}.dump();
  std::filesystem::permissions(conn_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Process runner(MORVALIX_RUNNER_BIN, {{"XDG_CONFIG_HOME", dir.path},
                                      {"MORVALIX_CONNECTION_FILE", conn_file},
                                      {"MORVALIX_ENABLE_ECHO", "1"},
                                      {"MORVALIX_WORKSPACE", dir.path + "/ws"}});
  ASSERT_FALSE(runner.wait_for_stderr("runner: websocket", 3s)) << runner.stderr_text();
  ASSERT_EQ(proxy.accepted(), 1) << runner.stderr_text();
  std::this_thread::sleep_for(1s);
  proxy.cut();
  // The runner sees the drop (a clean end of stream, so no line), reconnects
  // at once and its hello (same instance, resume record) is welcomed: no
  // legacy fallback follows.
  for (int i = 0; i < 50 && proxy.accepted() < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proxy.accepted(), 2);
  std::this_thread::sleep_for(6500ms);
  const std::string log = runner.stderr_text();
  for (const char* line : {"no welcome", "invalid welcome", "waiting for server"}) {
    EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(proxy.accepted(), 2) << log;  // no further drops
  runner.signal(SIGTERM);
  EXPECT_TRUE(runner.wait(7s).has_value());
}

TEST(RunnerLink, ProvidersThroughTheServer) {
  TempDir dir;
  auto p = start_both(dir);
  ASSERT_FALSE(link_refused(*p.runner)) << p.runner->stderr_text();
  const std::map<std::string, std::string> auth{{"Authorization", "Bearer " + p.token}};
  auto r = testing::request(p.addr, "GET", "/v1/providers", auth);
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
