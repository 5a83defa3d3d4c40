// Plugins through the real server: account tokens in a real Secret Service
// (gnome-keyring on a private bus), the Supabase and Railway management APIs
// a loopback stand-in behind MORVALIX_PLUGIN_ENDPOINTS, a remote MCP server
// stand-in that streams its answer as event-stream chunks and records the
// headers it got, and a scripted runner taking the run.start commands whose
// relay URLs the test then calls as the agent would.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/http_standin.h"
#include "tests/support/keyring.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StandinAnswer;
using testing::StandinRequest;

// The token add() sends for an account. The tests search the database dump, the log and the run
// command for this exact text, so it has to stay distinctive enough to occur nowhere else. The
// expected hint "rw-t…3456" is its first four and last four characters and changes with it.
constexpr const char* kToken = "rw-token-123456";
// The service name the token is looked up under in the keyring; the account's id is the other half
// of the key.
constexpr const char* kService = "app.halvorek.plugins.stable";
// A name under the reserved .test domain, which public DNS does not resolve. The tests only
// compare the URL handed to a run with it.
constexpr const char* kContext7 = "https://mcp.context7.test";

// A remote MCP server that answers every POST with an event stream in two
// chunks: the first at once, the second only once the test lets it go. It
// records the heads it got. One connection at a time, closed after each answer.
class StreamingRemote {
 public:
  // Binds to loopback on a port the kernel picks and reads the number back for url(). The thread
  // starts in the body, not in an initialiser, because the mutex, the condition variable and the
  // heads it uses are declared after thread_.
  StreamingRemote() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves sin_port at 0, which asks for any free port, so parallel test processes do
    // not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Connections that come while serve() is busy with another wait in this queue.
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // release() comes first: serve() may be waiting to send a second chunk and would otherwise hold
  // up the join for as long as 20 seconds. Shutting the listening socket down then makes accept
  // fail, which ends the loop.
  ~StreamingRemote() {
    release();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Lets the answer under way (and every later one) send its second chunk.
  void release() {
    // Changing the flag under the mutex that the wait uses means the wake-up cannot slip in
    // between the waiter's test of the flag and its sleep.
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Call this before sending the request it is meant for: an answer already past its wait is not
  // stopped.
  void hold() {
    std::lock_guard l(mu_);
    released_ = false;
  }
  // Returns a copy taken under the lock, as the serving thread may append to heads_ at the same
  // moment.
  std::vector<std::string> heads() const {
    std::lock_guard l(mu_);
    return heads_;
  }

 private:
  // Runs on thread_ until accept fails. Connections are handled strictly one after another, so a
  // held answer also delays the next connection.
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      std::size_t end = std::string::npos;
      // Reads only as far as the blank line that ends the head. Body bytes that arrive along with
      // it are not recorded, and the rest of the body is not waited for, so even a 4 MiB request
      // is answered as soon as its head is in.
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      // The peer left before its head was complete: nothing is recorded and the next connection is
      // served.
      if (end == std::string::npos) {
        ::close(c);
        continue;
      }
      {
        // Recorded before any byte of the answer goes out, so a test that has seen the first chunk
        // can rely on finding the head in heads().
        std::lock_guard l(mu_);
        heads_.push_back(in.substr(0, end));
      }
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
          "Connection: close\r\n\r\n";
      // Head and first chunk go out together, before the wait below; that lets a test tell a relay
      // that streams from one that collects the whole answer first.
      send(c, head + chunk("event: message\ndata: {\"part\":\"one\"}\n\n"));
      {
        std::unique_lock l(mu_);
        // The result is ignored on purpose: after 20 seconds the second chunk goes out even
        // without release(), so a test that never lets go cannot block this thread for good.
        cv_.wait_for(l, 20s, [this] { return released_; });
      }
      // The zero-length chunk ends the chunked body; the streaming test reads up to it to know the
      // answer is complete.
      send(c, chunk("event: message\ndata: {\"part\":\"two\"}\n\n") + "0\r\n\r\n");
      ::close(c);
    }
  }
  // Frames data as one HTTP chunk: its size in hexadecimal, a line break, the bytes, a line break.
  // The first event is 37 bytes long, so its chunk starts with "25".
  static std::string chunk(const std::string& data) {
    std::ostringstream o;
    o << std::hex << data.size() << "\r\n" << data << "\r\n";
    return o.str();
  }
  // A single write may take only part of the bytes, so off tracks what is out and the loop goes on
  // from there. When the peer is gone it gives up silently.
  static void send(int c, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::write(c, bytes.data() + off, bytes.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Starts released, so a test that does not care about timing gets both chunks without calling
  // release().
  bool released_ = true;
  std::vector<std::string> heads_;
};

// A header's value in a recorded head, case-insensitive; "" when absent.
std::string header_of(const std::string& head, const std::string& name) {
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    // getline splits at the line feed and leaves the carriage return of the HTTP line ending,
    // which would otherwise end up in the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    // Skips lines that are not headers, such as a request line without a colon.
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // The length test must come first: std::equal walks name for as long as key lasts and would
    // run past its end if name were shorter.
    if (key.size() != name.size() ||
        !std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      continue;
    }
    // Cuts at the first colon only, so a value that contains colons itself, such as a URL, stays
    // whole. With a repeated header the first one wins.
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
  return "";
}

// What the management APIs answer, switched by the test.
enum class Mode { ok, errors, viewer_refused, down, rejected };

class Plugins : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body but still runs TearDown, which is why TearDown
    // checks runner and s.proc before using them.
    ASSERT_TRUE(keyring.ok());
    // Installed before the server starts, so its first outside call already gets an answer that
    // follows mode.
    api.respond([this](const StandinRequest& r) -> std::optional<StandinAnswer> { return answer(r); });
    testing::Env env = keyring.env();
    env["MORVALIX_PLUGIN_ENDPOINTS"] = json{{"supabase_api", api.url()},
                                            {"railway_api", api.url()},
                                            {"railway_mcp", remote.url()},
                                            {"supabase_mcp", api.url()},
                                            {"context7_mcp", kContext7}}
                                           .dump();
    s = testing::start_server(MORVALIX_SERVER_BIN, dir, env);
  }
  void TearDown() override {
    if (runner) runner->close();
    if (s.proc) {
      s.proc->signal(SIGTERM);
      s.proc->wait(20s);
    }
  }

