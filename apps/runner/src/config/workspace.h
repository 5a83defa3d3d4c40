// The runner's workspace folder: where provider detection runs and where a
// run works when its command names no folder of its own. Made on demand.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/runtime/instance.h"

namespace morvalix::runner::config {

// MORVALIX_WORKSPACE's raw value when set (even empty), else the instance's
// data folder joined with "drafts"; created with its parents (0777 before the
// umask). None when there is neither, or the folder cannot be created.
std::optional<std::filesystem::path> default_workspace(const std::optional<std::string>& env_value,
                                                       const std::optional<runtime::Instance>& instance);

}  // namespace morvalix::runner::config
