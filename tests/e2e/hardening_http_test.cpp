// Requests meant to hurt the real server (overlong heads, unauthenticated
// floods, stalled and deeply nested bodies, connection floods): each is
// answered or cut, and the server goes on serving.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::TempDir;

// A loopback port free right now, for the mobile listener (the server logs
// only the API address).
std::string free_loopback_addr() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

struct Server {
  explicit Server(const std::string& binary = MORVALIX_SERVER_BIN)
      : mobile(free_loopback_addr()), s(testing::start_server(binary, dir, {{"MORVALIX_MOBILE_ADDR", mobile}})) {}
  bool alive() const { return !s.proc->wait(0ms).has_value(); }
  testing::Response health() const { return s.call("GET", "/v1/health"); }

  TempDir dir;
  std::string mobile;
  testing::StartedServer s;
};

// A line of /proc/<pid>/<file> that starts with `key`.
std::string proc_line(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return line;
  }
  return "";
}

long rss_kib(pid_t pid) {
  std::istringstream line(proc_line(pid, "status", "VmRSS:").substr(6));
  long kib = 0;
  line >> kib;
  return kib;
}

TEST(HardeningHTTP, OverlongHeadsOnBothListenersGet431) {
  Server srv;
  for (const std::string& addr : {srv.s.addr, srv.mobile}) {
    for (std::size_t n : {std::size_t{65534}, std::size_t{200000}}) {
      testing::Conn conn(addr);
      ASSERT_TRUE(conn.ok()) << addr;
      conn.send("GET /v1/health HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(n, 'a') + "\r\n\r\n");
      EXPECT_EQ(conn.read_response(5s).status, 431) << addr << " " << n;
    }
  }
  EXPECT_EQ(srv.health().status, 200);
  EXPECT_TRUE(srv.alive());
}

TEST(HardeningHTTP, UnauthenticatedPostsAreRefusedBeforeTheirBodies) {
  Server srv;
  const std::string head =
      "POST /v1/projects/inspect HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 62914560\r\n";
  // The refusal arrives before any body byte is sent; with Expect there is
  // no 100 Continue to invite the body.
  for (const std::string extra : {"", "Expect: 100-continue\r\n"}) {
    testing::Conn conn(srv.s.addr);
    conn.send(head + extra + "\r\n");
    auto r = conn.read_response(3s);
    EXPECT_EQ(r.status, 401) << extra;
    EXPECT_EQ(r.body, "{\"code\":\"auth_missing\"}\n");
    EXPECT_EQ(r.raw.find("100 Continue"), std::string::npos);
    EXPECT_TRUE(conn.closed_within(5s));
  }
  // Thirty clients that push their 60 MiB regardless do not grow the server.
  const long before = rss_kib(srv.s.proc->pid());
  std::vector<std::thread> pushers;
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 30; ++i) {
    pushers.emplace_back([&] {
      testing::Conn conn(srv.s.addr);
      conn.send(head + "\r\n");
      for (int mib = 0; mib < 60 && conn.ok(); ++mib) conn.send(chunk);  // stops once the server has closed
    });
  }
  for (auto& t : pushers) t.join();
  const long after = rss_kib(srv.s.proc->pid());
  EXPECT_LT(after - before, 100 * 1024) << "rss before " << before << " KiB, after " << after << " KiB";
  EXPECT_EQ(srv.health().status, 200);
}

TEST(HardeningHTTP, BodiesThatStopShortAreCutWithinTheDeadline) {
  Server srv;
  std::vector<std::unique_ptr<testing::Conn>> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_unique<testing::Conn>(srv.s.addr));
    const std::string body = R"({"path":"/tmp"})";
    conns.back()->send("POST /v1/projects/inspect HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + srv.s.token +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body.substr(0, body.size() - 1));
  }
  // The deadline for a body this small is 5 s.
  for (auto& conn : conns) EXPECT_TRUE(conn->closed_within(8s));
  EXPECT_EQ(srv.health().status, 200);
}