  // Picks the answer from the mode first and the query text second. down, rejected and errors
  // apply to whatever is asked; viewer_refused passes through the switch and only changes the
  // answer to the "me {" listing.
  std::optional<StandinAnswer> answer(const StandinRequest& r) {
    std::lock_guard l(mu);
    // Status 200 also for Mode::errors: GraphQL reports a refusal in the body, so the server has
    // to look at "errors" and not just at the status.
    const auto ok = [](std::string body) { return StandinAnswer{.status = 200, .body = std::move(body)}; };
    switch (mode) {
      case Mode::down: return StandinAnswer{.status = 500, .body = "{}"};
      case Mode::rejected: return StandinAnswer{.status = 401, .body = "{}"};
      case Mode::errors: return ok(R"({"data":null,"errors":[{"message":"Not Authorized"}]})");
      default: break;
    }
    // Tested before "me {", so a query that contains both texts gets the owner and not the project
    // listing.
    if (r.body.find("email") != std::string::npos) return ok(R"({"data":{"me":{"name":"Ada","email":"a@x"}}})");
    // A resource is one project with one environment, so this pair turns project p1 into two
    // resources, "p1:e1" and "p1:e2".
    const std::string envs = R"({"edges":[{"node":{"id":"e1","name":"production"}},{"node":{"id":"e2","name":"staging"}}]})";
    const std::string project =
        R"({"node":{"id":"p1","name":"Shop","workspace":{"name":"Team"},"environments":)" + envs + "}}";
    if (r.body.find("me {") != std::string::npos) {
      if (mode == Mode::viewer_refused) return ok(R"({"errors":[{"message":"viewer not allowed"}]})");
      return ok(R"({"data":{"me":{"workspaces":[{"projects":{"edges":[)" + project + "]}}]}}}");
    }
    // The top-level listing: one project more, so a test tells the two apart.
    const std::string other =
        R"({"node":{"id":"p2","name":"Blog","workspace":{"name":"Team"},"environments":{"edges":[{"node":{"id":"e9","name":"production"}}]}}})";
    return ok(R"({"data":{"projects":{"edges":[)" + project + "," + other + "]}}}");
  }
  // Takes the same lock as answer(), so a request sees either the old mode or the new one.
  void set_mode(Mode m) {
    std::lock_guard l(mu);
    mode = m;
  }
  // Text that is not JSON gives a discarded value instead of an exception, so comparing it with an
  // expected object fails as an ordinary expectation.
  json body(const testing::Response& r) { return json::parse(r.body, nullptr, false); }
  // The default name has blanks around it on purpose: the tests expect the account to come back as
  // "Main".
  testing::Response add(const std::string& name = " Main ", const std::string& service = "railway") {
    return s.call("POST", "/v1/plugins/accounts",
                  json{{"service", service}, {"name", name}, {"token", kToken}}.dump());
  }
  // The folder is created first so that the project's path exists. When the route refuses, the
  // expectation fails and the id is empty.
  std::string project(const std::string& name) {
    const std::string repo = dir.path + "/" + name;
    std::filesystem::create_directories(repo);
    auto created = s.call("POST", "/v1/projects", json{{"path", repo}, {"name", name}}.dump());
    EXPECT_EQ(created.status / 100, 2) << created.body;
    return created.status / 100 == 2 ? body(created).at("id").get<std::string>() : "";
  }
  testing::Response bind(const std::string& project, const std::string& account, const std::string& resource,
                         const std::string& label = "") {
    // resource_name is the same whatever resource is passed, so a binding of "p1:e2" made here
    // also carries "Shop / production"; tell bindings apart by resource_id.
    return s.call("POST", "/v1/plugins/bindings",
                  json{{"project_id", project}, {"account_id", account}, {"resource_id", resource},
                       {"resource_name", "Shop / production"}, {"label", label}}
                      .dump());
  }
  // Searches the whole database dump and everything the server wrote to standard error so far, so
  // it belongs after the steps that could leak the token.
  void expect_token_nowhere() {
    EXPECT_EQ(testing::sql(s.db, ".dump").find(kToken), std::string::npos) << "the token reached the database";
    EXPECT_EQ(s.proc->stderr_text().find(kToken), std::string::npos) << "the token reached the log";
  }

