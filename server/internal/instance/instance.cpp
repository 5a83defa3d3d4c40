/*
 * Maps an instance name to its fixed preset, joining the folder name onto root without touching
 * the disk.
 */
#include "server/internal/instance/instance.h"

#include "common/text/text.h"

namespace morvalix::instance {

Result<Config> Resolve(std::string_view name, const std::filesystem::path& root) {
  // Positional: VaultPort comes last, after DataDir.
  if (name.empty() || name == "stable") return Config{"stable", 7317, 7327, 8443, (root / "morvalix").string(), 7337};
  if (name == "dev") return Config{"dev", 7318, 7328, 8444, (root / "morvalix-dev").string(), 7338};
  return fail("invalid MORVALIX_INSTANCE: " + text::quote(name));
}

}  // namespace morvalix::instance
