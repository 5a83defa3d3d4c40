/*
 * Drives the request router, the query parser and the header map, and checks their answers as
 * exact values. A routing test registers handlers on a Mux, builds a Request from a method and a
 * target, calls serve, and reads status, headers and body from a RecordingWriter. The head-check
 * tests call check_head instead, which yields a body limit or an answer of its own. Handlers write
 * fixed or derived text, so the body shows which route was reached.
 */
#include <gtest/gtest.h>

#include "server/internal/httpapi/http/http.h"
#include "tests/support/recording_writer.h"

namespace morvalix::http {
namespace {

using testing::RecordingWriter;

Request make(std::string method, std::string target) { return testing::make_request(std::move(method), std::move(target)); }

TEST(Mux, PicksTheMostSpecificPattern) {
  Mux mux;
  // The answer is the name plus ",key=value" for each captured path value, so one string proves
  // both the chosen route and the decoding of its captures.
  auto named = [](std::string name) {
    return [name](ResponseWriter& w, Request& r) {
      std::string vals;
      for (const auto& [k, v] : r.path_values) vals += "," + k + "=" + v;
      w.write(name + vals);
    };
  };
  // Order of registration must not decide the match: "/" comes first yet loses to longer patterns,
  // and "{id}" is registered before the literal "all", which still wins for its own path.
  mux.handle("/", named("root"));
  mux.handle("/dev/account/", named("dev"));
  mux.handle("GET /v1/health", named("health"));
  mux.handle("GET /v1/threads/{id}", named("thread"));
  mux.handle("POST /v1/threads/{id}/plans", named("plans"));
  mux.handle("GET /v1/threads/{id}/history", named("history"));
  mux.handle("/v1/files/{path...}", named("files"));
  mux.handle("GET /v1/threads/all", named("all"));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // HEAD reaches a GET route. "a%2Fb" counts as one segment while matching and becomes "a/b" in
  // the captured value. "/v1/files/" matches with an empty rest, but "/v1/files" without the slash
  // falls through to "/".
  const Case cases[] = {
      {"GET", "/v1/health", 200, "health"},
      {"HEAD", "/v1/health", 200, "health"},
      {"POST", "/v1/health", 200, "root"},  // "/" takes every method
      {"GET", "/v1/threads/abc", 200, "thread,id=abc"},
      {"GET", "/v1/threads/all", 200, "all"},
      {"GET", "/v1/threads/a%2Fb", 200, "thread,id=a/b"},
      {"POST", "/v1/threads/t1/plans", 200, "plans,id=t1"},
      {"GET", "/v1/threads/t1/history?x=1", 200, "history,id=t1"},
      {"GET", "/dev/account/login", 200, "dev"},
      {"GET", "/dev/account/", 200, "dev"},
      {"GET", "/v1/files/a/b/c.txt", 200, "files,path=a/b/c.txt"},
      {"GET", "/v1/files/", 200, "files,path="},
      {"GET", "/v1/files", 200, "root"},
      {"GET", "/anything/else", 200, "root"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    Request r = make(c.method, c.target);
    mux.serve(w, r);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
  }
}

TEST(Mux, NotFoundMethodAndRedirects) {
  Mux mux;
  mux.handle("GET /v1/health", [](ResponseWriter& w, Request&) { w.write("ok"); });
  mux.handle("DELETE /v1/health", [](ResponseWriter& w, Request&) { w.write("gone"); });
  mux.handle("/sub/", [](ResponseWriter& w, Request&) { w.write("sub"); });

  RecordingWriter nf;
  Request r1 = make("GET", "/nope");
  mux.serve(nf, r1);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.headers.get("Content-Type"), "text/plain; charset=utf-8");

  // No "/" route exists here, so a known path with the wrong method gives 405. Allow is sorted and
  // gains HEAD because GET is registered.
  RecordingWriter na;
  Request r2 = make("POST", "/v1/health");
  mux.serve(na, r2);
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.headers.get("Allow"), "DELETE, GET, HEAD");

  // The subtree pattern "/sub/" redirects the bare "/sub", and the query must survive the
  // redirect.
  RecordingWriter redirect;
  Request r3 = make("GET", "/sub?q=1");
  mux.serve(redirect, r3);
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.get("Location"), "/sub/?q=1");

  // Dot segments and doubled slashes are resolved first, and the client is redirected to the
  // result instead of being served under the unclean path.
  RecordingWriter unclean;
  Request r4 = make("GET", "/v1/../v1//health");
  mux.serve(unclean, r4);
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.headers.get("Location"), "/v1/health");
}

TEST(Mux, RefusesBadPatterns) {
  Mux mux;
  mux.handle("GET /a/{id}", [](ResponseWriter&, Request&) {});
  // Three refusals: a pattern registered twice, a path without a leading slash, and a "{rest...}"
  // capture that is not the last segment.
  EXPECT_THROW(mux.handle("GET /a/{id}", [](ResponseWriter&, Request&) {}), std::invalid_argument);
  EXPECT_THROW(mux.handle("GET a", [](ResponseWriter&, Request&) {}), std::invalid_argument);
  EXPECT_THROW(mux.handle("GET /{rest...}/x", [](ResponseWriter&, Request&) {}), std::invalid_argument);
}

