/*
 * Takes the folder from the override or else the instance, creates it, and turns any failure into
 * an absent value instead of an exception.
 */
#include "apps/runner/src/config/workspace.h"

#include <system_error>

namespace morvalix::runner::config {

std::optional<std::filesystem::path> default_workspace(const std::optional<std::string>& env_value,
                                                       const std::optional<runtime::Instance>& instance) {
  std::filesystem::path dir;
  if (env_value) {
    dir = *env_value;
  } else if (instance) {
    dir = instance->data_dir / "drafts";
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An empty override still wins over the instance, and then ends here as nothing.
  if (ec || !std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

}  // namespace morvalix::runner::config
