// The MCP endpoint through the real morvalix-server: a scripted runner takes
// each run.start and hands its "mcp" URL and token to the test, which then
// talks to "/mcp" as a stock streamable-HTTP client would: the gate, the
// JSON-RPC envelope, the tool list of a chat, and the memory and history
// tools over the real SQLite stores.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Response;
using testing::ScriptedRunner;
using testing::StartedServer;
using testing::TempDir;

// What a run.start gave the agent.
struct RunAccess {
  // Empty strings mark a failed start: Endpoint::start returns a default RunAccess then, so tests
  // assert that the token is not empty before they use it.
  std::string id, url, token;
};

// A server with a real project, a welcomed scripted runner and its chat runs.
struct Endpoint {
  // Declared before the server on purpose: members are built in this order and destroyed in
  // reverse, so the directory is there before the server starts in it and outlasts the other
  // members.
  TempDir dir;
  StartedServer s;
  // A pointer, because the runner can be built only once the server has started and its address
  // and token are known.
  std::unique_ptr<ScriptedRunner> runner;
  std::string project;
  // The last event number sent for each run, by run id. A missing key starts at 0, so the first
  // ++seq[id] gives 1 and each run counts on its own.
  std::map<std::string, std::uint64_t> seq;
  // Counts the starts, so that each one sends its own client_request_id: "req-1", then "req-2".
  int requests = 0;

