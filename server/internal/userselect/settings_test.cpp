/*
 * Exercises reading and replacing a selection with the row and the catalog held in memory. The
 * fixture's callbacks stand in for store and runner, so a test sets the starting state, calls the
 * service and looks at the JSON, the row or the number of writes. The cases cover both item kinds,
 * since their JSON forms and reserved names differ.
 */
#include <gtest/gtest.h>

#include "server/internal/userselect/userselect.h"

namespace morvalix::userselect {
namespace {

using contract::UserMcpServer;
using contract::UserSkill;

const Context kCtx;

// A selection service over a stored row kept in memory and a catalog the
// test sets, so each case can put the runner and the row where it needs them.
template <class Item>
struct Fixture {
  explicit Fixture(std::string reserved) {
    Options<Item> o;
    // The callbacks capture this, so a fixture must stay where it was built; moving it would leave
    // them pointing at the old object.
    o.Read = [this](const Context&) -> Result<Selection> {
      if (read_error) return fail(Error("read user_mcp_disabled settings: disk I/O error"));
      return stored;
    };
    o.Write = [this](const Context&, const Selection& s) -> Result<void> {
      // Counting writes tells a refused call apart from one that stored the same value again.
      ++writes;
      stored = s;
      return {};
    };
    o.Catalog = [this] { return catalog; };
    o.Reserved = std::move(reserved);
    service = std::make_unique<Service<Item>>(std::move(o));
  }
  std::string get_json() {
    auto s = service->Get(kCtx);
    EXPECT_TRUE(s) << s.error().message();
    json::Writer w;
    if (s) write_json(w, *s);
    return w.str();
  }