  // ---- runs ----
  struct Run {
    // token is the run's own MCP token, taken from its start command. It authorises both the /mcp
    // tool calls and the plugin relay, and is not the account's token.
    std::string id, token, thread;
    json cmd;
  };
  // The server must have welcomed the runner before a run is posted. A failed ASSERT leaves only
  // this helper, not the test that called it.
  void connect() {
    runner = std::make_unique<testing::ScriptedRunner>(s.addr, s.token);
    ASSERT_TRUE(runner->ok());
    runner->hello("runner-plugins");
    ASSERT_TRUE(runner->next("welcome").has_value());
  }
  // Creates the thread, posts a run on it and plays the runner's part: takes run.start, confirms
  // it and reports the run as started. Without a command the Run comes back empty, so callers
  // assert on its id or token before going on.
  Run start(const std::string& project_id, const std::string& thread) {
    auto t = s.call("PUT", "/v1/threads/" + thread,
                    json{{"project_id", project_id}, {"provider", "claude"}, {"title", "e2e " + thread}}.dump());
    EXPECT_EQ(t.status / 100, 2) << t.body;
    auto started = s.call("POST", "/v1/runs",
                          json{{"client_request_id", "req-" + thread}, {"thread_id", thread}, {"provider", "claude"},
                               {"text", "hello"}}
                              .dump());
    EXPECT_EQ(started.status, 202) << started.body;
    auto cmd = runner->next("run.start");
    EXPECT_TRUE(cmd.has_value());
    if (!cmd) return {};
    runner->receipt(cmd->at("cid").get<std::string>(), "ok");
    Run r{cmd->at("run_id"), cmd->at("mcp").at("token"), thread, *cmd};
    // Events are numbered per run from 1: seq starts at 0 for a new id, so run.started is 1 and
    // the run.completed sent by complete() is 2.
    runner->event(testing::runnerEvent(r.id, thread, project_id, ++seq[r.id], "run.started", json::object()));
    return r;
  }
  void complete(const Run& r, const std::string& project_id) {
    runner->event(testing::runnerEvent(r.id, r.thread, project_id, ++seq[r.id], "run.completed", json::object()));
    // The event is handled asynchronously. Waiting until the run has an end time in the database
    // keeps a test from using the token before the server knows that the run is over.
    EXPECT_TRUE(eventually([&] {
      return testing::sql(s.db, "SELECT count(*) FROM runs WHERE id = '" + r.id + "' AND ended_at IS NOT NULL") == "1";
    }));
  }
  // The relay's answer to a POST with these headers.
  testing::Response relay(const std::string& url, const std::string& bearer, const std::string& suffix = "",
                          testing::Env headers = {}) {
    // Keeps only the path of the relay URL, from "/plugins/mcp/" on, since the request goes to
    // s.addr anyway; suffix can add a query such as "?x=1".
    const std::string target = url.substr(url.find("/plugins/mcp/")) + suffix;
    // emplace does not replace an existing key, so a header the caller passed wins over these
    // defaults.
    headers.emplace("Authorization", "Bearer " + bearer);
    headers.emplace("Content-Type", "application/json");
    return testing::request(s.addr, "POST", target, headers, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  }
  // Calls the plugins tool as the agent would. The tool's result travels as JSON text inside the
  // JSON-RPC answer, hence the second parse.
  json tool(const Run& r, const json& args) {
    const std::string req =
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "plugins"}, {"arguments", args}}}}
            .dump();
    // A connection of its own, so a call that is waiting for approval on one thread does not get
    // in the way of requests from another.
    testing::Conn conn(s.addr);
    conn.send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + r.token +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(req.size()) + "\r\n\r\n" + req);
    // The long limit is for actions that stay open until the user decides on the permission card.
    auto answer = conn.read_response(60s);
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return json::object();
    const json result = json::parse(answer.body).at("result");
    return json::parse(result.at("content").at(0).at("text").get<std::string>());
  }
  // Reads the cards from the stored events in cursor order, one JSON payload per line, so the
  // first element is the oldest card.
  std::vector<json> cards() {
    std::vector<json> out;
    std::istringstream in(testing::sql(
        s.db, "SELECT json_extract(envelope, '$.payload') FROM events WHERE type = 'permission.required' ORDER BY cursor;"));
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) out.push_back(json::parse(l));
    }
    return out;
  }

  testing::TempDir dir;
  testing::Keyring keyring;
  testing::HttpStandin api;
  StreamingRemote remote;
  testing::StartedServer s;
  std::unique_ptr<testing::ScriptedRunner> runner;
  std::map<std::string, std::uint64_t> seq;
  std::mutex mu;
  Mode mode = Mode::ok;
};

