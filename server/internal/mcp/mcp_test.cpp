/*
 * Exercises the endpoint at three depths: the whole HTTP exchange through ServeHTTP, the head
 * check alone, and the JSON-RPC layer through Serve with a scope handed in directly. Both token
 * resolvers are tables that count their lookups, so the tests check who was asked and when as well
 * as what was answered. No case calls a tool, which is why the server gets by with a null memory
 * service.
 */
#include "server/internal/mcp/mcp.h"

#include <gtest/gtest.h>

#include "tests/support/recording_writer.h"
#include "tests/support/json_parse.h"

namespace morvalix::mcp {
namespace {

using morvalix::testing::parse_json;

using tool::Scope;

// Tokens "run-tok" and "term-tok" (a terminal scope) are known.
class TableRuns : public Runs {
 public:
  explicit TableRuns(std::map<std::string, Scope, std::less<>> t) : t_(std::move(t)) {}
  std::optional<Scope> RunScope(std::string_view token) const override {
    // Counted before the lookup, so a token that turns out unknown counts as well.
    ++asked;
    auto it = t_.find(token);
    if (it == t_.end()) return std::nullopt;
    return it->second;
  }
  // Mutable because RunScope is const. It is a plain int, so a test that sent requests from
  // several threads would need another kind of counter.
  mutable int asked = 0;

 private:
  // The transparent comparator lets find take the string_view as it is, without building a string.
  std::map<std::string, Scope, std::less<>> t_;
};

// A run scope with Terminal left unset. The Initialize test looks for this provider in the
// instructions.
Scope chat_scope() {
  Scope s;
  s.RunID = "r1";
  s.ThreadID = "t1";
  s.Provider = "claude";
  return s;
}

// A server where each resolver knows one token of its own, so a lookup count tells which of the
// two was asked. The fixture keeps its share of both tables to read the counts after the server
// has been given them.
struct Fixture {
  Fixture() {
    runs = std::make_shared<TableRuns>(std::map<std::string, Scope, std::less<>>{{"run-tok", chat_scope()}});
    Scope term;
    term.RunID = "ts_1";
    term.Terminal = true;
    term.Access = "full";
    terms = std::make_shared<TableRuns>(std::map<std::string, Scope, std::less<>>{{"term-tok", term}});
    Options o;
    o.Terminals = terms;
    server = std::make_unique<Server>(runs, nullptr, o);
  }
  // Takes the request by value because ServeHTTP wants one it may change.
  testing::RecordingWriter serve(http::Request r) {
    testing::RecordingWriter w;
    server->ServeHTTP(w, r);
    return w;
  }
  std::shared_ptr<TableRuns> runs, terms;
  std::unique_ptr<Server> server;
};

// auth is the complete header value, scheme included. An empty one leaves the header off
// altogether, which is the case "no header" needs.
http::Request post(std::string target, std::string auth, std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})") {
  auto r = testing::make_request("POST", std::move(target), std::move(body));
  if (!auth.empty()) r.headers.set("Authorization", auth);
  return r;
}

