/*
 * Exercises switching single items, with the row and the catalog held in memory. A toggle computes
 * the next selection from the current lists and then sends all of it through the checks of Put, so
 * the tests look both at the item being switched and at stored names that have nothing to do with
 * it. The last test runs toggles from several threads.
 */
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/userselect/userselect.h"

namespace morvalix::userselect {
namespace {

using contract::UserMcpServer;

const Context kCtx;

// The MCP instance's rules over a row and a catalog kept in memory.
class UserSelectToggle : public ::testing::Test {
 protected:
  void SetUp() override {
    Options<UserMcpServer> o;
    o.Read = [this](const Context&) -> Result<Selection> { return stored; };
    o.Write = [this](const Context&, const Selection& s) -> Result<void> {
      ++writes;
      stored = s;
      return {};
    };
    // Returns the member as it is at the time of the call, so tests can edit the catalog between
    // calls.
    o.Catalog = [this] { return catalog; };
    o.Reserved = "halvorek";
    service = std::make_unique<Service<UserMcpServer>>(std::move(o));
    catalog["claude"] = {{{"github", "stdio"}, {"linear", "http"}, {"halvorek", "stdio"}}, ""};
    catalog["codex"] = {{{"shell", "stdio"}}, ""};
  }

  Selection stored;
  Catalogs<UserMcpServer> catalog;
  int writes = 0;
  std::unique_ptr<Service<UserMcpServer>> service;
};

TEST_F(UserSelectToggle, OffTwiceKeepsOneAndOnRemovesEveryOccurrence) {
  ASSERT_TRUE(service->Toggle(kCtx, {"claude", "github", false}));
  ASSERT_TRUE(service->Toggle(kCtx, {"claude", "linear", false}));
  ASSERT_TRUE(service->Toggle(kCtx, {"claude", "github", false}));
  // The second switch-off of github removed it from the front and appended it again, hence linear
  // comes first.
  EXPECT_EQ(stored, (Selection{{"claude", {"linear", "github"}}, {"codex", {}}}));

  ASSERT_TRUE(service->Toggle(kCtx, {"claude", "github", true}));
  EXPECT_EQ(stored, (Selection{{"claude", {"linear"}}, {"codex", {}}}));
  ASSERT_TRUE(service->Toggle(kCtx, {"claude", "github", true})) << "switching on what is on is fine";
  EXPECT_EQ(stored, (Selection{{"claude", {"linear"}}, {"codex", {}}}));

  // The pure computation takes out repeats a hand-edited row may hold.
  Names names{{"claude", {{"github"}, {"github", "x", "github"}, ""}}, {"codex", {{}, {}, ""}}};
  auto on = ToggleSelection(names, {"claude", "github", true}, "halvorek");
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (Selection{{"claude", {"x"}}, {"codex", {}}}));
}

TEST_F(UserSelectToggle, RefusesWhatCannotBeSwitched) {
  // The shell item is still listed, so its refusal below comes from the error.
  catalog["codex"].Error = "catalog failed";
  struct Case {
    ToggleInput in;
  };
  const Case cases[] = {
      {{"opencode", "github", false}},  // unknown provider
      {{"claude", "halvorek", false}},  // reserved, though offered
      {{"claude", "halvorek", true}},
      {{"claude", "gitlab", false}},  // not offered
      {{"claude", "shell", false}},   // offered by the other provider only
      {{"codex", "shell", true}},     // provider with an error
  };
  for (const auto& c : cases) {
    // CheckToggle and Toggle share the same computation, so each input must be refused by both.
    for (bool check : {false, true}) {
      auto r = check ? service->CheckToggle(kCtx, c.in) : service->Toggle(kCtx, c.in);
      ASSERT_FALSE(r) << c.in.Provider << "/" << c.in.Name;
      EXPECT_TRUE(r.error().is(ErrInvalid)) << r.error().message();
    }
  }
  EXPECT_EQ(writes, 0);
}

TEST_F(UserSelectToggle, StaleStoredNameBlocksTogglesUntilPutDropsIt) {
  // The name retired is in no catalog. A toggle copies it into the next selection, where the check
  // of the full lists refuses it, even when the item being switched belongs to codex.
  stored = {{"claude", {"retired"}}, {"codex", {}}};
  // The check alone does not look at the other stored lists...
  EXPECT_TRUE(service->CheckToggle(kCtx, {"codex", "shell", false}));
  // ...but the write checks the whole selection again.
  for (ToggleInput in : {ToggleInput{"codex", "shell", false}, ToggleInput{"claude", "github", false}}) {
    auto r = service->Toggle(kCtx, in);
    ASSERT_FALSE(r) << in.Provider;
    EXPECT_TRUE(r.error().is(ErrInvalid));
  }
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(stored.at("claude"), std::vector<std::string>{"retired"});

  // Put takes its lists from the caller and not from the row, so retired is not carried over and
  // later toggles pass.
  ASSERT_TRUE(service->Put(kCtx, Selection{{"claude", {}}}));
  ASSERT_TRUE(service->Toggle(kCtx, {"codex", "shell", false}));
  EXPECT_EQ(stored, (Selection{{"claude", {}}, {"codex", {"shell"}}}));
}

TEST_F(UserSelectToggle, RunnerGoneBlocksTogglesOfStoredNames) {
  ASSERT_TRUE(service->Toggle(kCtx, {"claude", "github", false}));
  // Without its catalog claude gets provider_unavailable, and its stored list [github] is no
  // longer empty, so it fails the check and blocks the codex toggle too.
  catalog.erase("claude");
  auto r = service->Toggle(kCtx, {"codex", "shell", false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInvalid));
}

TEST_F(UserSelectToggle, DisabledIgnoresTheCatalog) {
  stored = {{"claude", {"retired", "github"}}};
  catalog.clear();
  auto claude = service->Disabled(kCtx, "claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(*claude, (std::vector<std::string>{"retired", "github"}));
  // A provider with no key in the row gives an empty list and not an error.
  auto codex = service->Disabled(kCtx, "codex");
  ASSERT_TRUE(codex);
  EXPECT_TRUE(codex->empty());
}

// Concurrent toggles of different items must both land.
TEST_F(UserSelectToggle, OverlappingTogglesKeepBothChanges) {
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) names.push_back("s" + std::to_string(i));
  // The catalog is filled before the threads start, since they read it while running.
  for (const auto& n : names) catalog["codex"].Items.push_back({n, "stdio"});
  std::vector<std::thread> threads;
  for (const auto& n : names) {
    // Toggle holds its mutex from the read to the write. Without that, two threads could start
    // from the same list and the later write would drop the other's name.
    threads.emplace_back([this, n] { EXPECT_TRUE(service->Toggle(kCtx, {"codex", n, false})); });
  }
  for (auto& t : threads) t.join();
  auto got = stored.at("codex");
  // Names are appended in whatever order the threads got the lock, so both sides are sorted before
  // comparing.
  std::sort(got.begin(), got.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(got, names);
}

}  // namespace
}  // namespace morvalix::userselect
