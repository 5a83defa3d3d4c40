#include "server/internal/plugins/catalog/catalog.h"

#include <gtest/gtest.h>

#include "tests/support/http_standin.h"

namespace morvalix::plugins::catalog {
namespace {

using testing::HttpStandin;
using testing::StandinAnswer;

// The MCP endpoints get different suffixes, so a server entry built from the wrong one shows in
// its URL. The two APIs share the bare address and are told apart by request path.
Endpoints at(const std::string& url) {
  return Endpoints{.SupabaseAPI = url, .RailwayAPI = url, .RailwayMCP = url + "/rw", .SupabaseMCP = url + "/sb",
                   .Context7MCP = url + "/c7"};
}

StandinAnswer ok(std::string body) { return StandinAnswer{.status = 200, .body = std::move(body)}; }

TEST(CatalogTable, OrderFlagsRolesAndFind) {
  Catalog c;
  ASSERT_EQ(c.All().size(), 3u);
  EXPECT_EQ(c.All()[0].ID, "supabase");
  EXPECT_EQ(c.All()[1].ID, "railway");
  EXPECT_EQ(c.All()[2].ID, "context7");
  EXPECT_TRUE(c.Supabase().Account);
  EXPECT_FALSE(c.Context7().Account);
  EXPECT_FALSE(c.Railway().has_role("reviewer"));
  EXPECT_TRUE(c.Context7().has_role("reviewer"));
  // Comparing addresses proves that Find returns the catalogue's own entry and not an equal copy.
  // The two lookups after it show that the match is case-sensitive and that an unknown id gives
  // null.
  EXPECT_EQ(c.Find("railway"), &c.Railway());
  EXPECT_EQ(c.Find("Railway"), nullptr);
  EXPECT_EQ(c.Find(""), nullptr);
  json::Writer w;
  write_json(w, c.Context7());
  EXPECT_EQ(w.str(), R"({"id":"context7","name":"Context7","account":false,"roles":["lead","developer","qa","custom","reviewer"]})");
  // The size and both ends pin the list, so adding or dropping an entry fails here, while a
  // changed name in the middle would not.
  EXPECT_EQ(kRailwayWrites.size(), 35u);
  EXPECT_EQ(kRailwayWrites.front(), "accept-deploy");
  EXPECT_EQ(kRailwayWrites.back(), "update-webhook");
}

TEST(CatalogCall, StatusesAndBodiesMapToTheTwoClasses) {
  struct Case {
    StandinAnswer answer;
    const Sentinel* want;
    // Empty when the text comes from the JSON parser; then only the error class is compared.
    std::string message;
  };
  // A 302 counts as a failure, not as a redirect to follow. The last body is kMaxAnswer + 4 bytes
  // long, so the part kept at the cap has no closing quote or bracket and cannot be parsed.
  const Case cases[] = {
      {StandinAnswer{.status = 401, .body = "{}"}, &ErrUnauthorized, "plugin token rejected"},
      {StandinAnswer{.status = 403, .body = "{}"}, &ErrUnauthorized, "plugin token rejected"},
      {StandinAnswer{.status = 402, .body = "{}"}, &ErrUnavailable, "plugin service unavailable: status 402"},
      {StandinAnswer{.status = 500, .body = "{}"}, &ErrUnavailable, "plugin service unavailable: status 500"},
      {StandinAnswer{.status = 302, .body = "{}"}, &ErrUnavailable, "plugin service unavailable: status 302"},
      {ok("not json"), &ErrUnavailable, ""},
      // The value ends only past the read limit.
      {ok("[\"" + std::string(kMaxAnswer, 'a') + "\"]"), &ErrUnavailable, ""},
  };
  HttpStandin s;
  Catalog cat(at(s.url()));
  for (const auto& c : cases) {
    s.script({c.answer});
    auto r = cat.Supabase().Resources(Context::Background(), Client{}, "sb-token-1");
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // Bearer and JSON on every request, GET included.
  const auto reqs = s.requests();
  // Guards the indexing below. Entry 0 is the request of the first case, the one answered with
  // 401.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/projects");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sb-token-1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
}

TEST(CatalogCall, ATransportFailureIsUnavailable) {
  std::string url;
  {
    HttpStandin gone;
    url = gone.url();
  }
  Catalog cat(at(url));
  auto r = cat.Railway().Owner(Context::Background(), Client{}, "rw-token-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrUnavailable));
  // Only the prefix is compared, since the rest is the transfer's own error text.
  EXPECT_TRUE(r.error().message().starts_with("plugin service unavailable: ")) << r.error().message();
}

TEST(Supabase, OwnerResourcesAndServer) {
  HttpStandin s;
  s.respond([](const testing::StandinRequest& r) -> std::optional<StandinAnswer> {
    if (r.target == "/v1/organizations") return ok(R"([{"name":"Acme"},{"name":"Beta"}])");
    if (r.target == "/v1/projects")
      return ok(R"([{"ref":"abc","name":"Shop","region":"eu-west-1"},{"ref":"def","name":"Blog","region":""}])");
    return std::nullopt;
  });
  Catalog cat(at(s.url()));
  auto owner = cat.Supabase().Owner(Context::Background(), Client{}, "sb-token-1");
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, "Acme, Beta");
  auto res = cat.Supabase().Resources(Context::Background(), Client{}, "sb-token-1");
  ASSERT_TRUE(res) << res.error().message();
  // The project's ref becomes the resource id and its region the third field. An empty region is
  // kept in the struct but left out of the JSON written below.
  EXPECT_EQ(*res, (std::vector<Resource>{{"abc", "Shop", "eu-west-1"}, {"def", "Blog", ""}}));
  json::Writer w;
  write_json(w, (*res)[1]);
  EXPECT_EQ(w.str(), R"({"id":"def","name":"Blog"})");

  // The ref is form-encoded in the URL, where the space becomes + and & becomes %26, so it cannot
  // add a query parameter of its own. The note keeps the ref as it is and escapes the quotes in
  // the name.
  auto ro = cat.Supabase().Server(Binding{.ResourceID = "a b&c", .ResourceName = "My \"Shop\"", .Write = false});
  EXPECT_EQ(ro.URL, s.url() + "/sb/mcp?project_ref=a+b%26c&read_only=true");
  EXPECT_TRUE(ro.Deny.empty());
  EXPECT_EQ(ro.Note, R"(Supabase project "My \"Shop\"" (ref a b&c), read-only.)");
  // Write access shows as the missing read_only parameter. Supabase limits a read-only binding
  // through the URL and leaves Deny empty, whereas Railway uses the deny list.
  auto rw = cat.Supabase().Server(Binding{.ResourceID = "abc", .ResourceName = "Shop", .Write = true});
  EXPECT_EQ(rw.URL, s.url() + "/sb/mcp?project_ref=abc");
  EXPECT_EQ(rw.Note, R"(Supabase project "Shop" (ref abc), read and write.)");
}

// A bare project list without its outer object, so that the same data can be set into the answers
// of both queries. Project p2 has no environments.
constexpr const char* kProjects =
    R"({"edges":[{"node":{"id":"p1","name":"Shop","workspace":{"name":"Team"},"environments":{"edges":[)"
    R"({"node":{"id":"e1","name":"production"}},{"node":{"id":"e2","name":"staging"}}]}}},)"
    R"({"node":{"id":"p2","name":"Empty","workspace":{"name":"Team"},"environments":{"edges":[]}}}]})";

TEST(Railway, ResourcesThroughTheViewerOrTheFallback) {
  // One resource per environment, with the id made of project id, colon and environment id.
  // Project p2 therefore adds nothing.
  const std::vector<Resource> want = {{"p1:e1", "Shop / production", "Team"}, {"p1:e2", "Shop / staging", "Team"}};
  HttpStandin s;
  Catalog cat(at(s.url()));

  s.script({ok(std::string(R"({"data":{"me":{"workspaces":[{"projects":)") + kProjects + "}]}}}")});
  auto viewer = cat.Railway().Resources(Context::Background(), Client{}, "rw-token-1");
  ASSERT_TRUE(viewer) << viewer.error().message();
  EXPECT_EQ(*viewer, want);

  // GraphQL reports a refusal inside a 200 answer. The errors list makes the first query fail as
  // unauthorized, and that sends the second query, whose data sits directly under projects.
  s.script({ok(R"({"data":null,"errors":[{"message":"Not Authorized"}]})"),
            ok(std::string(R"({"data":{"projects":)") + kProjects + "}}")});
  auto fallback = cat.Railway().Resources(Context::Background(), Client{}, "rw-token-1");
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(*fallback, want);
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].target, "/graphql/v2");
  EXPECT_NE(reqs[1].body.find("me {"), std::string::npos) << reqs[1].body;
  EXPECT_NE(reqs[2].body.find("projects(first: 100)"), std::string::npos) << reqs[2].body;
  EXPECT_EQ(reqs[2].body.find("me {"), std::string::npos) << reqs[2].body;