TEST(Gate, RefusalsInOrder) {
  struct Case {
    std::string name;
    http::Request req;
    int status;
    std::string body;
  };
  std::vector<Case> cases;
  // The token is good, so the 403 can only come from the Origin header.
  auto with_origin = post("/mcp", "Bearer run-tok");
  with_origin.headers.set("Origin", "http://evil.example");
  cases.push_back({"origin before token", with_origin, 403, "{\"code\":\"origin_forbidden\"}\n"});
  cases.push_back({"query", post("/mcp?x=1", "Bearer run-tok"), 401, "{\"code\":\"auth_invalid\"}\n"});
  // A bare question mark counts as a query too. The token is good in both query cases, though the
  // code reads auth_invalid.
  cases.push_back({"empty query", post("/mcp?", "Bearer run-tok"), 401, "{\"code\":\"auth_invalid\"}\n"});
  // Carries no token and still gets 405, which shows that the method is judged before the
  // Authorization header.
  cases.push_back({"get", testing::make_request("GET", "/mcp"), 405, "{\"code\":\"method_not_allowed\"}\n"});
  cases.push_back({"no header", post("/mcp", ""), 401, "{\"code\":\"auth_missing\"}\n"});
  cases.push_back({"lower-case scheme", post("/mcp", "bearer run-tok"), 401, "{\"code\":\"auth_missing\"}\n"});
  cases.push_back({"scheme alone", post("/mcp", "Bearer"), 401, "{\"code\":\"auth_missing\"}\n"});
  cases.push_back({"scheme and blank", post("/mcp", "Bearer "), 401, "{\"code\":\"auth_missing\"}\n"});
  // Only one blank belongs to the scheme. The rest, " run-tok" with its leading blank, is taken as
  // a token nobody knows, hence auth_invalid and not auth_missing.
  cases.push_back({"two blanks", post("/mcp", "Bearer  run-tok"), 401, "{\"code\":\"auth_invalid\"}\n"});
  cases.push_back({"unknown token", post("/mcp", "Bearer nope"), 401, "{\"code\":\"auth_invalid\"}\n"});
  cases.push_back({"run token", post("/mcp", "Bearer run-tok"), 200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"});
  cases.push_back({"terminal token", post("/mcp", "Bearer term-tok"), 200,
                   "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"});
  for (auto& c : cases) {
    // A new fixture for each case, so the lookup counts start at zero.
    Fixture f;
    auto w = f.serve(c.req);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(w.headers.get("Content-Type").value_or(""), "application/json") << c.name;
    if (c.status == 405) {
      EXPECT_EQ(w.headers.get("Allow").value_or(""), "POST");
    }
    // The origin is refused before any token is looked up.
    if (c.status == 403) {
      EXPECT_EQ(f.runs->asked + f.terms->asked, 0);
    }
  }
  // The terminal sessions are asked only for tokens the registry does not know.
  Fixture f;
  f.serve(post("/mcp", "Bearer run-tok"));
  EXPECT_EQ(f.terms->asked, 0);
  // The registry is asked first and misses, and only then does the terminal table get its first
  // question.
  f.serve(post("/mcp", "Bearer term-tok"));
  EXPECT_EQ(f.terms->asked, 1);
}

// One fixture serves every call here, so the lookup counts add up over the refusals.
TEST(Gate, HeadCheckRefusesBeforeTheBody) {
  Fixture f;
  testing::RecordingWriter w;
  auto r = testing::make_request("DELETE", "/mcp");
  EXPECT_FALSE(f.server->CheckHead(w, r).has_value());
  EXPECT_EQ(w.status, 405);
  testing::RecordingWriter bare;
  auto b = post("/mcp", "Basic abc");
  EXPECT_FALSE(f.server->CheckHead(bare, b).has_value());
  EXPECT_EQ(bare.status, 401);
  EXPECT_EQ(bare.body, "{\"code\":\"auth_missing\"}\n");
  // An unknown token is refused on the head, after both resolvers were asked.
  testing::RecordingWriter unknown;
  auto u = post("/mcp", "Bearer whatever");
  EXPECT_FALSE(f.server->CheckHead(unknown, u).has_value());
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, "{\"code\":\"auth_invalid\"}\n");
  EXPECT_FALSE(u.authorized);
  // Still 1 after three refusals: the DELETE and the "Basic" request were turned away without a
  // token lookup.
  EXPECT_EQ(f.runs->asked, 1);
  EXPECT_EQ(f.terms->asked, 1);
  for (const char* token : {"Bearer run-tok", "Bearer term-tok"}) {
    testing::RecordingWriter ok;
    auto p = post("/mcp", token);
    // Acceptance gives the read limit of 2 MiB, not the 1 MiB of kMaxBody. The status stays 0
    // because a passing head check writes no answer.
    EXPECT_EQ(f.server->CheckHead(ok, p), kMaxReadBody) << token;
    EXPECT_EQ(ok.status, 0) << token;
    EXPECT_TRUE(p.authorized) << token;
  }
}

TEST(Serve, Envelope) {
  Fixture f;
  const Scope s = chat_scope();
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string want;
  };
  // A parse error answers with a null id even where the body holds a readable one, as the batch
  // and the numeric method do with id 1.
  const std::string parse = "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n";
  // A missing id makes a notification: 202 and no body, even with a bad version. An id of null is
  // not a missing one and gets an answer. An object or array as id is an invalid request answered
  // with null, while a number survives the refusal, as id 4 does under version 1.0.
  const Case cases[] = {
      {"id number", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 200, "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n"},
      {"id text", R"({"jsonrpc":"2.0","id":"a","method":"ping"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":{}}\n"},
      {"id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n"},
      {"id object refused", R"({"jsonrpc":"2.0","id":{ "k" : [1, 2] },"method":"ping"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"invalid request\"}}\n"},
      {"id array refused", R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"invalid request\"}}\n"},
      {"id object with a bad version", R"({"jsonrpc":"1.0","id":{},"method":"ping"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"invalid request\"}}\n"},
      {"members in any case", R"({"JSONRPC":"2.0","Id":3,"METHOD":"ping"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n"},
      {"trailing data ignored", R"({"jsonrpc":"2.0","id":1,"method":"ping"} garbage)", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
      {"notification", R"({"jsonrpc":"2.0","method":"tools/list"})", 202, ""},
      {"notification with a bad version", R"({"jsonrpc":"1.0","method":"nothing"})", 202, ""},
      {"version 1.0", R"({"jsonrpc":"1.0","id":4,"method":"ping"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32600,\"message\":\"invalid request\"}}\n"},
      {"empty method", R"({"jsonrpc":"2.0","id":5,"method":""})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-32600,\"message\":\"invalid request\"}}\n"},
      {"unknown method", R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":6,\"error\":{\"code\":-32601,\"message\":\"method not found: resources/list\"}}\n"},
      {"initialized sent with an id", R"({"jsonrpc":"2.0","id":8,"method":"notifications/initialized"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":8,\"error\":{\"code\":-32601,\"message\":\"method not found: "
       "notifications/initialized\"}}\n"},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 200, parse},
      {"empty body", "", 200, parse},
      {"malformed", "{\"jsonrpc\":", 200, parse},
      {"method of the wrong type", R"({"jsonrpc":"2.0","id":1,"method":5})", 200, parse},
      {"over 1 MiB", R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")" + std::string(kMaxBody, 'x') + "\"}",
       200, parse},
  };
  for (const auto& c : cases) {
    auto a = f.server->Serve(Context(), c.body, s);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.want) << c.name;
  }
}