TEST(HardeningHTTP, DeeplyNestedJSONIsRefused) {
  Server srv;
  auto nest = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string method, target, body;
  };
  const Case cases[] = {
      {"POST", "/v1/projects/inspect", R"({"path":)" + nest(100000) + "}"},
      {"POST", "/v1/runs/r1/permissions/q1", R"({"decision":"allow","values":{"a":)" + nest(50000) + "}}"},
      {"POST", "/v1/projects", R"({"path":)" + nest(100000) + "}"},
      {"POST", "/v1/team-templates", R"({"name":"t","workers":)" + nest(100000) + "}"},
  };
  for (const auto& c : cases) {
    auto r = srv.s.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body, "{\"code\":\"invalid_request\"}\n") << c.target;
    ASSERT_TRUE(srv.alive()) << c.target << "\n" << srv.s.proc->stderr_text();
  }
  EXPECT_EQ(srv.health().status, 200);
}

// Text the API would store is refused whole when it is not clean: a control
// character in a project path (never cut at a NUL), invalid UTF-8, a lone
// surrogate or NUL in any stored string, a thread id that holds a
// bidirectional control or starts with "-". Each answers 400 and the state
// read back through the routes is what it was before.
TEST(HardeningHTTP, UncleanInputIsRefusedAndNothingStored) {
  Server srv;
  const std::string repo = srv.dir.path + "/repo";
  ASSERT_EQ(::mkdir(repo.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((repo + "/etc").c_str(), 0700), 0);
  auto created = srv.s.call("POST", "/v1/projects", R"({"path":")" + repo + R"(","name":"repo"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string pid = nlohmann::json::parse(created.body).at("id").get<std::string>();
  auto thread = srv.s.call("PUT", "/v1/threads/t1",
                           R"({"project_id":")" + pid + R"(","provider":"claude","title":"first"})");
  ASSERT_EQ(thread.status / 100, 2) << thread.body;
  ASSERT_EQ(srv.s.call("PUT", "/v1/threads/t1/queue", R"([{"text":"kept"}])").status, 204);
  ASSERT_EQ(srv.s.call("PUT", "/v1/settings/office", R"({"config":{"version":1}})").status, 200);

  const std::string reads[] = {"/v1/projects", "/v1/threads", "/v1/threads/t1", "/v1/settings/office"};
  auto snapshot = [&] {
    std::vector<std::string> out;
    for (const auto& target : reads) out.push_back(srv.s.call("GET", target).body);
    return out;
  };
  const auto before = snapshot();

  struct Case {
    std::string name, method, target, body;
  };
  const std::string thread_body = R"({"project_id":")" + pid + R"(","provider":"claude","title":"t"})";
  const Case cases[] = {
      {"NUL in a project path", "POST", "/v1/projects", R"({"path":")" + repo + R"(\u0000/etc"})"},
      {"line feed in a project path", "POST", "/v1/projects", R"({"path":")" + repo + R"(\n"})"},
      {"C1 control in a project path", "POST", "/v1/projects", R"({"path":")" + repo + R"(\u0085"})"},
      {"control in a path to inspect", "POST", "/v1/projects/inspect", R"({"path":")" + repo + R"(\u0001"})"},
      {"control in a moved path", "PATCH", "/v1/projects/" + pid, R"({"path":")" + repo + "\\t\"}"},
      {"invalid UTF-8 in a queue", "PUT", "/v1/threads/t1/queue", "[{\"text\":\"a\xff\"}]"},
      {"lone high surrogate in a queue", "PUT", "/v1/threads/t1/queue", R"([{"text":"\ud800"}])"},
      {"lone low surrogate in a queue", "PUT", "/v1/threads/t1/queue", R"([{"text":"\udc00x"}])"},
      {"NUL in a queue", "PUT", "/v1/threads/t1/queue", R"([{"text":"a\u0000b"}])"},
      {"surrogate in office settings", "PUT", "/v1/settings/office", R"({"config":{"version":1,"n":"\ud800"}})"},
      {"invalid UTF-8 in a key", "PUT", "/v1/settings/office", "{\"config\":{\"version\":1,\"\xc3\":1}}"},
      {"NUL in a terminal id", "POST", "/v1/terminal-sessions",
       R"({"project_id":")" + pid + R"(","cli":"claude","terminal_id":"a\u0000b"})"},
      {"surrogate in a thread title", "PATCH", "/v1/threads/t1", R"({"title":"\udfff"})"},
      {"right-to-left override in a thread id", "PUT", "/v1/threads/t%E2%80%AEx", thread_body},
      {"isolate in a thread id", "PUT", "/v1/threads/t%E2%81%A6x", thread_body},
      {"leading dash in a thread id", "PUT", "/v1/threads/-rf", thread_body},
      {"invalid UTF-8 in a thread id", "PUT", "/v1/threads/t%FFx", thread_body},
  };
  for (const auto& c : cases) {
    auto r = srv.s.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, "{\"code\":\"invalid_request\"}\n") << c.name;
  }
  EXPECT_EQ(snapshot(), before);
  // Clean text beside them still goes through.
  EXPECT_EQ(srv.s.call("PUT", "/v1/threads/t-1%C3%A9", thread_body).status / 100, 2);
  EXPECT_TRUE(srv.alive());
}

