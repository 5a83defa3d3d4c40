// The agents' request, test, database and vault tools through the real
// morvalix-server: a scripted runner hands each chat run's MCP token to the
// test, which calls "/mcp" as the agent would and answers the approval
// cards through the run's permission route as the user would. Requests go
// to a loopback stand-in, statements to a real PostgreSQL server, and the
// vault keeps its addresses in a real Secret Service.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/http_standin.h"
#include "tests/support/keyring.h"
#include "tests/support/postgres.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Postgres;
using testing::StandinAnswer;

// Stands in the project's private environment file as apiKey, and no_secrets() looks for it in the
// collected tool replies.
constexpr const char* kKey = "private-api-key-4711";
// The Secret Service name under which the last test clears the vault's item, together with the
// entry id the server returned.
constexpr const char* kVaultService = "app.halvorek.vault.stable";

// Each test gets its own project, server and runner, while the PostgreSQL server is shared by the
// suite. The usual path is run() for a token, then tool() for a call that answers at once, or
// later(), card() and answer() for one that waits for the user. The outcome is then checked at its
// source: upstream for requests, psql for rows.
class WorkTools : public ::testing::Test {
 protected:
  // Without a PostgreSQL server pg stays null and reason keeps the explanation, which the database
  // tests print when they skip. release() hands the object to the raw static pointer, so
  // TearDownTestSuite has to delete it.
  static void SetUpTestSuite() {
    std::string why;
    pg = Postgres::Start(&why).release();
    if (pg == nullptr) reason = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete pg;
    pg = nullptr;
  }

  // The project's files are written before start() registers the project, so the server finds them
  // complete on its first look.
  void SetUp() override {
    ASSERT_TRUE(keyring.ok());
    project_dir = dir.path + "/project";
    std::filesystem::create_directories(project_dir + "/api");
    const std::string up = upstream.url();
    const std::string local = up.substr(7);  // 127.0.0.1:port
    put("api/reads.http", "### health\n# @name health\nGET " + up + "/health\n# @expect status == 200\n\n"
                          "### big\n# @name big\nGET " + up + "/big\n");
    // w1 carries everything a card must leave out: credentials, a query with a token and a
    // fragment. w2 and w3 are plain, so they can be counted by their path alone.
    put("api/writes.http", "### one\n# @name w1\nPOST http://user:pw@" + local + "/w1?token=abc#frag\n\n"
                           "### two\n# @name w2\nPOST " + up + "/w2\n\n### three\n# @name w3\nPOST " + up + "/w3\n");
    // The .invalid top-level domain is reserved and never resolves, so this request can't reach a
    // real machine. Its key comes from the private environment file below.
    put("api/remote.http", "### remote\n# @name remote\nGET http://api.example.invalid/v1?key={{apiKey}}\n");
    put("http-client.env.json", json{{"dev", {{"base", up}}}}.dump());
    put("http-client.private.env.json", json{{"$shared", {{"apiKey", kKey}}}}.dump());
    // The table is rebuilt for each test because the database outlives them. Its 150 rows exceed
    // the 100 a query returns, and the row with id 2 holds 'n2', which the tests rely on.
    if (pg != nullptr) {
      put(".env", "DATABASE_URL=" + pg->url() + "\n");
      // The project's own database that the agent queries, not the server's:
      // the user's data exists before the product sees it.
      pg->psql("DROP TABLE IF EXISTS items; CREATE TABLE items(id serial primary key, name text);"
               "INSERT INTO items(name) SELECT 'n' || g FROM generate_series(1, 150) g;");
    }
    start();
  }
  void TearDown() override { stop(); }

  // Also brings the server back after stop(). The directory, keyring and vault address are the
  // same as before, and project is already set by then, so the project is registered only the
  // first time.
  void start() {
    testing::Env env = keyring.env();
    env["MORVALIX_VAULT_ADDR"] = vault_addr;
    s = testing::start_server(MORVALIX_SERVER_BIN, dir, env);
    if (project.empty()) {
      auto created = s.call("POST", "/v1/projects", json{{"path", project_dir}, {"name", "app"}}.dump());
      ASSERT_EQ(created.status / 100, 2) << created.body;
      project = json::parse(created.body).at("id").get<std::string>();
    }
    // The runner has to be welcomed before a test starts a run, since run() waits for the
    // run.start command on this connection.
    runner = std::make_unique<testing::ScriptedRunner>(s.addr, s.token);
    ASSERT_TRUE(runner->ok());
    runner->hello("runner-tools");
    ASSERT_TRUE(runner->next("welcome").has_value());
  }
  // Ends the runner before the server and empties both handles, so TearDown() can call it again
  // after a test has stopped the server itself, or after a start() that failed halfway.
  void stop() {
    if (runner) runner->close();
    runner.reset();
    if (s.proc) {
      s.proc->signal(SIGTERM);
      s.proc->wait(20s);
      s.proc.reset();
    }
  }