  Selection stored;
  Catalogs<Item> catalog;
  bool read_error = false;
  int writes = 0;
  std::unique_ptr<Service<Item>> service;
};

using McpFixture = Fixture<UserMcpServer>;

TEST(UserSelectGet, ShowsBothProvidersWhateverTheRunnerReports) {
  McpFixture f("halvorek");
  // With no catalog, claude still shows github as disabled, because Get does not filter stored
  // names by what is available. The opencode entry is dropped, as only known providers are walked.
  f.stored = {{"claude", {"github"}}, {"opencode", {"x"}}};
  EXPECT_EQ(f.get_json(),
            R"({"providers":{"claude":{"available":[],"disabled":["github"],"error":"provider_unavailable"},)"
            R"("codex":{"available":[],"disabled":[],"error":"provider_unavailable"}}})");

  // The three items cover a type that is set, empty and absent; only the first is written with a
  // type member. The angle brackets in the last name come out escaped.
  f.catalog["claude"] = {{{"github", "stdio"}, {"linear", ""}, {"web<x>", std::nullopt}}, ""};
  f.catalog["codex"] = {{}, "config unreadable"};
  f.catalog["opencode"] = {{{"x", "http"}}, ""};
  EXPECT_EQ(f.get_json(),
            R"({"providers":{"claude":{"available":[{"name":"github","type":"stdio"},{"name":"linear"},)"
            R"({"name":"web\u003cx\u003e"}],"disabled":["github"]},)"
            R"("codex":{"available":[],"disabled":[],"error":"config unreadable"}}})");
}

TEST(UserSelectGet, SkillsEncodeEveryField) {
  Fixture<UserSkill> f("");
  // An empty description is still written, unlike an empty type of an MCP server.
  f.catalog["codex"] = {{{"pdf", "", "user"}}, ""};
  EXPECT_EQ(f.get_json(),
            R"({"providers":{"claude":{"available":[],"disabled":[],"error":"provider_unavailable"},)"
            R"("codex":{"available":[{"name":"pdf","description":"","source":"user"}],"disabled":[]}}})");
}

TEST(UserSelectPut, ChecksEveryListAndStoresBothProviders) {
  struct Case {
    std::string name;
    std::string codex_error;
    // Optional so that the "null" case can pass no selection at all, which differs from the empty
    // selection that clears both lists.
    std::optional<Selection> put;
    std::optional<Selection> stored;  // nothing: refused, the row stays as it was
  };
  const Selection before{{"claude", {"linear"}}, {"codex", {}}};
  const Case cases[] = {
      {"only claude", "", Selection{{"claude", {"github"}}}, Selection{{"claude", {"github"}}, {"codex", {}}}},
      {"empty clears", "", Selection{}, Selection{{"claude", {}}, {"codex", {}}}},
      {"both", "", Selection{{"claude", {"linear", "github"}}, {"codex", {"shell"}}},
       Selection{{"claude", {"linear", "github"}}, {"codex", {"shell"}}}},
      {"empty list of a provider with an error", "catalog failed", Selection{{"codex", {}}},
       Selection{{"claude", {}}, {"codex", {}}}},
      {"null", "", std::nullopt, std::nullopt},
      {"unknown provider", "", Selection{{"opencode", {}}}, std::nullopt},
      {"reserved though offered", "", Selection{{"claude", {"halvorek"}}}, std::nullopt},
      {"duplicate", "", Selection{{"claude", {"github", "github"}}}, std::nullopt},
      {"unknown item", "", Selection{{"claude", {"gitlab"}}}, std::nullopt},
      {"item of the other provider", "", Selection{{"claude", {"shell"}}}, std::nullopt},
      {"provider with an error", "catalog failed", Selection{{"codex", {"shell"}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    McpFixture f("halvorek");
    // Starting with linear switched off shows that Put replaces and does not merge: in the first
    // case claude ends with github alone.
    f.stored = before;
    f.catalog["claude"] = {{{"github", "stdio"}, {"linear", "http"}, {"halvorek", "stdio"}}, ""};
    // The shell item stays listed beside the error, so in the last case it is the error that
    // causes the refusal and not a missing name.
    f.catalog["codex"] = {{{"shell", "stdio"}}, c.codex_error};
    auto r = f.service->Put(kCtx, c.put);
    if (c.stored) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(f.stored, *c.stored) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(ErrInvalid)) << c.name << ": " << r.error().message();
      EXPECT_EQ(f.writes, 0) << c.name;
      EXPECT_EQ(f.stored, before) << c.name;
    }
  }
}

TEST(UserSelectPut, WithoutRunnerOnlyEmptyListsAreAccepted) {
  McpFixture f("halvorek");
  // Both providers carry provider_unavailable here. An empty list has no name to check and passes,
  // while github is refused because of that error.
  EXPECT_TRUE(f.service->Put(kCtx, Selection{{"claude", {}}}));
  auto r = f.service->Put(kCtx, Selection{{"claude", {"github"}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInvalid));
}

TEST(UserSelectPut, ReadFailureIsReturnedAsItIs) {
  McpFixture f("halvorek");
  f.read_error = true;
  // Put, Toggle and CheckToggle each call Get before their own checks, so the read error comes
  // back unchanged and is not turned into ErrInvalid.
  for (auto r : {f.service->Put(kCtx, Selection{}), f.service->Toggle(kCtx, {"claude", "github", false}),
                 f.service->CheckToggle(kCtx, {"claude", "github", false})}) {
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(ErrInvalid));
    EXPECT_EQ(r.error().message(), "read user_mcp_disabled settings: disk I/O error");
  }
  EXPECT_FALSE(f.service->Get(kCtx));
  EXPECT_FALSE(f.service->Disabled(kCtx, "claude"));
  EXPECT_EQ(f.writes, 0);
}

TEST(UserSelectSkills, EmptyNameIsNeverAccepted) {
  Fixture<UserSkill> f("");
  // The nameless item is offered by the catalog, so only the empty reserved name, which equals it,
  // can cause the refusal.
  f.catalog["claude"] = {{{"", "nameless", "user"}, {"pdf", "", "user"}}, ""};
  auto put = f.service->Put(kCtx, Selection{{"claude", {""}}});
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().is(ErrInvalid));
  auto toggle = f.service->Toggle(kCtx, {"claude", "", false});
  ASSERT_FALSE(toggle);
  EXPECT_TRUE(toggle.error().is(ErrInvalid));
  // A nameless item in the catalog does not keep the items beside it from being selected.
  EXPECT_TRUE(f.service->Put(kCtx, Selection{{"claude", {"pdf"}}}));
  EXPECT_EQ(f.stored.at("claude"), std::vector<std::string>{"pdf"});
}

}  // namespace
}  // namespace morvalix::userselect