TEST_F(Plugins, AnAccountIsCheckedAgainstTheServiceAndItsTokenKeptInTheKeyring) {
  auto added = add();
  ASSERT_EQ(added.status, 201) << added.body;
  json a = body(added);
  const std::string id = a.at("id");
  // The whole object is compared, so a field added to the reply, the token for instance, would
  // fail here too. The two resources are p1's production and staging.
  EXPECT_EQ(a, (json{{"id", id}, {"service", "railway"}, {"name", "Main"}, {"owner", "Ada"}, {"hint", "rw-t…3456"},
                     {"resources", 2}, {"broken", false}}));
  EXPECT_EQ(keyring.lookup(kService, id), kToken);
  expect_token_nowhere();

  // Refused by the service, or the service down: nothing stored.
  const std::size_t items_before = body(s.call("GET", "/v1/plugins")).at("accounts").size();
  // The two failures must stay distinct: an error in a 200 reply means the token was rejected
  // (422), while a 500 means the service is unavailable (502).
  set_mode(Mode::errors);
  auto refused = add("Second");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(body(refused), json({{"code", "plugin_token_rejected"}}));
  set_mode(Mode::down);
  auto down = add("Third");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(body(down), json({{"code", "plugin_service_unavailable"}}));
  EXPECT_EQ(body(s.call("GET", "/v1/plugins")).at("accounts").size(), items_before);

  // A token that may not ask for its viewer lists through the fallback.
  set_mode(Mode::viewer_refused);
  auto fallback = add("Team token");
  ASSERT_EQ(fallback.status, 201) << fallback.body;
  // Three instead of two shows that the top-level listing was used: it has p2 with one environment
  // on top of p1's two.
  EXPECT_EQ(body(fallback).at("resources"), 3);

  // No outside call for a service without accounts or an unknown one.
  set_mode(Mode::ok);
  // Taken just before the bad requests; an unchanged count afterwards shows they were refused
  // without asking the service.
  const std::size_t calls = api.count();
  for (const char* svc : {"context7", "x"}) {
    auto bad = add("Main", svc);
    EXPECT_EQ(bad.status, 400) << svc;
    EXPECT_EQ(body(bad), json({{"code", "invalid_request"}}));
  }
  EXPECT_EQ(api.count(), calls);

  // Refused later: broken until the next success.
  set_mode(Mode::rejected);
  // Listing the resources uses the stored token again. The 401 it meets marks the account as
  // broken, and the same call under Mode::ok clears the mark.
  auto listing = s.call("GET", "/v1/plugins/accounts/" + id + "/resources");
  EXPECT_EQ(listing.status, 422);
  auto broken = body(s.call("GET", "/v1/plugins")).at("accounts");
  EXPECT_TRUE(std::any_of(broken.begin(), broken.end(), [&](const json& x) { return x["id"] == id && x["broken"] == true; }));
  set_mode(Mode::ok);
  listing = s.call("GET", "/v1/plugins/accounts/" + id + "/resources");
  ASSERT_EQ(listing.status, 200) << listing.body;
  EXPECT_EQ(body(listing), json::parse(R"([{"id":"p1:e1","name":"Shop / production","detail":"Team"},)"
                                       R"({"id":"p1:e2","name":"Shop / staging","detail":"Team"}])"));
  auto cleared = body(s.call("GET", "/v1/plugins")).at("accounts");
  EXPECT_TRUE(std::any_of(cleared.begin(), cleared.end(), [&](const json& x) { return x["id"] == id && x["broken"] == false; }));

  // Removed: the keyring item goes with it.
  EXPECT_EQ(s.call("DELETE", "/v1/plugins/accounts/" + id).status, 204);
  EXPECT_EQ(keyring.lookup(kService, id), "");
  expect_token_nowhere();
}

