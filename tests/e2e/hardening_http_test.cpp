// Requests meant to hurt the real server (overlong heads, unauthenticated
// floods, stalled and deeply nested bodies, connection floods): each is
// answered or cut, and the server goes on serving.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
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
  // for a head.
  std::this_thread::sleep_for(500ms);
  int cut = 0;
  for (auto& conn : idle) {
    if (conn->closed_within(20ms)) ++cut;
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

}  // namespace
}  // namespace morvalix::e2e