TEST(Serve, Initialize) {
  Fixture f;
  struct Case {
    std::string params;
    std::string want;
  };
  // A known version is echoed, with the member name matched in any case. An unknown one, params
  // that are no object, and absent params all fall back to 2025-06-18, the first entry of
  // kProtocolVersions, and none of them is an error.
  const Case cases[] = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolversion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"1999-01-01"})", "2025-06-18"},
      {R"("not an object")", "2025-06-18"},
      {"", "2025-06-18"},
  };
  for (const auto& c : cases) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize")";
    // The empty string stands for a request without a params member.
    if (!c.params.empty()) body += ",\"params\":" + c.params;
    body += "}";
    auto a = f.server->Serve(Context(), body, chat_scope());
    auto v = parse_json(a.body);
    const auto& r = v.at("result");
    EXPECT_EQ(r.at("protocolVersion"), c.want) << c.params;
    EXPECT_EQ(r.at("capabilities"), parse_json(R"({"tools":{}})"));
    EXPECT_EQ(r.at("serverInfo"), parse_json(R"({"name":"halvorek","version":"1"})"));
  }
  // The provider sentence closes the instructions only when there is a provider.
  EXPECT_TRUE(Instructions(chat_scope()).ends_with(" This chat's provider is \"claude\"."));
  const auto none = Instructions(Scope{});
  // This is how the text ends when the provider sentence is left out.
  EXPECT_TRUE(none.ends_with("before retrying.")) << none;
  Scope odd;
  odd.Provider = "a\"b";
  // The provider is quoted as in JSON, so a"b appears as a\"b and cannot close the quotes early.
  EXPECT_TRUE(Instructions(odd).ends_with(" This chat's provider is \"a\\\"b\"."));
}

}  // namespace
}  // namespace morvalix::mcp