  // Both refused: the second query's error.
  s.script({ok(R"({"errors":[{"message":"first"}]})"), ok(R"({"errors":[{"message":"second"}]})")});
  auto both = cat.Railway().Resources(Context::Background(), Client{}, "rw-token-1");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "plugin token rejected: second");
  EXPECT_TRUE(both.error().is(ErrUnauthorized));

  // Anything but a refusal makes no second query.
  const std::size_t before = s.count();
  // A 500 is unavailable, not unauthorized, so exactly one more request may be counted.
  s.script({StandinAnswer{.status = 500, .body = "{}"}});
  auto down = cat.Railway().Resources(Context::Background(), Client{}, "rw-token-1");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is(ErrUnavailable));
  EXPECT_EQ(s.count(), before + 1);
}

TEST(Railway, OwnerNameElseEmail) {
  HttpStandin s;
  Catalog cat(at(s.url()));
  s.script({ok(R"({"data":{"me":{"name":"Ada","email":"ada@example.com"}}})"),
            ok(R"({"data":{"me":{"name":"","email":"ada@example.com"}}})")});
  // The two calls use up the two scripted answers in order. A failed call would yield "?" and show
  // up as a plain mismatch.
  EXPECT_EQ(cat.Railway().Owner(Context::Background(), Client{}, "rw-token-1").value_or("?"), "Ada");
  EXPECT_EQ(cat.Railway().Owner(Context::Background(), Client{}, "rw-token-1").value_or("?"), "ada@example.com");
}

