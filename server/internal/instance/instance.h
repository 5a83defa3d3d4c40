// Instance presets: the stable and the dev installation live side by side
// with their own data folders and ports, chosen by MORVALIX_INSTANCE.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::instance {

struct Config {
  std::string Name;  // "stable" or "dev"
  int Port = 0;
  int MobilePort = 0;
  int MobileHTTPSPort = 0;
  std::string DataDir;
  int VaultPort = 0;
};

// "" and "stable" select the stable preset, "dev" the dev preset, compared
// exactly; anything else fails with "invalid MORVALIX_INSTANCE: %q".
Result<Config> Resolve(std::string_view name, const std::filesystem::path& root);

}  // namespace morvalix::instance
