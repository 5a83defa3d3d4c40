// The real morvalix-server binary on loopback port 0 with a temporary
// configuration folder.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/buildinfo/buildinfo.h"
#include "common/fs/fs.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;
using testing::Env;

using Started = testing::StartedServer;

// Port 0 lets the kernel pick free ports, so tests running side by side don't collide. The cases
// that launch Process directly start from this map and then overwrite or add entries by key.
Env base_env(const TempDir& dir) {
  return Env{{"XDG_CONFIG_HOME", dir.path},
             {"MORVALIX_ADDR", "127.0.0.1:0"},
             {"MORVALIX_MOBILE_ADDR", "127.0.0.1:0"},
             {"MORVALIX_VAULT_ADDR", "127.0.0.1:0"}};
}

// Every case starts as a new installation does, with no database yet.
Started start(const TempDir& dir, Env extra = {}) {
  return testing::start_server(MORVALIX_SERVER_BIN, dir, extra, testing::Start::Empty);
}

// Sends just the headers it is given, so a caller that wants past the guard has to pass the
// Authorization header itself.
testing::Response get(const Started& s, const std::string& target, Env headers = {}) {
  return testing::request(s.addr, "GET", target, {headers.begin(), headers.end()});
}

TEST(ServerStart, ConnectionFileAndHealth) {
  TempDir dir;
  auto s = start(dir);
  struct stat st{};
  // An assertion, because st holds no file mode to check if the connection file is missing.
  ASSERT_EQ(::stat(s.conn_file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(s.addr.starts_with("127.0.0.1:")) << s.addr;
  // The reported address must carry the port the kernel really assigned, not the 0 that was asked
  // for.
  EXPECT_NE(s.addr, "127.0.0.1:0");
  EXPECT_EQ(s.token.size(), 64u);
  // npos means no character falls outside the set, so the token is 64 lowercase hex digits, the
  // length of 32 bytes written in hex.
  EXPECT_EQ(s.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(s.proc->stderr_text().find("listening addr=" + s.addr + " connection_file=" + s.conn_file),
            std::string::npos);

  auto health = get(s, "/v1/health", {{"Authorization", "Bearer " + s.token}});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  auto j = nlohmann::json::parse(health.body);
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["instance"], "stable");
  // A matching pid shows that the answer came from the child this test started and not from
  // another server on the machine.
  EXPECT_EQ(j["server"]["pid"], s.proc->pid());
  // The key is left out altogether, not set to false, when MORVALIX_MANAGED is not given;
  // GuardOverHTTP covers the case where it is.
  EXPECT_FALSE(j["server"].contains("managed"));
  EXPECT_TRUE(j["runner"].is_null());
  EXPECT_TRUE(health.body.ends_with("}\n"));

  s.proc->signal(SIGTERM);
  EXPECT_EQ(s.proc->wait(10s), 0);
  // A requested stop exits 0 and does not log this text, which RefusalsExitOne expects after a
  // failed start.
  EXPECT_EQ(s.proc->stderr_text().find("server stopped"), std::string::npos);
}

// One server answers the whole table and the requests after it, so a new case must not change
// state that a later one depends on.
TEST(ServerStart, GuardOverHTTP) {
  TempDir dir;
  auto s = start(dir, {{"MORVALIX_MANAGED", "1"}});
  const std::string bearer = "Bearer " + s.token;
  struct Case {
    std::string name, method, target;
    Env headers;
    int status;
    std::string body;
  };
  // The foreign origin case carries the valid token, so its 403 can come only from the origin. The
  // preflight has no token and still gets 204, and the dev account route gives a plain 404 without
  // one, where /v1/health gives 401.
  const Case cases[] = {
      {"no token", "GET", "/v1/health", {}, 401, "{\"code\":\"auth_missing\"}\n"},
      {"wrong token", "GET", "/v1/health", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401,
       "{\"code\":\"auth_missing\"}\n"},
      {"foreign origin", "GET", "/v1/health", {{"Origin", "http://evil.example"}, {"Authorization", bearer}}, 403,
       "{\"code\":\"origin_forbidden\"}\n"},
      {"preflight", "OPTIONS", "/v1/runs", {{"Origin", "morvalix://localhost"}}, 204, ""},
      {"dev account routes", "GET", "/dev/account/login", {}, 404, "404 page not found\n"},
      {"unknown route", "GET", "/v1/nothing", {{"Authorization", bearer}}, 404, "404 page not found\n"},
      // Wired services answer through the same guard.
      {"activity of an unknown thread", "GET", "/v1/threads/nope/activity", {{"Authorization", bearer}}, 404,
       "{\"code\":\"thread_not_found\"}\n"},
      {"history of an unknown thread", "GET", "/v1/threads/nope/history", {{"Authorization", bearer}}, 404,
       "{\"code\":\"thread_not_found\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = testing::request(s.addr, c.method, c.target, {c.headers.begin(), c.headers.end()});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // In this table just the preflight gets here: it sends an Origin and is not refused. The reply
    // must echo that exact origin, not a wildcard.
    if (c.headers.count("Origin") && c.status != 403) {
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.headers.at("Origin")) << c.name;
    }
  }
  auto health = get(s, "/v1/health", {{"Authorization", bearer}, {"Origin", "http://morvalix.localhost"}});
  EXPECT_EQ(health.status, 200);
  // With MORVALIX_MANAGED set to 1 the key is present and is a JSON true, not the string from the
  // environment.
  EXPECT_EQ(nlohmann::json::parse(health.body)["server"]["managed"], true);
  // The runner link refuses browsers, even from an allowed origin with the token.
  auto runner = get(s, "/v1/runner", {{"Authorization", bearer}, {"Origin", "http://morvalix.localhost"}});
  EXPECT_EQ(runner.status, 403);
  // The user interface's development server is trusted by the dev instance only.
  auto dev_origin = get(s, "/v1/health", {{"Authorization", bearer}, {"Origin", "http://localhost:1420"}});
  EXPECT_EQ(dev_origin.status, 403);
}

// The same origin that GuardOverHTTP sees refused with 403 is accepted here; the instance name is
// what differs.
TEST(ServerStart, DevInstanceTrustsTheDevelopmentOrigin) {
  TempDir dir;
  auto s = start(dir, {{"MORVALIX_INSTANCE", "dev"}});
  auto health = get(s, "/v1/health", {{"Authorization", "Bearer " + s.token}, {"Origin", "http://localhost:1420"}});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(nlohmann::json::parse(health.body)["instance"], "dev");
}

TEST(ServerStart, UpdateGate) {
  struct Case {
    std::string instance;
    int status;
  };
  // The stable instance is armed by the variable and refuses to start work;
  // the dev instance ignores it (the empty request then reaches the run
  // start, which refuses it).
  const Case cases[] = {{"stable", 409}, {"dev", 400}};
  for (const auto& c : cases) {
    // Each case gets its own folder and server, as the instance and the gate are given through the
    // environment at start.
    TempDir dir;
    auto s = start(dir, {{"MORVALIX_UPDATE_REQUIRED", "1"}, {"MORVALIX_INSTANCE", c.instance}});
    auto r = testing::request(s.addr, "POST", "/v1/runs", {{"Authorization", "Bearer " + s.token}}, "{}");
    EXPECT_EQ(r.status, c.status) << c.instance;
    if (c.status == 409) {
      EXPECT_EQ(r.body, "{\"code\":\"update_required\"}\n");
    }
  }
}

// Each bad setting must end the process with status 1 and a logged reason, before a connection
// file is written.
TEST(ServerStart, RefusalsExitOne) {
  TempDir dir;
  struct Case {
    Env env;
    std::string text;
  };
  // The reason is logged as a quoted value, so its inner quotes appear with a backslash, and the
  // text searched for has to contain that backslash too. "Dev" is refused while "dev" is accepted
  // elsewhere, so the instance name is case-sensitive.
  const Case cases[] = {
      {{{"MORVALIX_ADDR", "0.0.0.0:7317"}}, "refusing non-loopback address \\\"0.0.0.0:7317\\\""},
      {{{"MORVALIX_ADDR", "localhost:7317"}}, "refusing non-loopback address \\\"localhost:7317\\\""},
      {{{"MORVALIX_INSTANCE", "Dev"}}, "invalid MORVALIX_INSTANCE: \\\"Dev\\\""},
      {{{"DATABASE_PATH", dir.path + "/outside.db"}}, "database_path_outside_instance"},
  };
  for (const auto& c : cases) {
    Env env = base_env(dir);
    // Assigning by key replaces the base value, so MORVALIX_ADDR is passed once, with the bad
    // address; DATABASE_PATH has no base value and is added.
    for (auto& [k, v] : c.env) env[k] = v;
    Process p(MORVALIX_SERVER_BIN, env);
    // Waiting for the exit first means that the standard error read below holds everything the
    // process wrote.
    EXPECT_EQ(p.wait(20s), 1) << c.text;
    std::string err = p.stderr_text();
    EXPECT_NE(err.find("ERROR server stopped err="), std::string::npos) << err;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/morvalix/connection.json"));
  }
  // The refused database path must not have been created on the way to the error.
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/outside.db"));
}

// Runs the server with `arg` under the test's environment: exit status,
// standard output and standard error.
struct Ran {
  // Stays -1 when the command could not be launched or did not exit normally, a value no real exit
  // status can equal.
  int status = -1;
  std::string out, err;
};

Ran run_with(const TempDir& dir, const std::string& arg) {
  // popen gives back standard output alone, so standard error goes to a file in the folder. HOME
  // points inside the folder as well, so anything written there would show up in the caller's
  // emptiness check. The single quotes keep spaces literal, which means neither the paths nor arg
  // may contain a single quote.
  std::string cmd = "env -u HOME XDG_CONFIG_HOME='" + dir.path + "' HOME='" + dir.path + "/home' '" +
                    std::string(MORVALIX_SERVER_BIN) + "' '" + arg + "' 2>'" + dir.path + "/err'";
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  // pclose waits for the command to end, so the error file is complete when it is read below.
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream err(dir.path + "/err");
  r.err.assign(std::istreambuf_iterator<char>(err), {});
  // The capture file has to go, or the caller's check that the folder is still empty would fail
  // because of this helper.
  std::filesystem::remove(dir.path + "/err");
  return r;
}

TEST(ServerStart, ArgumentsAreAnsweredWithoutStartingAServer) {
  TempDir dir;
  struct Case {
    std::string arg;
    int status;
    std::string out, err;
  };
  const std::string usage = "usage: morvalix-server [--version | --help]\n";
  // Answers go to standard output with status 0; mistakes go to standard error with status 2,
  // distinct from the 1 of a refused start. The unused stream must be empty in both cases.
  const Case cases[] = {
      {"--version", 0, "morvalix-server " + buildinfo::Version() + "\n", ""},
      {"--help", 0, usage + "\nThe local Morvalix service. Its settings come from the environment.\n", ""},
      {"--nope", 2, "", "morvalix-server: unexpected argument \"--nope\"\n" + usage},
      {"serve", 2, "", "morvalix-server: unexpected argument \"serve\"\n" + usage},
  };
  for (const auto& c : cases) {
    const Ran r = run_with(dir, c.arg);
    EXPECT_EQ(r.status, c.status) << c.arg;
    EXPECT_EQ(r.out, c.out) << c.arg;
    EXPECT_EQ(r.err, c.err) << c.arg;
  }
  // No data folder, no configuration: nothing was made at all.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << dir.path;
}

// A port held by this test.
struct HeldPort {
  // sin_port stays 0, so the kernel chooses a free port at bind, and getsockname reads back which
  // one it was. The port stays taken for as long as the object lives.
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 1);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  int fd;
  int port;
};

TEST(ServerStart, BusyMobilePortClosesTheAPIListenerAgain) {
  TempDir dir;
  // Both ports are held at the same moment, which guarantees two different numbers; the API one is
  // then released for the server to use.
  HeldPort mobile, api_probe;
  const int api_port = api_probe.port;
  ::close(api_probe.fd);
  // Stops the destructor from closing that number a second time, when it might already belong to
  // another descriptor.
  api_probe.fd = -1;
  const std::string mobile_addr = "127.0.0.1:" + std::to_string(mobile.port);
  Env env = base_env(dir);
  // The API address needs a known port here, unlike the usual 0, so that the test can try to bind
  // it after the exit.
  env["MORVALIX_ADDR"] = "127.0.0.1:" + std::to_string(api_port);
  env["MORVALIX_MOBILE_ADDR"] = mobile_addr;
  Process p(MORVALIX_SERVER_BIN, env);
  EXPECT_EQ(p.wait(20s), 1);
  EXPECT_NE(p.stderr_text().find("mobile listener \\\"" + mobile_addr + "\\\": listen tcp " + mobile_addr +
                                 ": bind: address already in use"),
            std::string::npos)
      << p.stderr_text();
  // The API port is free again.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(api_port));
  // Allows the bind despite old connections in TIME_WAIT; a socket still listening on the port
  // would make it fail all the same.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}

// In contrast to the mobile port, a taken vault port leaves a warning in the log, and the server
// goes on to serve and to stop normally.
TEST(ServerStart, BusyVaultPortOnlyWarns) {
  TempDir dir;
  HeldPort vault;
  const std::string vault_addr = "127.0.0.1:" + std::to_string(vault.port);
  auto s = start(dir, {{"MORVALIX_VAULT_ADDR", vault_addr}});
  EXPECT_NE(s.proc->stderr_text().find("WARN vault proxy not listening addr=" + vault_addr + " err="),
            std::string::npos)
      << s.proc->stderr_text();
  EXPECT_EQ(get(s, "/v1/health", {{"Authorization", "Bearer " + s.token}}).status, 200);
  s.proc->signal(SIGTERM);
  EXPECT_EQ(s.proc->wait(10s), 0);
}

TEST(ServerStart, SigtermWithARequestInFlightExitsZero) {
  TempDir dir;
  auto s = start(dir);
  // A request whose body has not all arrived yet.
  testing::Conn c(s.addr);
  ASSERT_TRUE(c.ok());
  // The header promises 100 bytes and 11 are sent, so the server is left waiting for 89 that never
  // come.
  c.send("POST /v1/runs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token +
         "\r\nContent-Length: 100\r\n\r\n{\"partial\":");
  // Gives the server time to take in the partial request, so that the signal finds it in flight.
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  s.proc->signal(SIGTERM);
  s.proc->signal(SIGTERM);  // a second signal is absorbed
  EXPECT_EQ(s.proc->wait(8s), 0) << s.proc->stderr_text();
  // Tighter than the 8 s wait above: an exit after 7 s would pass the status check and still fail
  // here. The time runs from before the first signal.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
}

}  // namespace
}  // namespace morvalix::e2e

