#include "common/paths/paths.h"

#include <cstdlib>

namespace morvalix::paths {

namespace {
const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}
}  // namespace

std::filesystem::path configDir() {
  // A relative XDG_CONFIG_HOME is an error on the user's side, not a hint to
  // look in the home folder: it falls through to the temporary folder.
  if (const char* xdg = env_nonempty("XDG_CONFIG_HOME")) {
    if (xdg[0] == '/') return xdg;
  } else if (const char* home = env_nonempty("HOME")) {
    return std::filesystem::path(home) / ".config";
  }
  if (const char* tmp = env_nonempty("TMPDIR")) return tmp;
  return "/tmp";
}

}  // namespace morvalix::paths