  void put(const std::string& rel, const std::string& data) {
    std::ofstream(project_dir + "/" + rel, std::ios::binary) << data;
  }

  // A run on a new thread of the project; its MCP token. A thread id
  // beginning "flow-user:" is not a plain project chat: its runs stand for
  // every scope outside the chat, with the thread's access.
  std::string run(const std::string& thread, const std::string& access) {
    // The access level is set on the thread before the run starts. It decides what a "flow-user:"
    // run may write, while a plain chat asks by card even with "full".
    auto t = s.call("PUT", "/v1/threads/" + thread,
                    json{{"project_id", project}, {"provider", "claude"}, {"access", access}}.dump());
    EXPECT_EQ(t.status / 100, 2) << t.body;
    auto started = s.call("POST", "/v1/runs",
                          json{{"client_request_id", "req-" + thread}, {"thread_id", thread}, {"provider", "claude"},
                               {"text", "go"}}
                              .dump());
    EXPECT_EQ(started.status, 202) << started.body;
    // The server accepts the run with 202 and then sends the command to the runner. The command
    // carries the run's id and its MCP token, which are not taken from the HTTP answer.
    auto cmd = runner->next("run.start");
    if (!cmd) {
      ADD_FAILURE() << "no run.start";
      return "";
    }
    // The runner first confirms the command by its cid and then reports the run as started, as a
    // real runner would, so the token belongs to a live run when the test uses it.
    runner->receipt(cmd->at("cid").get<std::string>(), "ok");
    const std::string id = cmd->at("run_id");
    // answer() has only the token at hand but the permission route needs the run id, so the pair
    // is kept here.
    runs[cmd->at("mcp").at("token").get<std::string>()] = id;
    runner->event(testing::runnerEvent(id, thread, project, 1, "run.started", json::object()));
    return cmd->at("mcp").at("token");
  }

