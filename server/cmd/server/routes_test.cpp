#include "server/cmd/server/routes.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace morvalix::server