TEST(Request, QueryValues) {
  Request r = make("GET", "/x?cursor=42&history=recent&name=a+b%21&empty=");
  EXPECT_EQ(r.query("cursor"), "42");
  EXPECT_EQ(r.query("name"), "a b!");
  // query() gives "" for an empty and for a missing parameter alike, so has_query is what tells
  // them apart.
  EXPECT_TRUE(r.has_query("empty"));
  EXPECT_FALSE(r.has_query("missing"));
  EXPECT_EQ(r.query("missing"), "");
}

TEST(Request, StrictQueryParsing) {
  auto pairs = parse_query("open=true&&since=2026-12-17T10%3A00%3A00Z&name=a+b&bare&open=");
  ASSERT_TRUE(pairs) << pairs.error().message();
  // Order and repeats are kept: "open" appears twice. The empty piece in "&&" yields no pair, and
  // "bare" without "=" gets an empty value.
  const QueryPairs want = {{"open", "true"}, {"since", "2026-12-17T10:00:00Z"}, {"name", "a b"}, {"bare", ""},
                           {"open", ""}};
  EXPECT_EQ(*pairs, want);
  EXPECT_TRUE(parse_query("")->empty());
  // A bad or cut-off escape, or a raw ";", in a name or a value refuses the whole query.
  for (const char* bad : {"a=%zz", "a=%4", "%=1", "a=1;b=2", "a;=1"}) {
    EXPECT_FALSE(parse_query(bad)) << bad;
  }
}

TEST(Headers, CaseInsensitiveAndSetReplaces) {
  Headers h;
  h.add("Vary", "a");
  h.add("vary", "b");
  EXPECT_EQ(h.values("VARY").size(), 2u);
  h.set("Vary", "Origin");
  EXPECT_EQ(h.values("vary"), std::vector<std::string>{"Origin"});
  h.del("VARY");
  EXPECT_FALSE(h.has("Vary"));
}

TEST(Mux, HeadCheckOfTheRouteTheRequestWouldReach) {
  Mux mux;
  auto ok = [](ResponseWriter& w, Request&) { w.write("ok"); };
  mux.handle("GET /v1/health", ok);
  mux.handle("POST /v1/threads/{id}/attachments", ok, max_body(20 << 20));
  // A head check returns the body limit, or writes the refusal itself and returns nullopt.
  mux.handle("POST /v1/locked", ok, [](ResponseWriter& w, Request& r) -> std::optional<std::size_t> {
    if (r.headers.has("Authorization")) return 10;
    error_text(w, "refused", 401);
    return std::nullopt;
  });
  struct Case {
    std::string method, target;
    bool authorised;
    std::optional<std::size_t> limit;
    int status;
  };
  // A status of 0 means the check wrote no answer. 20 << 20 is 20971520, the limit the attachments
  // route was registered with.
  const Case cases[] = {
      {"GET", "/v1/health", false, kDefaultMaxBody, 0},
      {"POST", "/v1/threads/t1/attachments", false, 20 << 20, 0},
      {"POST", "/v1/locked", true, 10, 0},
      {"POST", "/v1/locked", false, std::nullopt, 401},
      // 404, 405 and redirects need no body.
      {"POST", "/v1/nowhere", false, 0, 0},
      {"POST", "/v1/health", false, 0, 0},
      {"POST", "/v1/../v1/locked", false, 0, 0},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    Request r = make(c.method, c.target);
    if (c.authorised) r.headers.add("Authorization", "yes");
    EXPECT_EQ(mux.check_head(w, r), c.limit) << c.method << " " << c.target;
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
  }
  // The new maximum applies to a route registered earlier, so the default is looked up when the
  // check runs. The last line lists the one route added without a check of its own.
  mux.set_max_body(16);
  RecordingWriter w;
  Request r = make("GET", "/v1/health");
  EXPECT_EQ(mux.head_check()(w, r), std::optional<std::size_t>(16));
  EXPECT_EQ(mux.without_head_check(), std::vector<std::string>{"GET /v1/health"});
}

// A route's head check sees the request's "{name}" values, as its handler
// does: a route id is checked before the body.
TEST(Mux, HeadCheckSeesThePathValues) {
  Mux mux;
  std::string seen;
  mux.handle(
      "POST /plugins/mcp/{id}", [](ResponseWriter& w, Request&) { w.write("ok"); },
      [&seen](ResponseWriter&, Request& r) -> std::optional<std::size_t> {
        seen = r.path_value("id");
        return 1;
      });
  RecordingWriter w;
  Request r = make("POST", "/plugins/mcp/abc");
  EXPECT_EQ(mux.check_head(w, r), std::optional<std::size_t>(1));
  EXPECT_EQ(seen, "abc");
  EXPECT_TRUE(mux.without_head_check().empty());
}

}  // namespace
}  // namespace morvalix::http