// A data folder that is a symbolic link is refused at start, even one of
// this user's to a folder of this user's, and the folder behind it keeps its
// mode.
TEST(HardeningHTTP, SymlinkedDataFolderIsRefused) {
  TempDir dir;
  const std::string target = dir.path + "/elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.c_str(), (dir.path + "/morvalix").c_str()), 0);
  testing::Process p(MORVALIX_SERVER_BIN,
                     Env{{"XDG_CONFIG_HOME", dir.path}, {"MORVALIX_ADDR", "127.0.0.1:0"},
                         {"MORVALIX_MOBILE_ADDR", "127.0.0.1:0"}});
  EXPECT_EQ(p.wait(20s), 1);
  const std::string err = p.stderr_text();
  EXPECT_NE(err.find("data_folder_invalid"), std::string::npos) << err;
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(target + "/connection.json"));
  EXPECT_FALSE(std::filesystem::exists(target + "/morvalix.db"));
}

// The real server under a descriptor limit of 256, which leaves 64
// connections to the API listener.
struct LowLimitServer {
  LowLimitServer() : wrapper(write_wrapper(bin_dir)), srv(wrapper) {}
  static std::string write_wrapper(const TempDir& dir) {
    const std::string path = dir.path + "/server-lowfd";
    {
      std::ofstream out(path);
      out << "#!/bin/sh\nulimit -Sn 100 && ulimit -Hn 256 || exit 1\nexec '" << MORVALIX_SERVER_BIN << "'\n";
    }
    ::chmod(path.c_str(), 0700);
    return path;
  }
  TempDir bin_dir;
  std::string wrapper;
  Server srv;
};

// Under a low descriptor limit, idle connections past the cap make room by
// closing the oldest ones that never sent a head, so the app is still
// answered while the flood is held; the server raised its soft limit to the
// hard one at start.
TEST(HardeningHTTP, IdleConnectionFloodDoesNotStopTheServer) {
  LowLimitServer low;
  Server& srv = low.srv;
  const pid_t pid = srv.s.proc->pid();
  EXPECT_NE(proc_line(pid, "limits", "Max open files").find("256                  256"), std::string::npos)
      << proc_line(pid, "limits", "Max open files");

  // 256 descriptors leave 64 connections to the API listener.
  constexpr int kIdle = 100;
  constexpr int kCap = 64;
  std::vector<std::unique_ptr<testing::Conn>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<testing::Conn>(srv.s.addr));
  // The oldest past the cap were closed without an answer; the others wait
  // for a head. All are looked at at once: one after another, each open
  // one's wait (longer on a small machine) added up past the server's 5 s
  // limit for a first head, which then cut some the cap had kept.
  std::this_thread::sleep_for(500ms);
  std::vector<pollfd> ends;
  for (auto& conn : idle) ends.push_back({conn->fd(), POLLIN, 0});
  ::poll(ends.data(), ends.size(), 20);
  int cut = 0;
  for (const auto& end : ends) {
    char byte;
    if ((end.revents & (POLLIN | POLLHUP | POLLERR)) && ::recv(end.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) ++cut;
  }
  EXPECT_EQ(cut, kIdle - kCap);
  EXPECT_EQ(srv.health().status, 200);
  idle.clear();
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = srv.health().status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(srv.alive());
}

// Connections that sent a head without the token and stay open cannot take
// the whole cap: past their share they are turned away, and the app's
// requests are still served from the slots kept for them.
TEST(HardeningHTTP, HeldConnectionsWithoutTheTokenLeaveRoomForTheApp) {
  LowLimitServer low;
  Server& srv = low.srv;
  const std::string head = "GET /v1/threads HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<testing::Conn>> held;
  int refused = 0, busy = 0;
  for (int i = 0; i < 100; ++i) {
    auto conn = std::make_unique<testing::Conn>(srv.s.addr);
    conn->send(head);
    const int status = conn->read_response(5s).status;
    refused += status == 401 ? 1 : 0;
    busy += status == 503 ? 1 : 0;
    held.push_back(std::move(conn));
  }
  EXPECT_EQ(refused + busy, 100);
  EXPECT_GT(busy, 0) << "past their share such connections are turned away";
  int served = 0;
  for (int i = 0; i < 100; ++i) served += srv.s.call("GET", "/v1/threads").status == 200 ? 1 : 0;
  EXPECT_GE(served, 99);
  EXPECT_TRUE(srv.alive());
}

