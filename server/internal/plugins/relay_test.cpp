#include "server/internal/plugins/relay.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "tests/support/http_standin.h"
#include "tests/support/recording_writer.h"

namespace morvalix::plugins {
namespace {

using testing::HttpStandin;
using testing::RecordingWriter;
using testing::StandinAnswer;

// The run registry's view: the tokens of the runs it holds.
struct Runs {
  std::mutex mu;
  std::set<std::string, std::less<>> live;
  void start(const std::string& t) {
    std::lock_guard l(mu);
    live.insert(t);
  }
  void end(const std::string& t) {
    std::lock_guard l(mu);
    live.erase(t);
  }
  std::function<bool(std::string_view)> alive() {
    return [this](std::string_view t) {
      std::lock_guard l(mu);
      return live.contains(t);
    };
  }
};

contract::RunPlugin plugin(std::string name, std::string url, std::optional<std::string> token) {
  return contract::RunPlugin{.name = std::move(name), .url = std::move(url), .token = std::move(token), .deny = {},
                             .note = ""};
}

// The route id of a wrapped url.
std::string id_of(const std::string& url) { return url.substr(url.rfind('/') + 1); }

http::Request relay_request(const std::string& url, const std::string& bearer, std::string query = "") {
  const std::string id = id_of(url);
  auto r = testing::make_request("POST", std::string(kRelayPath) + id + query, R"({"jsonrpc":"2.0"})");
  r.path_values["id"] = id;
  if (!bearer.empty()) r.headers.set("Authorization", "Bearer " + bearer);
  return r;
}

TEST(RelayWrap, RoutesOnlyTokenedPluginsAndPrunesDeadRuns) {
  Runs runs;
  runs.start("run-a");
  Relay relay("http://127.0.0.1:9/", runs.alive());
  const std::vector<contract::RunPlugin> list = {plugin("context7", "https://c7/mcp", std::nullopt),
                                                 plugin("railway", "https://rw", "acct-token")};
  EXPECT_EQ(relay.Wrap("", list), list);
  EXPECT_EQ(relay.routes(), 0u);

  auto wrapped = relay.Wrap("run-a", list);
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_EQ(wrapped[0], list[0]) << "Context7 is never wrapped";
  EXPECT_EQ(wrapped[1].token, "run-a");
  ASSERT_TRUE(wrapped[1].url.starts_with("http://127.0.0.1:9/plugins/mcp/")) << wrapped[1].url;
  const std::string id = id_of(wrapped[1].url);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(list[1].url, "https://rw") << "the caller's list is unchanged";
  EXPECT_NE(id_of(relay.Wrap("run-a", list)[1].url), id) << "each call makes new routes";
  EXPECT_EQ(relay.routes(), 2u);

  runs.end("run-a");
  runs.start("run-b");
  relay.Wrap("run-b", list);
  EXPECT_EQ(relay.routes(), 1u) << "the ended run's routes went";
}

TEST(RelayServe, RefusalsComeBeforeTheRemote) {
  HttpStandin remote;
  Runs runs;
  runs.start("run-a");
  runs.start("run-b");
  Relay relay("http://127.0.0.1:9", runs.alive());
  const std::string url = relay.Wrap("run-a", {plugin("railway", remote.url() + "/mcp", "acct-token")})[0].url;

  struct Case {
    std::string name;
    http::Request req;
    int status;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({"query", relay_request(url, "run-a", "?x=1"), 403, "forbidden\n"});
  cases.push_back({"empty query", relay_request(url, "run-a", "?"), 403, "forbidden\n"});
  auto origin = relay_request(url, "run-a");
  origin.headers.set("Origin", "null");
  cases.push_back({"origin", origin, 403, "forbidden\n"});
  cases.push_back({"other live run", relay_request(url, "run-b"), 401, "unauthorized\n"});
  cases.push_back({"no bearer", relay_request(url, ""), 401, "unauthorized\n"});
  cases.push_back({"unknown route", relay_request(std::string(kRelayPath) + std::string(32, 'a'), "run-a"), 401,
                   "unauthorized\n"});
  auto bare = relay_request(url, "");
  bare.headers.set("Authorization", "run-a");
  cases.push_back({"the token without Bearer", bare, 0, ""});
  for (auto& c : cases) {
    // The head check answers alike, before the body; only a pass is marked.
    RecordingWriter head;
    auto on_head = c.req;
    on_head.body.clear();
    const auto limit = relay.CheckHead(head, on_head);
    EXPECT_EQ(on_head.authorized, limit.has_value()) << c.name;
    RecordingWriter w;
    relay.ServeHTTP(w, c.req);
    if (c.status == 0) {
      EXPECT_EQ(limit, kMaxRelayBody) << c.name;
      EXPECT_EQ(head.status, 0) << c.name;
      EXPECT_EQ(w.status, 200) << c.name;
      continue;
    }
    EXPECT_FALSE(limit) << c.name;
    EXPECT_EQ(head.status, c.status) << c.name;
    EXPECT_EQ(head.body, c.body) << c.name;
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
  EXPECT_EQ(remote.count(), 1u) << "only the accepted request went out";

  // A finished run is refused before any Wrap prunes its route, on the head
  // and by the handler of a request whose head passed before the end.
  auto passed = relay_request(url, "run-a");
  RecordingWriter before;
  ASSERT_TRUE(relay.CheckHead(before, passed));
  runs.end("run-a");
  RecordingWriter head;
  auto after = relay_request(url, "run-a");
  EXPECT_FALSE(relay.CheckHead(head, after));
  EXPECT_EQ(head.status, 401);
  RecordingWriter w;
  relay.ServeHTTP(w, passed);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(remote.count(), 1u);
}

TEST(RelayServe, ForwardsWithTheAccountTokenAndWithoutCookies) {
  HttpStandin remote;
  remote.fallback(StandinAnswer{.status = 202,
                                .body = R"({"ok":true})",
                                .content_type = "application/json",
                                .headers = {{"Mcp-Session-Id", "s-1"}, {"Set-Cookie", "k=v"}}});
  Runs runs;
  runs.start("run-a");
  Relay relay("http://127.0.0.1:9", runs.alive());
  const std::string url =
      relay.Wrap("run-a", {plugin("supabase", remote.url() + "/mcp?project_ref=abc&read_only=true", "acct-token")})[0]
          .url;

  auto r = relay_request(url, "run-a");
  r.headers.set("Cookie", "session=secret");
  r.headers.set("Accept", "application/json, text/event-stream");
  r.headers.set("Mcp-Session-Id", "s-1");
  r.headers.set("Connection", "keep-alive, X-Hop");
  r.headers.set("X-Hop", "1");
  r.headers.set("Host", "127.0.0.1:9");
  RecordingWriter w;
  relay.ServeHTTP(w, r);
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.body, R"({"ok":true})");
  EXPECT_EQ(w.headers.get("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(w.headers.has("Content-Length"));

  const auto got = remote.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/mcp?project_ref=abc&read_only=true");
  EXPECT_EQ(got[0].body, R"({"jsonrpc":"2.0"})");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer acct-token");
  EXPECT_FALSE(got[0].header("Cookie"));
  EXPECT_FALSE(got[0].header("X-Hop"));
  EXPECT_EQ(got[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(got[0].header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(got[0].header("Host"), remote.url().substr(std::string("http://").size()));
}

// Gives up after a few chunks, as a client that went away.
struct LeavingWriter : RecordingWriter {
  int writes = 0;
  bool write(std::string_view b) override {
    RecordingWriter::write(b);
    return ++writes < 3;
  }
};

TEST(RelayServe, EveryChunkIsFlushedAndAGoneCallerEndsTheTransfer) {
  HttpStandin remote;
  remote.fallback(StandinAnswer{.status = 200, .body = "", .content_type = "text/event-stream", .endless = true});
  Runs runs;
  runs.start("run-a");
  Relay relay("http://127.0.0.1:9", runs.alive());
  const std::string url = relay.Wrap("run-a", {plugin("railway", remote.url(), "acct-token")})[0].url;
  LeavingWriter w;
  auto r = relay_request(url, "run-a");
  relay.ServeHTTP(w, r);  // returns although the remote never ends
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.writes, 3);
  EXPECT_GE(w.flushes, 2);
  EXPECT_TRUE(w.closes);
}

TEST(RelayTarget, KeepsSchemeHostPathAndQueryOnly) {
  struct Case {
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"https://mcp.example.com/mcp?project_ref=abc&read_only=true",
       "https://mcp.example.com/mcp?project_ref=abc&read_only=true"},
      {"http://user:secret@127.0.0.1:8080/mcp#part", "http://127.0.0.1:8080/mcp"},
      {"https://name@host.example/", "https://host.example/"},
      {"ftp://host/x", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetURL(c.target), c.want) << c.target;
}

TEST(RelayServe, AnUnreachableOrMalformedTargetIsABadGateway) {
  std::string gone;
  {
    HttpStandin s;
    gone = s.url();
  }
  Runs runs;
  runs.start("run-a");
  Relay relay("http://127.0.0.1:9", runs.alive());
  for (const std::string& target : {gone + "/mcp", std::string("not a url"), std::string("ftp://host/x")}) {
    const std::string url = relay.Wrap("run-a", {plugin("railway", target, "acct-token")})[0].url;
    RecordingWriter w;
    auto r = relay_request(url, "run-a");
    relay.ServeHTTP(w, r);
    EXPECT_EQ(w.status, 502) << target;
    EXPECT_EQ(w.body, "bad gateway\n") << target;
  }
}

}  // namespace
}  // namespace morvalix::plugins