TEST_F(Plugins, BindingsAndTheServersOfAProject) {
  // A fresh installation: the catalogue, nothing connected, Context7 on.
  auto fresh = body(s.call("GET", "/v1/plugins"));
  EXPECT_EQ(fresh, json::parse(R"({"services":[)"
                               R"({"id":"supabase","name":"Supabase","account":true,"roles":["lead","developer","qa","custom"]},)"
                               R"({"id":"railway","name":"Railway","account":true,"roles":["lead","developer","qa","custom"]},)"
                               R"({"id":"context7","name":"Context7","account":false,)"
                               R"("roles":["lead","developer","qa","custom","reviewer"]}],)"
                               R"("accounts":[],"bindings":[],"context7":true})"));
  // An empty body is an error, while the "{}" sent at the end of this test is accepted and turns
  // Context7 off.
  EXPECT_EQ(s.call("PUT", "/v1/plugins/context7", "").status, 400);
  const std::string p = project("shop");
  auto a = body(add());
  const std::string account = a.at("id");
  // The label has capitals, a space and letters outside ASCII; the server name built from it is
  // expected as "railway_uretim_calisma".
  auto first = bind(p, account, "p1:e1", "Üretim Çalışma");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string binding = body(first).at("id");
  EXPECT_EQ(body(first).at("write"), false);
  // The same project, account and resource conflict even though this request has no label: the
  // label does not make a binding distinct.
  EXPECT_EQ(bind(p, account, "p1:e1").status, 409);
  EXPECT_EQ(body(bind(p, account, "p1:e1")), json({{"code", "plugin_binding_exists"}}));
  // Another resource, but its label reduces to the same name as the first, which forces the "_2"
  // suffix checked below.
  ASSERT_EQ(bind(p, account, "p1:e2", "uretim-calisma").status, 201);

  auto too_long = s.call("PATCH", "/v1/plugins/bindings/" + binding, json{{"label", std::string(25, 'x')}}.dump());
  EXPECT_EQ(too_long.status, 400);
  auto unknown = s.call("PATCH", "/v1/plugins/bindings/nope", json{{"label", "x"}}.dump());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body(unknown), json({{"code", "plugin_not_found"}}));
  EXPECT_EQ(s.call("DELETE", "/v1/plugins/bindings/nope").status, 404);

  // Railway's role list has no reviewer, so a reviewer gets Context7 alone although the project
  // has two Railway bindings.
  auto reviewer = s.call("GET", "/v1/projects/" + p + "/plugins/servers?role=reviewer");
  ASSERT_EQ(reviewer.status, 200);
  EXPECT_EQ(body(reviewer), json::parse(R"([{"name":"context7","service":"context7","label":""}])"));
  // Without a role nothing is filtered out: Context7 comes first, then the two bindings in the
  // order they were made.
  auto all = body(s.call("GET", "/v1/projects/" + p + "/plugins/servers"));
  ASSERT_EQ(all.size(), 3u) << all.dump();
  EXPECT_EQ(all[1]["name"], "railway_uretim_calisma");
  EXPECT_EQ(all[2]["name"], "railway_uretim_calisma_2");

  EXPECT_EQ(s.call("PUT", "/v1/plugins/context7", "{}").status, 204);
  // With Context7 off, a reviewer has no server left.
  EXPECT_EQ(body(s.call("GET", "/v1/projects/" + p + "/plugins/servers?role=reviewer")), json::array());
  EXPECT_EQ(body(s.call("GET", "/v1/plugins")).at("context7"), false);
}

