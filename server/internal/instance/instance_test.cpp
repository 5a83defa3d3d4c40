/*
 * Checks Resolve against a table of names, comparing every Config field of an accepted name and
 * the whole error text of a refused one.
 */
#include "server/internal/instance/instance.h"

#include <gtest/gtest.h>

namespace morvalix::instance {
namespace {

TEST(Resolve, Presets) {
  struct Case {
    std::string name;
    bool ok;
    Config want;
  };
  // Case and surrounding spaces count: "Dev" and "dev " fail instead of being folded or trimmed.
  const Case cases[] = {
      {"", true, {"stable", 7317, 7327, 8443, "/r/morvalix", 7337}},
      {"stable", true, {"stable", 7317, 7327, 8443, "/r/morvalix", 7337}},
      {"dev", true, {"dev", 7318, 7328, 8444, "/r/morvalix-dev", 7338}},
      {"Dev", false, {}},
      {" dev", false, {}},
      {"dev ", false, {}},
      {"Stable", false, {}},
      {"DEV", false, {}},
  };
  for (const auto& c : cases) {
    auto got = Resolve(c.name, "/r");
    // Stops on a mismatch, so neither error() nor the value is read from the wrong state.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "invalid MORVALIX_INSTANCE: \"" + c.name + "\"");
      continue;
    }
    EXPECT_EQ(got->Name, c.want.Name);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->MobilePort, c.want.MobilePort);
    EXPECT_EQ(got->MobileHTTPSPort, c.want.MobileHTTPSPort);
    EXPECT_EQ(got->VaultPort, c.want.VaultPort);
    EXPECT_EQ(got->DataDir, c.want.DataDir);
  }
}

}  // namespace
}  // namespace morvalix::instance