// The vault proxy listens on loopback only, like the API and mobile
// listeners: given every interface, it opens no socket, the log names the
// refusal, and the server serves on.
TEST(HardeningHTTP, TheVaultProxyNeverListensBeyondLoopback) {
  const std::string loopback = free_loopback_addr();
  const std::string port = loopback.substr(loopback.rfind(':') + 1);
  TempDir dir;
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir, {{"MORVALIX_VAULT_ADDR", "0.0.0.0:" + port}});
  EXPECT_EQ(s.call("GET", "/v1/health").status, 200);
  // Every listening TCP socket of the machine on that port, any address.
  std::string listening;
  if (FILE* ss = ::popen(("/usr/bin/ss -Hltn 'sport = :" + port + "'").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, ss)) listening += buf;
    EXPECT_EQ(::pclose(ss), 0);
  } else {
    FAIL() << "ss did not start";
  }
  EXPECT_EQ(listening, "") << "something listens on port " << port;
  const std::string log = s.proc->stderr_text();
  const auto line = log.find("vault proxy not listening");
  ASSERT_NE(line, std::string::npos) << log;
  const std::string record = log.substr(line, log.find('\n', line) - line);
  EXPECT_NE(record.find("0.0.0.0:" + port), std::string::npos) << record;
  EXPECT_NE(record.find("refusing non-loopback address"), std::string::npos) << record;
}

