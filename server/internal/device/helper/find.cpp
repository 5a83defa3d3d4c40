#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "server/internal/device/helper/helper.h"
#include "server/internal/device/model/model.h"

namespace morvalix::device::helper {

namespace {

// Any execute bit (owner, group or other) counts, as for the helper's own
// installers; the file must be a regular one, links followed.
bool qualifies(const std::filesystem::path& p) {
  struct stat st{};
  return p.is_absolute() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string own_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  if (exe.is_relative()) {
    std::string rel = exe.string();
    if (rel.starts_with("./")) rel.erase(0, 2);
    exe = std::filesystem::current_path(ec) / rel;
    if (ec) return {};
  }
  return exe.string();
}

}  // namespace

Result<std::string> Resolve(std::string_view override_path, std::string_view executable) {
  std::vector<std::filesystem::path> candidates;
  if (!override_path.empty()) {
    // The override alone: a relative one would depend on the working folder.
    candidates.emplace_back(override_path);
  } else if (!executable.empty()) {
    const auto dir = std::filesystem::path(executable).parent_path();
    candidates.push_back(dir / "tessdrive");
    candidates.push_back(dir / ".." / "Helpers" / "tessdrive");
  }
  for (const auto& c : candidates) {
    if (qualifies(c)) return c.lexically_normal().string();
  }
  return fail(model::make_error(model::kHelperMissing));
}

Result<std::string> Find() {
  const std::string exe = own_executable();
  if (exe.empty()) return fail(model::make_error(model::kHelperMissing));
  const char* over = std::getenv(kOverrideVar);
  return Resolve(over != nullptr ? over : "", exe);
}

}  // namespace morvalix::device::helper