  // One JSON-RPC exchange; every answer is kept for the secret check.
  json rpc(const std::string& token, const std::string& method, const json& params) {
    const std::string body = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
    testing::Conn conn(s.addr);
    conn.send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
    // The wait is long because a call that needs a card gets its answer only after the test has
    // decided on it.
    auto r = conn.read_response(60s);
    EXPECT_EQ(r.status, 200) << r.body;
    {
      // later() runs this on its own threads, so the shared text is appended under the lock.
      std::lock_guard lock(mu);
      replies += r.body + "\n";
    }
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing
    // inside a future.
    return json::parse(r.body, nullptr, false);
  }
  // The tool's text as JSON, and whether it was an error result.
  json tool(const std::string& token, const std::string& name, const json& args, bool* is_error = nullptr) {
    json answer = rpc(token, "tools/call", {{"name", name}, {"arguments", args}});
    if (!answer.contains("result")) {
      ADD_FAILURE() << answer.dump();
      return json();
    }
    if (is_error) *is_error = answer["result"].value("isError", false);
    // The MCP result carries the tool's JSON as a string inside a text block, hence the second
    // parse.
    return json::parse(answer["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
  }
  // std::launch::async matters: a deferred call would start only at get(), and the card the test
  // waits for before that would never come. The arguments are copied into the lambda because the
  // caller's are often temporaries. The future's destructor waits for the thread, so no call
  // outlives its test.
  std::future<json> later(const std::string& token, const std::string& name, const json& args) {
    return std::async(std::launch::async, [this, token, name, args] { return tool(token, name, args); });
  }
  std::vector<std::string> names(const std::string& token) {
    std::vector<std::string> out;
    const json list = rpc(token, "tools/list", json::object());
    for (const auto& t : list["result"]["tools"]) out.push_back(t["name"]);
    return out;
  }

  // Reads the cards from the server's own event table, in the order they were asked for, with one
  // JSON payload on each output line.
  std::vector<json> cards() {
    std::vector<json> out;
    std::istringstream in(testing::sql(s.db, "SELECT json_extract(envelope, '$.payload') FROM events WHERE type = "
                                             "'permission.required' ORDER BY cursor;"));
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) out.push_back(json::parse(l));
    }
    return out;
  }
  // The n-th card (1-based), once it is there.
  json card(std::size_t n) {
    json found;
    EXPECT_TRUE(eventually([&] {
      auto all = cards();
      if (all.size() < n) return false;
      found = all[n - 1];
      return true;
    })) << "card " << n << " never came";
    return found;
  }
  // The run comes from the token and the request id from the card, so the card must belong to the
  // run behind that token.
  void answer(const std::string& token, const json& c, const std::string& decision) {
    auto r = s.call("POST", "/v1/runs/" + runs[token] + "/permissions/" + c.value("request_id", ""),
                    json{{"decision", decision}}.dump());
    EXPECT_EQ(r.status / 100, 2) << r.body;
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : upstream.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  json conn_id() {
    auto r = s.call("GET", "/v1/projects/" + project + "/db/connections");
    return json::parse(r.body)["connections"][0]["id"];
  }
  // No reply of any tool carried a password, an address or a private value.
  void no_secrets() {
    std::lock_guard lock(mu);
    EXPECT_EQ(replies.find(kKey), std::string::npos) << replies;
    EXPECT_EQ(replies.find(Postgres::kPassword), std::string::npos) << replies;
    EXPECT_EQ(replies.find("postgres://"), std::string::npos) << replies;
  }

  static Postgres* pg;
  static std::string* reason;
  // Stays alive while stop() and start() replace the server, so what the vault stored is still
  // there for the next process.
  testing::Keyring keyring;
  testing::TempDir dir;
  testing::HttpStandin upstream;
  // Kept across the restarts of one test; each test has its own.
  const std::string vault_addr = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  std::string project_dir, project;
  testing::StartedServer s;
  std::unique_ptr<testing::ScriptedRunner> runner;
  std::map<std::string, std::string> runs;  // token to run id
  // Guards replies alone; runs is touched only by the test's own thread, in run() and answer().
  std::mutex mu;
  std::string replies;
};

Postgres* WorkTools::pg = nullptr;
std::string* WorkTools::reason = nullptr;

bool has(const std::vector<std::string>& v, const std::string& name) {
  return std::find(v.begin(), v.end(), name) != v.end();
}

// A chat run is offered all six tools, a terminal session only three of them.
TEST_F(WorkTools, WhoSeesTheTools) {
  const std::string chat = run("c1", "ask");
  const auto in_chat = names(chat);
  for (const char* n : {"http_run", "tests", "db_connections", "db_query", "db_tables", "vault"}) {
    EXPECT_TRUE(has(in_chat, n)) << n;
  }
  auto r = s.call("POST", "/v1/terminal-sessions",
                  json{{"project_id", project}, {"cli", "claude"}, {"terminal_id", "term-1"}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  // A terminal session gets its token straight from the HTTP answer, without a run or the runner.
  const auto in_terminal = names(json::parse(r.body).at("token"));
  for (const char* n : {"http_run", "db_connections", "db_query"}) EXPECT_TRUE(has(in_terminal, n)) << n;
  for (const char* n : {"tests", "vault", "db_tables"}) EXPECT_FALSE(has(in_terminal, n)) << n;
}

TEST_F(WorkTools, ChatRunsReadsAtOnceAndWritesAfterTheCard) {
  upstream.respond([](const testing::StandinRequest& q) -> std::optional<StandinAnswer> {
    if (q.target == "/big") return StandinAnswer{.body = std::string(5000, 'x'), .content_type = "text/plain"};
    return StandinAnswer{.body = R"({"ok":true})"};
  });
  const std::string chat = run("c1", "ask");

  // GET-only: no card.
  json reads = tool(chat, "http_run", {{"file", "api/reads.http"}});
  ASSERT_EQ(reads.value("passed", 0), 2) << reads.dump();
  EXPECT_TRUE(cards().empty());
  // The body is cut to 4096 bytes, while size still reports the full 5000, so the agent can tell
  // how much is gone.
  EXPECT_EQ(reads["results"][1]["body"].get<std::string>().size(), 4096u);
  EXPECT_EQ(reads["results"][1]["bodyTruncated"], true);
  EXPECT_EQ(reads["results"][1]["size"], 5000);
  EXPECT_EQ(reads["results"][0]["bodyTruncated"], false);

  // One write: the card, then the request.
  auto one = later(chat, "http_run", {{"file", "api/writes.http"}, {"request", "w1"}});
  const json first = card(1);
  EXPECT_EQ(first.value("tool", ""), "http_run");
  EXPECT_EQ(first.at("detail"), (json{{"kind", "api.write"},
                                      {"method", "POST"},
                                      {"name", "w1"},
                                      {"url", upstream.url() + "/w1"}}));
  // The two are the GETs of reads.http.
  EXPECT_EQ(upstream.count(), 2u) << "nothing sent before the answer";
  answer(chat, first, "allow");
  json sent = one.get();
  EXPECT_EQ(sent.value("passed", 0), 1) << sent.dump();
  // The query left out of the card is still sent. The fragment is not, since it is never part of
  // an HTTP request.
  EXPECT_EQ(targets().back(), "POST /w1?token=abc");

  // Three writes, the second refused: the third is never sent.
  auto three = later(chat, "http_run", {{"file", "api/writes.http"}});
  answer(chat, card(2), "allow");
  answer(chat, card(3), "deny");
  EXPECT_EQ(three.get(), (json{{"code", "action_denied"}}));
  const auto seen = targets();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /w2"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /w3"), 0);
  // Once from the single run above and once from this one.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /w1?token=abc"), 2);

  // A private value bound for another machine: a card even for a GET.
  const std::size_t before = upstream.count();
  auto remote = later(chat, "http_run", {{"file", "api/remote.http"}});
  // The address on the card ends before the query, which is where the private value would show.
  const json guarded = card(4);
  EXPECT_EQ(guarded.at("detail").value("url", ""), "http://api.example.invalid/v1");
  EXPECT_EQ(guarded.at("detail").value("method", ""), "GET");
  answer(chat, guarded, "deny");
  EXPECT_EQ(remote.get(), (json{{"code", "action_denied"}}));
  EXPECT_EQ(upstream.count(), before);

  // Undecodable arguments are a protocol error.
  json null_args = rpc(chat, "tools/call", {{"name", "http_run"}, {"arguments", nullptr}});
  EXPECT_EQ(null_args.at("error").at("code"), -32602) << null_args.dump();

  // The run history the tests tool reads.
  bool err = false;
  json listed = tool(chat, "tests", {{"action", "list"}, {"kind", "api"}}, &err);
  EXPECT_FALSE(err) << listed.dump();
  // big and w1 ran as well, but only health, the one request with an @expect line, is listed.
  ASSERT_EQ(listed.at("api").size(), 1u) << listed.dump();
  EXPECT_EQ(listed["api"][0]["key"], "api/reads.http::health");
  ASSERT_EQ(listed["api"][0]["latest"].size(), 1u);
  const std::string run_id = listed["api"][0]["latest"][0]["run_id"];
  json got = tool(chat, "tests", {{"action", "run"}, {"run_id", run_id}}, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(got.value("run_id", ""), run_id) << got.dump();
  EXPECT_EQ(got.at("result").value("state", ""), "pass");
  EXPECT_EQ(got.at("initiator"), (json{{"kind", "thread"}, {"thread_id", "c1"}}));
  json recent = tool(chat, "tests", {{"action", "runs"}, {"kind", "api"}}, &err);
  EXPECT_EQ(recent.at("api").size(), 1u) << recent.dump();
  // A limit of 101 is refused outright, not lowered to a permitted number.
  EXPECT_EQ(tool(chat, "tests", {{"action", "runs"}, {"limit", 101}}, &err), (json{{"code", "invalid_request"}}));
  EXPECT_TRUE(err);
  no_secrets();
}

// The user's run of a request on the environment a chat's card holds waits
// its turn; a client that gives up meanwhile takes its run with it: nothing
// is sent or recorded, also once the card is answered.
TEST_F(WorkTools, AUserRunQueuedBehindACardEndsWithItsClient) {
  upstream.respond([](const testing::StandinRequest&) -> std::optional<StandinAnswer> {
    return StandinAnswer{.body = R"({"ok":true})"};
  });
  const std::string chat = run("c1", "ask");
  // Once the card is there, the call holds the environment until it is answered, and the user's
  // run below has to queue behind it.
  auto held = later(chat, "http_run", {{"file", "api/writes.http"}, {"request", "w1"}});
  const json c = card(1);

  // The id names a request by its file and position, so #0 is health.
  const std::string body = R"({"id":"api/reads.http#0"})";
  {
    // The block closes the connection at its end, which is how the client gives up. The empty read
    // shows the server had not answered within that second.
    testing::Conn gone(s.addr);
    gone.send("POST /v1/projects/" + project + "/api/run HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
    EXPECT_EQ(gone.read_until("HTTP/1.1", 1s), "") << "answered while the card holds the environment";
  }
  // Time for the abandoned run to end before the turn frees.
  std::this_thread::sleep_for(1500ms);
  answer(chat, c, "allow");
  EXPECT_EQ(held.get().value("passed", 0), 1);
  std::this_thread::sleep_for(300ms);
  const auto seen = targets();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /health"), 0);
  // The encoded key is "api/reads.http::health".
  auto listed = s.call("GET", "/v1/projects/" + project + "/api/runs?key=api%2Freads.http%3A%3Ahealth");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_TRUE(json::parse(listed.body).at("runs").empty()) << listed.body;

  // A new run of the user's goes through.
  auto again = s.call("POST", "/v1/projects/" + project + "/api/run", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body).value("state", ""), "pass") << again.body;
  const auto after = targets();
  EXPECT_EQ(std::count(after.begin(), after.end(), "GET /health"), 1);
}

// These runs have no user to ask, so no card appears: without full access a write is refused, with
// it the write goes straight through.
TEST_F(WorkTools, OutsideTheChatWritesNeedFullAccess) {
  upstream.fallback(StandinAnswer{.body = R"({"ok":true})"});
  const std::string limited = run("flow-user:auto", "auto");
  json refused = tool(limited, "http_run", {{"file", "api/writes.http"}, {"request", "w2"}});
  // The refusal stands as an error on the request's own result, not as the action_denied that a
  // refused card gives.
  ASSERT_EQ(refused.at("results").size(), 1u) << refused.dump();
  EXPECT_EQ(refused["results"][0]["state"], "error");
  EXPECT_EQ(refused["results"][0]["code"], "api_write_not_allowed");
  json secret = tool(limited, "http_run", {{"file", "api/remote.http"}});
  // The private value bound for another host has its own code, although the request is a GET.
  EXPECT_EQ(secret["results"][0]["code"], "api_secret_remote") << secret.dump();
  EXPECT_EQ(upstream.count(), 0u);

  const std::string full = run("flow-user:full", "full");
  json written = tool(full, "http_run", {{"file", "api/writes.http"}, {"request", "w2"}});
  EXPECT_EQ(written.value("passed", 0), 1) << written.dump();
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST /w2"}));
  EXPECT_TRUE(cards().empty());

  // The skip comes only here, so the request half above also runs on a machine without PostgreSQL.
  if (pg == nullptr) GTEST_SKIP() << *reason;
  bool err = false;
  json update = tool(limited, "db_query", {{"sql", "update items set name = 'x'"}}, &err);
  EXPECT_TRUE(err);
  EXPECT_EQ(update.value("error", ""), "db_read_only") << update.dump();
  // Asks the database directly, so the check doesn't depend on what the tool reported.
  EXPECT_EQ(pg->psql("select count(*) from items where name = 'x'"), "0");
  json many = tool(limited, "db_query", {{"sql", "select id from items order by id"}}, &err);
  EXPECT_FALSE(err);
  // The table has 150 rows; 100 come back, and truncated says there were more.
  EXPECT_EQ(many.at("rows").size(), 100u);
  EXPECT_EQ(many.at("truncated"), true);
  json updated = tool(full, "db_query", {{"sql", "update items set name = 'y' where id = 1"}}, &err);
  EXPECT_FALSE(err) << updated.dump();
  EXPECT_EQ(updated.at("affected"), 1);
  EXPECT_EQ(pg->psql("select name from items where id = 1"), "y");
  no_secrets();
}

TEST_F(WorkTools, ChatQueriesAndTheVault) {
  if (pg == nullptr) GTEST_SKIP() << *reason;
  // The chat has full access, yet each write below still waits for a card; only reads go through
  // at once.
  const std::string chat = run("c1", "full");
  bool err = false;
  json conns = tool(chat, "db_connections", json::object(), &err);
  ASSERT_EQ(conns.size(), 1u) << conns.dump();
  EXPECT_EQ(conns[0]["status"], "ready");
  const std::string id = conns[0]["id"];

  json read = tool(chat, "db_query", {{"sql", "select name from items where id = 2"}}, &err);
  EXPECT_FALSE(err) << read.dump();
  EXPECT_EQ(read.at("rows"), json::parse(R"([["n2"]])"));
  EXPECT_EQ(read.at("readOnly"), true);
  EXPECT_TRUE(cards().empty());

  auto insert = later(chat, "db_query", {{"sql", "insert into items(name) values ('carded')"}, {"connection", id}});
  const json write = card(1);
  EXPECT_EQ(write.value("tool", ""), "db_query");
  // The card names the connection by its variable, DATABASE_URL, and not by its address, and shows
  // the statement in full.
  EXPECT_EQ(write.at("detail"), (json{{"kind", "db.write"},
                                      {"connection", "DATABASE_URL"},
                                      {"sql", "insert into items(name) values ('carded')"}}));
  EXPECT_EQ(pg->psql("select count(*) from items where name = 'carded'"), "0") << "the probe was rolled back";
  answer(chat, write, "allow");
  json inserted = insert.get();
  EXPECT_EQ(inserted.value("affected", 0), 1) << inserted.dump();
  // Reads carry readOnly as true; for a write the field is absent, not false.
  EXPECT_FALSE(inserted.contains("readOnly"));
  EXPECT_EQ(pg->psql("select count(*) from items where name = 'carded'"), "1");

  // No connection is named here; the project has only one.
  auto denied = later(chat, "db_query", {{"sql", "insert into items(name) values ('refused')"}});
  answer(chat, card(2), "deny");
  EXPECT_EQ(denied.get(), (json{{"code", "action_denied"}}));
  EXPECT_EQ(pg->psql("select count(*) from items where name = 'refused'"), "0");

  // COPY TO PROGRAM starts a shell command on the database host, and a rollback can't undo that.
  // The file must therefore be absent after the refusal, which also shows that nothing ran before
  // the card.
  const std::string touched = dir.path + "/touched";
  auto copy = later(chat, "db_query", {{"sql", "COPY (select 1) TO PROGRAM 'touch " + touched + "'"}});
  const json program = card(3);
  EXPECT_EQ(program.at("detail").at("kind"), "db.write");
  answer(chat, program, "deny");
  EXPECT_EQ(copy.get(), (json{{"code", "action_denied"}}));
  EXPECT_FALSE(std::filesystem::exists(touched));

  // The text opens a transaction of its own and adds a second statement; it fails with a code
  // alone.
  EXPECT_EQ(tool(chat, "db_query", {{"sql", "begin; select 1"}}, &err), (json{{"code", "db_query_failed"}}));
  EXPECT_TRUE(err);
  // The unknown argument x makes the whole call invalid; it is not ignored.
  EXPECT_EQ(tool(chat, "db_tables", {{"connection", id}, {"x", 1}}, &err), (json{{"code", "invalid_request"}}));
  json tables = tool(chat, "db_tables", {{"connection", id}}, &err);
  ASSERT_TRUE(tables.is_array()) << tables.dump();
  EXPECT_EQ(tables[0].value("name", ""), "items");

  // The vault: names and where they are kept, never a value.
  EXPECT_EQ(tool(chat, "vault", {{"action", "list"}}),
            json::parse(R"([{"name":"DATABASE_URL","status":"file","type":"postgres"}])"));
  // Moves the address into the keyring, so the listing goes from "file" to "stored". The returned
  // id is what the item is cleared by below.
  auto moved = s.call("POST", "/v1/projects/" + project + "/db/" + id + "/vault");
  ASSERT_EQ(moved.status, 200) << moved.body;
  const std::string entry = json::parse(moved.body).at("id");
  EXPECT_EQ(tool(chat, "vault", {{"action", "list"}}),
            json::parse(R"([{"name":"DATABASE_URL","status":"stored","type":"postgres"}])"));
  // Through the vault the statement still reaches the real database.
  json through = tool(chat, "db_query", {{"sql", "select count(*) from items where name = 'carded'"}}, &err);
  EXPECT_EQ(through.at("rows"), json::parse("[[1]]")) << through.dump();
  no_secrets();

  // The item removed behind the server's back; a new server knows only the keyring.
  ASSERT_TRUE(keyring.clear(kVaultService, entry));
  stop();
  start();
  // The restarted server needs a new run for a token; c2 gives it a thread of its own.
  const std::string again = run("c2", "ask");
  // The entry keeps its name and type and is reported as missing, so the listing does not fail
  // when the keyring item is gone.
  EXPECT_EQ(tool(again, "vault", {{"action", "list"}}),
            json::parse(R"([{"name":"DATABASE_URL","status":"missing","type":"postgres"}])"));
  no_secrets();
}

}  // namespace
}  // namespace morvalix::e2e