namespace morvalix::e2e {
namespace {

// The route groups that are always present answer through the real server.
TEST(ServerStart, ServesTheProjectTeamAndSelectionGroups) {
  TempDir dir;
  auto s = start(dir);
  auto projects = s.call("GET", "/v1/projects");
  ASSERT_EQ(projects.status, 200) << projects.body;
  auto list = nlohmann::json::parse(projects.body).at("projects");
  // Must hold before at(0), which throws on an empty list. A new installation already has a
  // project, and the first is "drafts".
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.at(0).at("id"), "drafts");

  auto templates = s.call("GET", "/v1/team-templates");
  EXPECT_EQ(templates.status, 200) << templates.body;

  // No runner: both agent tools are listed as unavailable.
  auto mcp = s.call("GET", "/v1/settings/mcp");
  ASSERT_EQ(mcp.status, 200) << mcp.body;
  // The missing runner shows up as an error inside each provider while the request itself gives
  // 200; the refresh below, in contrast, fails as a whole with 503.
  auto providers = nlohmann::json::parse(mcp.body).at("providers");
  EXPECT_EQ(providers.at("claude").at("error"), "provider_unavailable");
  EXPECT_EQ(providers.at("codex").at("error"), "provider_unavailable");
  auto refresh = s.call("POST", "/v1/settings/skills/refresh");
  EXPECT_EQ(refresh.status, 503);
  EXPECT_EQ(refresh.body, "{\"code\":\"runner_unavailable\"}\n");
}

TEST(ServerStart, KeepsTheAgentLimitsAndTheOfficeLayout) {
  TempDir dir;
  auto s = start(dir);
  auto limits = s.call("GET", "/v1/settings/agents");
  EXPECT_EQ(limits.status, 200);
  // The defaults of a new installation. The accepted PUT below leaves out verifier_slots, which
  // keeps its 2 while the other two become 3 and 5.
  EXPECT_EQ(limits.body, "{\"verifier_slots\":2,\"max_developers\":10,\"max_agent_runs\":16}\n");
  auto put = s.call("PUT", "/v1/settings/agents", R"({"max_developers":3,"max_agent_runs":5})");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(s.call("PUT", "/v1/settings/agents", R"({"max_developers":3,"verifier_slots":5})").status, 400);
  // Reading the limits back shows that the accepted values were stored and that the refused PUT
  // changed nothing.
  EXPECT_EQ(s.call("GET", "/v1/settings/agents").body,
            "{\"verifier_slots\":2,\"max_developers\":3,\"max_agent_runs\":5}\n");

  EXPECT_EQ(s.call("GET", "/v1/settings/office").body, "{\"config\":null}\n");
  auto office = s.call("PUT", "/v1/settings/office", R"({"config":{"version":1,"zoom":1.50}})");
  ASSERT_EQ(office.status, 200) << office.body;
  // rfind with position 0 tests for a prefix, since the time that follows differs on each run. The
  // zoom must come back as 1.50, not 1.5: the layout is kept as the text that was sent.
  EXPECT_EQ(office.body.rfind(R"({"config":{"version":1,"zoom":1.50},"updated_at":")", 0), 0u) << office.body;
  // Differs from the accepted layout in having no version, and is refused.
  EXPECT_EQ(s.call("PUT", "/v1/settings/office", R"({"config":{"zoom":1}})").status, 400);
  // Looks in the database itself: saving the layout must also have recorded an event that names
  // the changed key.
  EXPECT_EQ(testing::sql(s.db, "SELECT json_extract(envelope, '$.payload.key') FROM events "
                               "WHERE type = 'settings.updated' AND event_id LIKE 'settings:%'"),
            "office_layout");

  // No plans yet: both kinds of plan page are empty lists, never null.
  EXPECT_EQ(s.call("GET", "/v1/plans?open=true").body, "{\"plans\":[],\"truncated\":false}\n");
  EXPECT_EQ(s.call("GET", "/v1/plans?before=2030-01-01T00:00:00Z&limit=10").body,
            "{\"plans\":[],\"truncated\":false}\n");
  EXPECT_EQ(s.call("GET", "/v1/plans?open=false").status, 400);

  // Both survive a restart.
  s.proc->signal(SIGTERM);
  // The first server must be gone before a second one starts on the same folder.
  ASSERT_EQ(s.proc->wait(10s), 0) << s.proc->stderr_text();
  auto again = start(dir);
  EXPECT_EQ(again.call("GET", "/v1/settings/agents").body,
            "{\"verifier_slots\":2,\"max_developers\":3,\"max_agent_runs\":5}\n");
  // Compares the whole body with the reply to the PUT, so updated_at must also come through the
  // restart unchanged.
  EXPECT_EQ(again.call("GET", "/v1/settings/office").body, office.body);
}

}  // namespace
}  // namespace morvalix::e2e