TEST(Railway, ServerNoteAndDenyList) {
  // This host is never contacted: Server only combines the endpoint with the binding.
  Catalog cat(at("http://h"));
  // The resource id is split at its colon, so p1:e1 gives projectId p1 and environmentId e1 in the
  // note.
  auto ro = cat.Railway().Server(Binding{.ResourceID = "p1:e1", .ResourceName = "Shop / production", .Write = false});
  EXPECT_EQ(ro.URL, "http://h/rw");
  EXPECT_EQ(ro.Deny, kRailwayWrites);
  EXPECT_EQ(ro.Note,
            "Railway project and environment \"Shop / production\": always pass projectId p1 and environmentId e1; "
            "never change other projects; read-only.");
  // An id without a colon is taken as the project alone and leaves the environment id empty in the
  // note. Write access empties the deny list.
  auto rw = cat.Railway().Server(Binding{.ResourceID = "p1", .ResourceName = "Shop", .Write = true});
  EXPECT_TRUE(rw.Deny.empty());
  EXPECT_NE(rw.Note.find("projectId p1 and environmentId ;"), std::string::npos) << rw.Note;
  auto c7 = cat.Context7().Server(Binding{});
  EXPECT_EQ(c7.URL, "http://h/c7/mcp");
  EXPECT_TRUE(c7.Note.starts_with("Context7: current library documentation;"));
}

TEST(Endpoints, DefaultsAndOverrides) {
  auto d = ParseEndpoints("");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->RailwayAPI.starts_with("https://"));
  // The trailing slash is dropped, so paths can be appended directly. A key that is not given
  // keeps its default, as SupabaseAPI shows.
  auto o = ParseEndpoints(R"({"railway_api":"http://127.0.0.1:9/","context7_mcp":"http://127.0.0.1:8"})");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->RailwayAPI, "http://127.0.0.1:9");
  EXPECT_EQ(o->Context7MCP, "http://127.0.0.1:8");
  EXPECT_EQ(o->SupabaseAPI, Endpoints{}.SupabaseAPI);
  // In order: not an object, cut-off JSON, an unknown key, a scheme other than http or https, and
  // a value that is not a string.
  for (const char* bad : {"[]", "{", R"({"other":"http://x"})", R"({"railway_api":"ftp://x"})", R"({"railway_api":1})"}) {
    EXPECT_FALSE(ParseEndpoints(bad)) << bad;
  }
}

}  // namespace
}  // namespace morvalix::plugins::catalog