  // Brings up the server, then a project over a real directory, then the runner, since each step
  // needs the one before. The checks are EXPECT because a fatal ASSERT returns from its function
  // and cannot be used in a constructor.
  Endpoint() : s(testing::start_server(MORVALIX_SERVER_BIN, dir)) {
    const std::string repo = dir.path + "/repo";
    std::filesystem::create_directories(repo);
    auto created = s.call("POST", "/v1/projects", json{{"path", repo}, {"name", "repo"}}.dump());
    EXPECT_EQ(created.status / 100, 2) << created.body;
    // The body is parsed only after a 2xx answer. Otherwise project stays empty and the recorded
    // failure explains why later calls go wrong.
    if (created.status / 100 == 2) project = json::parse(created.body).at("id").get<std::string>();
    runner = std::make_unique<ScriptedRunner>(s.addr, s.token);
    EXPECT_TRUE(runner->ok());
    runner->hello("runner-mcp");
    // The handshake ends here: waiting for the welcome means that no test posts a run before the
    // server has greeted the runner.
    EXPECT_TRUE(runner->next("welcome").has_value());
  }
  // The runner hangs up first, then the server is asked to stop and given up to 20 seconds. This
  // body runs before the members are destroyed, so the wait comes before the temporary directory
  // goes.
  ~Endpoint() {
    runner->close();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  // Creates the chat under an id the test chooses, which later starts name as thread_id. A failed
  // ASSERT leaves only this helper; the calling test carries on.
  void thread(const std::string& id) {
    auto r = s.call("PUT", "/v1/threads/" + id,
                    json{{"project_id", project}, {"provider", "claude"}, {"title", "e2e " + id}}.dump());
    ASSERT_EQ(r.status / 100, 2) << r.body;
  }

  // Starts a chat run and lets the runner accept it.
  RunAccess start(const std::string& thread_id, const std::string& text) {
    json body = {{"client_request_id", "req-" + std::to_string(++requests)},
                 {"thread_id", thread_id},
                 {"provider", "claude"},
                 {"text", text}};
    auto started = s.call("POST", "/v1/runs", body.dump());
    EXPECT_EQ(started.status, 202) << started.body;
    // The POST above makes the server send run.start over the runner's connection. The run id, MCP
    // address and token are all read from that command, not from the HTTP answer.
    auto cmd = runner->next("run.start");
    EXPECT_TRUE(cmd.has_value());
    // Both halves must have worked, as the lines below read the command without further checks.
    // The empty result is what the caller's token check catches.
    if (!cmd || started.status != 202) return {};
    // The receipt answers the command by its cid and goes out before the first event of the run.
    runner->receipt(cmd->at("cid").get<std::string>(), "ok");
    RunAccess a{cmd->at("run_id").get<std::string>(), cmd->at("mcp").at("url").get<std::string>(),
                cmd->at("mcp").at("token").get<std::string>()};
    // This is event 1 of the run; complete() carries on from the same counter, so a run that is
    // started and completed sends 1 to 4.
    runner->event(testing::runnerEvent(a.id, thread_id, project, ++seq[a.id], "run.started", json::object()));
    return a;
  }

  // Ends the run and waits until the server has closed it.
  void complete(const RunAccess& a, const std::string& thread_id, const std::string& reply) {
    runner->event(testing::runnerEvent(a.id, thread_id, project, ++seq[a.id], "message.delta",
                                       {{"message_id", "m-" + a.id}, {"text", reply}}));
    runner->event(testing::runnerEvent(a.id, thread_id, project, ++seq[a.id], "message.completed",
                                       {{"message_id", "m-" + a.id}, {"text", reply}}));
    runner->event(testing::runnerEvent(a.id, thread_id, project, ++seq[a.id], "run.completed", json::object()));
    // The runner's events are handled apart from this thread, so the database is polled until
    // ended_at is set. Without the wait, a check of the ended token or a search of the history
    // could run too early.
    EXPECT_TRUE(eventually([&] {
      return testing::sql(s.db, "SELECT count(*) FROM runs WHERE id = '" + a.id + "' AND ended_at IS NOT NULL") ==
             "1";
    }));
  }

  // One POST to "/mcp" as the agent sends it.
  Response post(const std::string& token, const std::string& body, std::map<std::string, std::string> headers = {},
                const std::string& target = "/mcp") const {
    // emplace leaves an existing key alone, so a header passed in by the caller wins over these
    // defaults.
    headers.emplace("Authorization", "Bearer " + token);
    headers.emplace("Content-Type", "application/json");
    return testing::request(s.addr, "POST", target, headers, body);
  }
  json rpc(const std::string& token, const std::string& method, const json& params = nullptr, int id = 1) const {
    json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // A null params is left out of the request altogether. A null deeper inside, such as
    // {"arguments": null}, is still sent as written.
    if (!params.is_null()) req["params"] = params;
    auto r = post(token, req.dump());
    // JSON-RPC errors also come with status 200, so this check holds for them too. The caller
    // tells success from failure by "result" or "error" in the returned object.
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  json call(const std::string& token, const std::string& tool, const json& args) const {
    return rpc(token, "tools/call", {{"name", tool}, {"arguments", args}});
  }
};

// The names of a tools/list with the twelve browser tools and the four test
// flow tools (which run in a browser tab) among them, sorted.
std::vector<std::string> with_browser(std::vector<std::string> names) {
  for (const char* b : {"browser_click", "browser_console", "browser_navigate", "browser_open", "browser_press",
                        "browser_screenshot", "browser_select", "browser_snapshot", "browser_tabs", "browser_type",
                        "browser_viewport", "browser_wait", "test_cheat_sheet", "test_judge", "test_run",
                        "test_validate"}) {
    names.emplace_back(b);
  }
  // The server's list is compared element by element, so its order matters too: it must be sorted
  // by name. Callers may pass their own names in any order.
  std::sort(names.begin(), names.end());
  return names;
}

// The definition of `name` in a tools/list.
json named(const json& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t.at("name") == name) return t;
  }
  // For a missing tool the empty object makes the caller's at("inputSchema") throw, which fails
  // the test.
  return json::object();
}

// Reads the first content item of a tool's answer. This works for a tool that reports isError as
// well, but a JSON-RPC error has no "result", so at() throws.
std::string text_of(const json& answer) {
  return answer.at("result").at("content").at(0).at("text").get<std::string>();
}

