// Shared by the updater's tests: an environment variable set for a scope,
// and a configuration folder of the test's own, so that the instances'
// data folders lie in a temporary place.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/runtime/instance.h"
#include "tests/support/env.h"
#include "tests/support/process.h"

namespace morvalix::desktop::updater::test {

using morvalix::testing::EnvGuard;

// XDG_CONFIG_HOME in a fresh folder and the instance named (unset: stable).
struct ConfigHome {
  explicit ConfigHome(std::optional<std::string> instance = std::nullopt)
      : config(dir.path + "/config"), xdg("XDG_CONFIG_HOME", config.string()), name("MORVALIX_INSTANCE", instance) {}
  std::filesystem::path data_dir(const char* instance = "stable") const {
    return runtime::Instance::resolve(instance, config)->data_dir;
  }
  testing::TempDir dir;
  std::filesystem::path config;
  EnvGuard xdg;
  EnvGuard name;
};

}  // namespace morvalix::desktop::updater::test
