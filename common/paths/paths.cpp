#include "common/paths/paths.h"

#include <cstdlib>

namespace morvalix::paths {

namespace {
// The variable's value when it is an absolute path, else null.
const char* env_absolute(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] == '/') ? v : nullptr;
}
}  // namespace

std::filesystem::path configDir() {
  if (const char* xdg = env_absolute("XDG_CONFIG_HOME")) return xdg;
  if (const char* home = env_absolute("HOME")) return std::filesystem::path(home) / ".config";
  return {};
}

}  // namespace morvalix::paths