TEST_F(Plugins, ARunReachesTheRemoteServerOnlyThroughItsRelay) {
  const std::string p = project("shop");
  const std::string account = body(add()).at("id");
  ASSERT_EQ(bind(p, account, "p1:e1").status, 201);
  connect();
  Run run = start(p, "t1");
  ASSERT_FALSE(run.id.empty());

  const json& plugins = run.cmd.at("plugins");
  ASSERT_EQ(plugins.size(), 2u) << plugins.dump();
  EXPECT_EQ(plugins[0].at("name"), "context7");
  EXPECT_EQ(plugins[0].at("url"), std::string(kContext7) + "/mcp");
  // Context7 has no account, so the run gets its address directly and there is nothing to relay or
  // authorise.
  EXPECT_FALSE(plugins[0].contains("token"));
  EXPECT_EQ(plugins[1].at("name"), "railway");
  const std::string url = plugins[1].at("url");
  EXPECT_TRUE(std::regex_match(url, std::regex("http://" + s.addr + "/plugins/mcp/[0-9a-f]{32}"))) << url;
  // The relay is opened with the run's own token, so the runner has no need for the account's.
  EXPECT_EQ(plugins[1].at("token"), run.token);
  EXPECT_EQ(plugins[1].at("deny").size(), 35u);
  EXPECT_NE(plugins[1].at("note").get<std::string>().find("projectId p1 and environmentId e1"), std::string::npos);
  EXPECT_EQ(run.cmd.dump().find(kToken), std::string::npos) << "the account token reached the runner";

  // The first chunk arrives while the remote still holds its answer.
  remote.hold();
  // Written by hand on a raw connection so the answer can be read piece by piece. The remote was
  // told to hold before this request goes out; otherwise both chunks could arrive together.
  testing::Conn conn(s.addr);
  const std::string req = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // Carries one header the relay must drop (Cookie), one it must replace (Authorization) and one
  // it must pass on (Accept); the recorded head is checked for all three.
  conn.send("POST " + url.substr(url.find("/plugins/mcp/")) + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
            run.token + "\r\nCookie: session=abc\r\nAccept: application/json, text/event-stream\r\n"
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(req.size()) + "\r\n\r\n" + req);
  const std::string early = conn.read_until("\"part\":\"one\"", 10s);
  EXPECT_NE(early.find("\"part\":\"one\""), std::string::npos) << early;
  EXPECT_NE(early.find("text/event-stream"), std::string::npos) << early;
  EXPECT_EQ(early.find("\"part\":\"two\""), std::string::npos) << "the second chunk came before it was sent";
  remote.release();
  const std::string rest = conn.read_until("0\r\n\r\n", 10s);
  EXPECT_NE((early + rest).find("\"part\":\"two\""), std::string::npos) << rest;
  auto heads = remote.heads();
  ASSERT_EQ(heads.size(), 1u);
  // The exchange the relay exists for: the run's token came in, the account's token went out.
  EXPECT_EQ(header_of(heads[0], "Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(header_of(heads[0], "Cookie"), "");
  EXPECT_EQ(header_of(heads[0], "Accept"), "application/json, text/event-stream");

  // Refused before the remote.
  auto query = relay(url, run.token, "?x=1");
  EXPECT_EQ(query.status, 403);
  EXPECT_EQ(query.body, "forbidden\n");
  auto origin = relay(url, run.token, "", {{"Origin", "http://localhost"}});
  EXPECT_EQ(origin.status, 403);
  // This token belongs to a live run, but not to the one the relay URL was made for, so being
  // valid is not enough.
  Run other = start(p, "t2");
  auto foreign = relay(url, other.token);
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(foreign.body, "unauthorized\n");
  // Still the one head from the streaming request: none of the three refusals reached the remote.
  EXPECT_EQ(remote.heads().size(), 1u);

  complete(run, p);
  auto ended = relay(url, run.token);
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(remote.heads().size(), 1u);
  expect_token_nowhere();
}

// The relay knows its caller from the head: a live run's token relays a
// 4 MiB request, while a stranger's head and the token of a run that just
// ended are refused before a byte of the body is sent, and never invited
// with "100 Continue".
TEST_F(Plugins, TheRelayChecksTheRunOnTheHead) {
  const std::string p = project("shop");
  const std::string account = body(add()).at("id");
  ASSERT_EQ(bind(p, account, "p1:e1").status, 201);
  connect();
  Run run = start(p, "t1");
  ASSERT_FALSE(run.id.empty());
  const std::string url = run.cmd.at("plugins").at(1).at("url");
  const std::string path = url.substr(url.find("/plugins/mcp/"));
  // Builds the head alone, announcing a body of length bytes; whether that body follows is up to
  // the caller. "Expect: 100-continue" makes the server say whether it wants it.
  auto head = [&](const std::string& bearer, std::size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bearer +
           "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  constexpr std::size_t kBig = 4u << 20;

  {
    testing::Conn conn(s.addr);
    conn.send(head(run.token, kBig));
    EXPECT_NE(conn.read_until("\r\n\r\n", 5s).find("HTTP/1.1 100 Continue"), std::string::npos);
    const std::string rpc = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","pad":")";
    // The filler leaves room for the two closing characters, so the parts add up to exactly the
    // announced 4 << 20 = 4194304 bytes. One byte short and the server would go on waiting.
    conn.send(rpc + std::string(kBig - rpc.size() - 2, 'x') + "\"}");
    // What the connection received so far, the 100 Continue included.
    const std::string answer = conn.read_until("HTTP/1.1 200 ", 20s);
    EXPECT_NE(answer.find("HTTP/1.1 200 "), std::string::npos) << "a 4 MiB request is relayed: " << answer;
    ASSERT_EQ(remote.heads().size(), 1u);
    EXPECT_EQ(header_of(remote.heads()[0], "Content-Length"), std::to_string(kBig));
  }

  complete(run, p);
  // One token that never existed and one that worked moments ago; both must get the same answer.
  for (const std::string& bearer : {std::string("x"), run.token}) {
    testing::Conn conn(s.addr);
    conn.send(head(bearer, kBig));
    // The announced body is never sent, so an answer within the limit shows that the decision was
    // made on the head. A server that read the body first would run into the timeout.
    auto r = conn.read_response(5s);
    EXPECT_EQ(r.status, 401) << bearer;
    EXPECT_EQ(r.body, "unauthorized\n");
    EXPECT_EQ(r.raw.find("100 Continue"), std::string::npos) << r.raw;
  }
  EXPECT_EQ(remote.heads().size(), 1u);
}

TEST_F(Plugins, AChatAgentListsBindsAndUnbindsWithTheUsersApproval) {
  const std::string p = project("shop");
  const std::string other_project = project("blog");
  const std::string account = body(add()).at("id");
  ASSERT_EQ(bind(p, account, "p1:e1").status, 201);
  // A binding of the same account in another project: it must stay out of this run's list and out
  // of reach of its unbind.
  auto foreign = bind(other_project, account, "p1:e2");
  ASSERT_EQ(foreign.status, 201);
  const std::string foreign_id = body(foreign).at("id");
  connect();
  Run run = start(p, "t1");
  ASSERT_FALSE(run.token.empty());

  const json list = tool(run, {{"action", "list"}});
  ASSERT_TRUE(list.contains("accounts")) << list.dump();
  EXPECT_EQ(list.at("accounts"), json::parse(R"([{"enabled":true,"id":")" + account +
                                             R"(","name":"Main","service":"railway"}])"));
  EXPECT_EQ(list.at("bindings").size(), 1u) << "only this project's bindings";
  EXPECT_EQ(list.dump().find(kToken), std::string::npos);
  // The hint begins with "rw-t", so this also catches the shortened form that the accounts route
  // does show.
  EXPECT_EQ(list.dump().find("rw-t"), std::string::npos) << "not even the hint";

  // Refused before any card.
  EXPECT_EQ(tool(run, {{"action", "unbind"}, {"binding_id", foreign_id}}), json({{"code", "plugin_not_found"}}));
  EXPECT_EQ(tool(run, {{"action", "mcp_toggle"}, {"provider", "claude"}, {"name", "halvorek"}, {"enabled", false}}),
            json({{"code", "invalid_request"}}));
  // The same action succeeds without the extra argument, so it is the token in the arguments that
  // gets the call refused.
  EXPECT_EQ(tool(run, {{"action", "list"}, {"token", kToken}}), json({{"code", "invalid_request"}}));
  EXPECT_TRUE(cards().empty());

  // Allowed: the binding exists.
  auto binding = std::async(std::launch::async, [&] {
    // Runs on its own thread because the call does not return until the card is answered. A
    // deferred launch would start only at get(), and no card would ever appear.
    return tool(run, {{"action", "bind"}, {"account_id", account}, {"resource_id", "p1:e2"},
                      {"resource_name", "Shop / staging"}});
  });
  json card;
  ASSERT_TRUE(eventually([&] {
    auto c = cards();
    if (c.empty()) return false;
    card = c[0];
    return true;
  })) << "no card came";
  EXPECT_EQ(card.value("tool", ""), "plugins");
  EXPECT_EQ(card.value("summary", ""), "plugins.bind");
  EXPECT_EQ(card.at("detail").value("account", ""), "Main");
  // The default is true, so a card that leaves out write fails as well; the user has to see that
  // the access is read-only.
  EXPECT_EQ(card.at("detail").value("write", true), false);
  auto answered = s.call("POST", "/v1/runs/" + run.id + "/permissions/" + card.value("request_id", ""),
                         json{{"decision", "allow"}}.dump());
  EXPECT_EQ(answered.status / 100, 2) << answered.body;
  // Only after the decision: waiting for the result any earlier would block the thread that has to
  // give it.
  const json bound = binding.get();
  EXPECT_EQ(bound.value("resource_id", ""), "p1:e2") << bound.dump();
  EXPECT_EQ(bound.value("project_id", ""), p);
  auto servers = body(s.call("GET", "/v1/projects/" + p + "/plugins/servers"));
  // Asks the server itself instead of trusting the tool's reply: Context7, the first binding and
  // the one just approved. The other project's binding is not counted.
  EXPECT_EQ(servers.size(), 3u) << servers.dump();
}

}  // namespace
}  // namespace morvalix::e2e
