#include "server/cmd/server/routes.h"

#include <gtest/gtest.h>

#include "common/contract/provider.h"

namespace morvalix::server {
namespace {

TEST(KnownProvider, BuiltInToolsAlwaysOthersOnlyWhileReported) {
  contract::Provider opencode;
  opencode.id = "opencode";
  struct Case {
    std::vector<contract::Provider> reported;
    std::string id;
    bool known;
  };
  const Case cases[] = {
      {{}, "claude", true},          {{}, "codex", true},           {{}, "opencode", false},
      {{opencode}, "opencode", true}, {{opencode}, "OpenCode", false}, {{opencode}, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(knownProvider(c.reported, c.id), c.known) << c.id;
}

// The service names are where earlier runs left the user's credentials: a
// changed name loses them.
TEST(AreaKeychains, NamesAndLimitsPerArea) {
  const AreaKeychains k = areaKeychains("dev", nullptr);
  const std::pair<const keychain::Keychain*, std::pair<std::string, std::size_t>> cases[] = {
      {&k.plugins, {"app.halvorek.plugins.dev", 0}}, {&k.vault, {"app.halvorek.vault.dev", 2048}},
      {&k.social, {"app.halvorek.social.dev", 0}},   {&k.gen, {"app.halvorek.gen.dev", 0}},
      {&k.staff, {"app.halvorek.staff.dev", 0}},     {&k.store, {"app.halvorek.store.dev", 2048}},
      {&k.stt, {"app.halvorek.stt.dev", 0}},
  };
  for (const auto& [chain, want] : cases) {
    EXPECT_EQ(chain->Service, want.first);
    EXPECT_EQ(chain->Limit, want.second) << want.first;
  }
  EXPECT_EQ(areaKeychains("stable", nullptr).stt.Service, "app.halvorek.stt.stable");
}

}  // namespace
}  // namespace morvalix::server