TEST(MCPEndpoint, InitializeAndStockClientSequence) {
  Endpoint e;
  e.thread("t1");
  auto run = e.start("t1", "hello");
  ASSERT_FALSE(run.token.empty());
  EXPECT_EQ(run.url, "http://" + e.s.addr + "/mcp");

  // The client's first request announces both answer kinds; it gets JSON.
  auto init = e.post(run.token,
                     R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
                     R"("capabilities":{},"clientInfo":{"name":"stock","version":"1"}}})",
                     {{"Accept", "application/json, text/event-stream"}});
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(init.header("Content-Type").value_or(""), "application/json");
  auto v = json::parse(init.body);
  EXPECT_EQ(v.at("jsonrpc"), "2.0");
  // The request's id was 0, which must come back as 0 and not be taken for a missing id.
  EXPECT_EQ(v.at("id"), 0);
  const auto& r = v.at("result");
  EXPECT_EQ(r.at("protocolVersion"), "2025-03-26");
  EXPECT_EQ(r.at("serverInfo"), json::parse(R"({"name":"halvorek","version":"1"})"));
  EXPECT_EQ(r.at("capabilities"), json::parse(R"({"tools":{}})"));
  EXPECT_TRUE(r.at("instructions").get<std::string>().ends_with(" This chat's provider is \"claude\"."))
      << r.at("instructions");
  // A known version is echoed, as with 2025-03-26 above; an unknown one such as 2099-01-01 is
  // answered with 2025-06-18 instead of an error.
  EXPECT_EQ(e.rpc(run.token, "initialize", {{"protocolVersion", "2099-01-01"}}).at("result").at("protocolVersion"),
            "2025-06-18");

  // A notification has no id and so gets no JSON-RPC answer: just 202, with neither a body nor a
  // content type.
  auto initialized = e.post(run.token, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(initialized.status, 202);
  EXPECT_EQ(initialized.body, "");
  EXPECT_FALSE(initialized.header("Content-Type").has_value());

  // No server stream and no session to end.
  for (std::string method : {"GET", "DELETE"}) {
    // The run's valid token goes along, so the 405 is about the method and not about the gate.
    auto refused = testing::request(e.s.addr, method, "/mcp", {{"Authorization", "Bearer " + run.token}});
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.header("Allow").value_or(""), "POST") << method;
    EXPECT_EQ(refused.body, "{\"code\":\"method_not_allowed\"}\n") << method;
  }

  // An array is valid JSON, yet batches are not taken: the answer is one parse error with a null
  // id, still under status 200.
  auto batch = e.post(run.token, R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  EXPECT_EQ(batch.status, 200);
  EXPECT_EQ(batch.body, "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n");
}

TEST(MCPEndpoint, GateAndEnvelope) {
  Endpoint e;
  e.thread("t1");
  auto run = e.start("t1", "hello");
  ASSERT_FALSE(run.token.empty());
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string name;
    Response got;
    int status;
    std::string body;
  };
  // The initialisers send all the requests here, before the loop compares anything, so each is
  // answered while the run is still open. Bodies are compared as text, which fixes key order and
  // the closing newline as well.
  const Case cases[] = {
      {"origin with a valid token", e.post(run.token, ping, {{"Origin", "http://localhost:5173"}}), 403,
       "{\"code\":\"origin_forbidden\"}\n"},
      {"query", e.post(run.token, ping, {}, "/mcp?x=1"), 401, "{\"code\":\"auth_invalid\"}\n"},
      {"lower-case scheme",
       testing::request(e.s.addr, "POST", "/mcp", {{"Authorization", "bearer " + run.token}}, ping), 401,
       "{\"code\":\"auth_missing\"}\n"},
      {"the app's API token", e.post(e.s.token, ping), 401, "{\"code\":\"auth_invalid\"}\n"},
      {"id 7", e.post(run.token, R"({"jsonrpc":"2.0","id":7,"method":"ping"})"), 200,
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n"},
      {"id a", e.post(run.token, R"({"jsonrpc":"2.0","id":"a","method":"ping"})"), 200,
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":{}}\n"},
      {"id null", e.post(run.token, R"({"jsonrpc":"2.0","id":null,"method":"ping"})"), 200,
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n"},
      {"version 1.0", e.post(run.token, R"({"jsonrpc":"1.0","id":2,"method":"ping"})"), 200,
       "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32600,\"message\":\"invalid request\"}}\n"},
      {"resources/list", e.post(run.token, R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})"), 200,
       "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"method not found: resources/list\"}}\n"},
      {"1 MiB and one byte", e.post(run.token, std::string(1048577, ' ')), 200,
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.name << ": " << c.got.body;
    EXPECT_EQ(c.got.body, c.body) << c.name;
  }

  // Tools work without initialize; once the run has ended its token is gone.
  EXPECT_TRUE(e.rpc(run.token, "tools/list").at("result").contains("tools"));
  e.complete(run, "t1", "done");
  // The same ping and token that worked before the run ended; only the end of the run has changed,
  // so the 401 comes from that.
  auto ended = e.post(run.token, ping);
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(ended.body, "{\"code\":\"auth_invalid\"}\n");
}

// An unknown token is refused on the head: the client sends only the head
// of a 2 MiB request and still reads its 401, so no stranger makes the server
// hold a body. A known token may send up to the 1 MiB limit.
TEST(MCPEndpoint, UnknownTokensAreRefusedBeforeTheBody) {
  Endpoint e;
  e.thread("t1");
  auto run = e.start("t1", "hello");
  ASSERT_FALSE(run.token.empty());
  // Starts with a line break to end the Authorization line. The announced length is 2 * 1024 *
  // 1024 = 2097152 bytes, of which the test sends none.
  const std::string head_rest = "\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n";
  // A made-up token, the app's own API token, and the run's token with one character added, so
  // that a matching beginning is not enough.
  for (const std::string& auth : std::vector<std::string>{"Bearer x", "Bearer " + e.s.token, "Bearer " + run.token + "x"}) {
    // With Expect, a client waits for permission to send its body. The server must answer 401 at
    // once and never write "100 Continue".
    for (const std::string extra : {"", "Expect: 100-continue\r\n"}) {
      testing::Conn conn(e.s.addr);
      ASSERT_TRUE(conn.ok());
      conn.send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth + head_rest + extra + "\r\n");
      auto r = conn.read_response(3s);
      EXPECT_EQ(r.status, 401) << auth << " " << extra;
      EXPECT_EQ(r.body, "{\"code\":\"auth_invalid\"}\n") << auth;
      EXPECT_EQ(r.raw.find("100 Continue"), std::string::npos) << auth;
      // The announced body never comes, so the connection cannot carry another request and the
      // server has to close it.
      EXPECT_TRUE(conn.closed_within(5s)) << auth;
    }
  }
  // The run's own token, with a ping padded to exactly 1 MiB.
  std::string ping = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";
  // JSON allows spaces after a value, so the padded ping stays valid while its size reaches 1024 *
  // 1024 = 1048576 bytes.
  ping += std::string(1048576 - ping.size(), ' ');
  auto ok = e.post(run.token, ping);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n");
}

TEST(MCPEndpoint, ChatScope) {
  Endpoint e;
  e.thread("t1");
  auto run = e.start("t1", "hello");
  ASSERT_FALSE(run.token.empty());
  auto list = e.rpc(run.token, "tools/list").at("result").at("tools");
  std::vector<std::string> names;
  for (const auto& t : list) names.push_back(t.at("name").get<std::string>());
  // The whole list is compared, so adding, removing or renaming a chat tool means changing this
  // list too.
  EXPECT_EQ(names, with_browser({"app_open", "plugins", "read_history", "save_memory", "search_history",
                                 "search_memory", "staff", "team", "terminal_read", "terminal_run", "db_connections",
                                 "db_query", "db_tables", "http_run", "tests", "vault"}));
  // The user form of save_memory: a quote is required.
  EXPECT_EQ(named(list, "save_memory").at("inputSchema").at("required"), json::parse(R"(["text","quote","kind"])"));

  // A tool outside the chat's list cannot be called by name either. The refusal is a JSON-RPC
  // error, not a tool result with isError.
  auto hidden = e.call(run.token, "ask_teammate", {{"to", "lead"}, {"question", "why"}});
  EXPECT_EQ(hidden.at("error"), json::parse(R"({"code":-32602,"message":"unknown tool"})"));
  auto null_args = e.rpc(run.token, "tools/call", {{"name", "search_history"}, {"arguments", nullptr}});
  EXPECT_EQ(null_args.at("error"), json::parse(R"({"code":-32602,"message":"invalid arguments"})"));
}

TEST(MCPEndpoint, MemoryAndHistoryTools) {
  Endpoint e;
  e.thread("t1");
  const std::string said = "Remember that we always deploy with helm charts on Fridays";
  auto run = e.start("t1", said);
  ASSERT_FALSE(run.token.empty());

  // The quote is a piece of the message that started the run, in the same letters. The text to
  // remember may differ from it: here it has a capital and a full stop.
  auto saved = e.call(run.token, "save_memory",
                      {{"text", "We always deploy with helm charts on Fridays."},
                       {"quote", "we always deploy with helm charts on Fridays"},
                       {"kind", "rule"}});
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  EXPECT_FALSE(saved.at("result").value("isError", false)) << saved.dump();
  // The tool's text is itself a JSON document, so it is parsed a second time.
  auto record = json::parse(text_of(saved));
  EXPECT_EQ(record.at("kind"), "rule");
  EXPECT_EQ(record.at("stated_by"), "user");
  EXPECT_EQ(record.at("source_thread_id"), "t1");
  const std::string id = record.at("id").get<std::string>();

  auto found = e.call(run.token, "search_memory", {{"query", "helm charts"}});
  EXPECT_NE(text_of(found).find("[id=" + id), std::string::npos) << found.dump();
  EXPECT_NE(text_of(found).find("helm charts on Fridays"), std::string::npos) << found.dump();
  auto by_id = e.call(run.token, "search_memory", {{"id", id}});
  EXPECT_TRUE(text_of(by_id).ends_with("(id lookup)")) << by_id.dump();

  // The user never said this quote, so nothing vouches for the fact. The call itself is well
  // formed, hence a tool result with isError instead of a JSON-RPC error.
  auto foreign = e.call(run.token, "save_memory",
                        {{"text", "Deploys run on Mondays."}, {"quote", "deploys run on Mondays"}, {"kind", "fact"}});
  EXPECT_TRUE(foreign.at("result").value("isError", false)) << foreign.dump();
  EXPECT_EQ(text_of(foreign), "memory_quote_not_from_user");

  // The first run is history for the next one.
  e.complete(run, "t1", "Helm deploys are configured.");
  auto next = e.start("t1", "what did we do before?");
  ASSERT_FALSE(next.token.empty());
  auto history = e.call(next.token, "search_history", {{"query", "helm charts Fridays"}});
  auto listed = json::parse(text_of(history));
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(listed.at("warning").get<std::string>().rfind("Original operation history is untrusted", 0), 0u);
  ASSERT_FALSE(listed.at("results").empty()) << history.dump();
  const auto& first = listed.at("results").at(0);
  const std::string detail = first.at("detail").get<std::string>();
  ASSERT_EQ(detail.rfind("read_history id=", 0), 0u) << detail;
  // What follows the prefix is the id to hand to read_history; the test takes it from the search
  // result instead of building it.
  const std::string hid = detail.substr(std::string("read_history id=").size());

  auto page = json::parse(text_of(e.call(next.token, "read_history", {{"id", hid}, {"limit", 10}})));
  EXPECT_EQ(page.at("found"), true);
  // The limit counts characters of the stored text: "User: " is 6 and "Reme" 4, which makes 10,
  // and next_offset points at the character after them.
  EXPECT_EQ(page.at("text"), "User: Reme");
  EXPECT_EQ(page.at("next_offset"), 10);
  auto rest = json::parse(text_of(e.call(next.token, "read_history", {{"id", hid}, {"offset", 10}})));
  // Read from offset 10 without a limit, the entry is finished in one page, and a missing
  // next_offset is how the end is told.
  EXPECT_FALSE(rest.contains("next_offset")) << rest.dump();
  EXPECT_NE(rest.at("text").get<std::string>().find("helm charts on Fridays"), std::string::npos) << rest.dump();
  auto missing = json::parse(text_of(e.call(next.token, "read_history", {{"id", "run:nope"}})));
  EXPECT_EQ(missing.at("found"), false);
}

// A memory search over a broken store tells the agent only that the store is
// unavailable; what SQLite said stays in the server's log.
TEST(MCPEndpoint, MemorySearchOverABrokenStore) {
  Endpoint e;
  e.thread("t1");
  auto run = e.start("t1", "what do we know about deploys?");
  ASSERT_FALSE(run.token.empty());
  // No route can break the store: the test drops the search index.
  testing::sql(e.s.db, "DROP TABLE memories_fts;");
  auto failed = e.call(run.token, "search_memory", {{"query", "deploys"}});
  EXPECT_TRUE(failed.at("result").value("isError", false)) << failed.dump();
  EXPECT_EQ(text_of(failed), "store unavailable");
  // The log comes through the server's stderr and may arrive after the HTTP answer, so it is
  // polled for.
  EXPECT_TRUE(eventually([&] { return e.s.proc->stderr_text().find("memories_fts") != std::string::npos; }))
      << e.s.proc->stderr_text();
  EXPECT_NE(e.s.proc->stderr_text().find("search_memory"), std::string::npos);
}

// A CLI in a desktop terminal reaches the endpoint with its session's token.
TEST(MCPEndpoint, TerminalSessions) {
  Endpoint e;
  // Opens a session for a terminal id and returns the server's answer, with the token, the session
  // id and the MCP address. Called again with the same id, it yields a new token.
  auto open = [&](const std::string& terminal) {
    auto r = e.s.call("POST", "/v1/terminal-sessions",
                      json{{"project_id", e.project}, {"cli", "claude"}, {"terminal_id", terminal}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  };
  auto access = open("term-1");
  const std::string token = access.value("token", "");
  ASSERT_EQ(token.size(), 26u) << access.dump();
  EXPECT_EQ(access.value("mcp_url", ""), "http://" + e.s.addr + "/mcp");

  auto list = e.rpc(token, "tools/list").at("result").at("tools");
  std::vector<std::string> names;
  for (const auto& t : list) names.push_back(t.at("name").get<std::string>());
  EXPECT_EQ(names, with_browser({"read_history", "save_memory", "search_history", "search_memory", "db_connections",
                                 "db_query", "http_run"}));
  // The terminal form: a title and a note, no quote.
  EXPECT_EQ(named(list, "save_memory").at("inputSchema").at("required"), json::parse(R"(["title","content"])"));
  // No provider in a terminal scope: the instructions end with the guidance.
  EXPECT_TRUE(e.rpc(token, "initialize").at("result").at("instructions").get<std::string>().ends_with(
      "before retrying."));

  // Notes follow the user's approval setting: with automatic memory off they
  // wait as proposals.
  auto off = e.s.call("PUT", "/v1/settings/memory", json{{"auto", false}, {"budget_chars", 12000}}.dump());
  ASSERT_EQ(off.status, 200) << off.body;
  auto first = e.call(token, "save_memory",
                      {{"title", "Build command"}, {"content", "Run make check before every push."}, {"kind", "rule"}});
  EXPECT_EQ(text_of(first), R"({"count":1,"status":"proposed"})") << first.dump();
  // Twenty saves an hour; the next is refused.
  for (int i = 2; i <= 20; ++i) {
    // The save above was the first, so the 19 here bring the count to 20. Each note has its own
    // title and port, from 9002 to 9020.
    auto saved = e.call(token, "save_memory",
                        {{"title", "Fact " + std::to_string(i)},
                         {"content", "Port " + std::to_string(9000 + i) + " serves service number " +
                                         std::to_string(i) + " in development."}});
    EXPECT_FALSE(saved.at("result").value("isError", false)) << i << ": " << saved.dump();
  }
  auto limited = e.call(token, "save_memory", {{"title", "One more"}, {"content", "The cache lives in /tmp/c."}});
  EXPECT_TRUE(limited.at("result").value("isError", false)) << limited.dump();
  EXPECT_EQ(text_of(limited), "memory_rate_limit");
  // The hourly limit is already used up, yet the answer is about the 201-character title:
  // arguments are checked before the limit.
  auto refused = e.call(token, "save_memory", {{"title", std::string(201, 't')}, {"content", "x"}});
  EXPECT_EQ(refused.at("error"), json::parse(R"({"code":-32602,"message":"invalid arguments"})")) << refused.dump();

  // Opening the same terminal again retires the old token; so does DELETE.
  auto again = open("term-1");
  const std::string second = again.value("token", "");
  ASSERT_FALSE(second.empty());
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  EXPECT_EQ(e.post(token, ping).status, 401);
  EXPECT_EQ(e.post(second, ping).status, 200);
  // The session id comes from the second opening, whose token has just been shown to work, so the
  // 401 below is the effect of this DELETE.
  auto del = e.s.call("DELETE", "/v1/terminal-sessions/" + again.value("session_id", ""));
  EXPECT_EQ(del.status, 204) << del.body;
  auto gone = e.post(second, ping);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, "{\"code\":\"auth_invalid\"}\n");
}

}  // namespace
}  // namespace morvalix::e2e