// The slowest of `n` answers of `call` in milliseconds; -1 once one is not 200.
// How long one call took in milliseconds; -1 when it failed.
long call_ms(const std::function<testing::Response()>& call) {
  const auto start = std::chrono::steady_clock::now();
  if (call().status != 200) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

long median(std::vector<long> v) {
  if (v.empty()) return -1;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The median of n calls; -1 when one failed.
long median_ms(int n, const std::function<testing::Response()>& call) {
  std::vector<long> took;
  for (int i = 0; i < n; ++i) {
    took.push_back(call_ms(call));
    if (took.back() < 0) return -1;
  }
  return median(took);
}

// The routes beside the guard read no stranger's body: 800 connections, each
// a head with a wrong bearer and a large body announced (every other one
// asking for "100 Continue"), are answered at the head, before a body byte
// is sent; the bodies pushed after that are dropped, and with every one of
// them held open the server's memory stays where it was and the app's health
// and an authorised MCP ping are answered as fast as before.
TEST(HardeningHTTP, RoutesBesideTheGuardRefuseStrangersAtTheHead) {
  Server srv;
  const std::string folder = srv.dir.path + "/app";
  std::filesystem::create_directories(folder);
  auto project = srv.s.call("POST", "/v1/projects", nlohmann::json{{"path", folder}, {"name", "app"}}.dump());
  ASSERT_EQ(project.status, 201) << project.body;
  auto session = srv.s.call("POST", "/v1/terminal-sessions",
                            nlohmann::json{{"project_id", nlohmann::json::parse(project.body).at("id")},
                                           {"cli", "claude"},
                                           {"terminal_id", "w1"}}
                                .dump());
  ASSERT_EQ(session.status, 201) << session.body;
  const std::string terminal = nlohmann::json::parse(session.body).at("token");
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto mcp = [&] {
    return testing::request(srv.s.addr, "POST", "/mcp",
                            {{"Authorization", "Bearer " + terminal}, {"Content-Type", "application/json"}}, ping);
  };
  auto health = [&] { return srv.health(); };
  const long health_before = median_ms(20, health), mcp_before = median_ms(20, mcp);
  ASSERT_GE(health_before, 0);
  ASSERT_GE(mcp_before, 0);

  // A live session's token still posts a 1 MiB hook body.
  const std::string prompt_head = R"({"hook_event_name":"UserPromptSubmit","prompt":")";
  const std::string big = prompt_head + std::string((1u << 20) - prompt_head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 1u << 20);
  auto posted = testing::request(srv.s.addr, "POST", "/v1/terminal-hook",
                                 {{"Authorization", "Bearer " + terminal}, {"Content-Type", "application/json"}}, big);
  EXPECT_TRUE(posted.status == 200 || posted.status == 204) << posted.status << " " << posted.body;

  struct Route {
    std::string head;
    std::size_t length;
    int status;
    std::string body;
  };
  const std::string stranger = " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer x\r\nContent-Type: application/json\r\n";
  const std::string auth_invalid = "{\"code\":\"auth_invalid\"}\n";
  const Route routes[] = {
      {"POST /plugins/mcp/" + std::string(32, 'a') + stranger, 4u << 20, 401, "unauthorized\n"},
      {"POST /v1/terminal-hook" + stranger, (1u << 20) + 1, 401, auth_invalid},
      {"POST /v1/terminal-quota" + stranger, (1u << 20) + 1, 401, auth_invalid},
      {"POST /v1/terminal-hook" + stranger + "Origin: http://127.0.0.1\r\n", (1u << 20) + 1, 403,
       "{\"code\":\"origin_forbidden\"}\n"},
      {"GET /v1/runner/proof" + stranger, 1u << 20, 400, "{\"code\":\"invalid_request\"}\n"},
  };
  const long rss_before = rss_kib(srv.s.proc->pid());
  std::atomic<bool> flooding{true};
  std::vector<long> health_took, mcp_took;
  bool probe_failed = false;
  std::thread prober([&] {
    while (flooding) {
      health_took.push_back(call_ms(health));
      mcp_took.push_back(call_ms(mcp));
      if (health_took.back() < 0 || mcp_took.back() < 0) {
        probe_failed = true;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  constexpr int kConnections = 800, kPushers = 8;
  std::vector<std::vector<std::unique_ptr<testing::Conn>>> held(kPushers);
  std::vector<std::vector<std::string>> wrong(kPushers);
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      const std::string chunk(256u << 10, ' ');
      for (int i = p; i < kConnections; i += kPushers) {
        const Route& route = routes[i % std::size(routes)];
        auto conn = std::make_unique<testing::Conn>(srv.s.addr);
        conn->send(route.head + "Content-Length: " + std::to_string(route.length) + "\r\n" +
                   (i % 2 == 0 ? "Expect: 100-continue\r\n" : "") + "\r\n");
        auto r = conn->read_response(5s);
        if (r.status != route.status || r.body != route.body || r.raw.find("100 Continue") != std::string::npos) {
          wrong[p].push_back(route.head.substr(0, route.head.find(' ', 5)) + " -> " + r.raw.substr(0, 200));
        }
        // The body regardless, all but its last byte, for as long as the
        // server takes it.
        for (std::size_t sent = 0; sent + chunk.size() < route.length && conn->ok(); sent += chunk.size()) {
          conn->send(chunk);
        }
        held[p].push_back(std::move(conn));
      }
    });
  }
  for (auto& t : pushers) t.join();
  const long rss_after = rss_kib(srv.s.proc->pid());
  std::this_thread::sleep_for(500ms);
  flooding = false;
  prober.join();
  for (const auto& w : wrong) EXPECT_TRUE(w.empty()) << w.size() << " wrong answers, first: " << w.front();
  EXPECT_LT(rss_after - rss_before, 100 * 1024) << "rss before " << rss_before << " KiB, after " << rss_after << " KiB";
  // As fast as before, give or take a loaded machine's scheduling: the
  // typical call against the typical call, and no call stalled. (The
  // slowest of hundreds of calls on a machine running every test at once
  // says more of the machine than of the server.)
  EXPECT_FALSE(probe_failed);
  ASSERT_FALSE(health_took.empty());
  const long health_most = *std::max_element(health_took.begin(), health_took.end());
  const long mcp_most = *std::max_element(mcp_took.begin(), mcp_took.end());
  EXPECT_LE(median(health_took), std::max(100L, 3 * health_before)) << "before " << health_before << " ms";
  EXPECT_LE(median(mcp_took), std::max(100L, 3 * mcp_before)) << "before " << mcp_before << " ms";
  EXPECT_LT(health_most, 2000) << "a health call stalled";
  EXPECT_LT(mcp_most, 2000) << "an MCP call stalled";
  EXPECT_TRUE(srv.alive());
}

}  // namespace
}  // namespace morvalix::e2e
