#include "apps/desktop/src/appconfig/appconfig.h"

#include <cstdlib>

#include "common/buildinfo/buildinfo.h"
#include "common/fs/fs.h"
#include "common/jsonread/parse.h"

namespace morvalix::desktop::appconfig {

namespace {
// Far above what the file holds: anything bigger is not ours.
constexpr off_t kFileLimit = 1 << 20;
}  // namespace

const json::Ordered* AppConfig::plugin(std::string_view name) const {
  if (!plugins.is_object()) return nullptr;
  auto it = plugins.find(name);
  return it == plugins.end() ? nullptr : &*it;
}

AppConfig load(const std::filesystem::path& folder) {
  AppConfig c{MORVALIX_BUNDLE_ID, MORVALIX_PRODUCTION_ID, buildinfo::Version()};
  auto text = fs::read_regular_file(folder / kFileName, kFileLimit);
  if (!text) return c;
  auto doc = jsonread::parse(*text);
  if (!doc || !doc->is_object()) return c;
  auto plugins = doc->find("plugins");
  if (plugins != doc->end() && plugins->is_object()) c.plugins = std::move(*plugins);
  return c;
}

std::optional<std::filesystem::path> data_folder(std::string_view identifier) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  if (const char* v = std::getenv("XDG_DATA_HOME"); v && *v == '/') return std::filesystem::path(v) / identifier;
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::filesystem::path(home) / ".local/share" / identifier;
  }
  return std::nullopt;
}

Result<std::filesystem::path> ensure_data_folder(std::string_view identifier) {
  auto folder = data_folder(identifier);
  if (!folder) return fail(ErrNoDataFolder);
  if (auto r = fs::mkdir_all(*folder, 0700); !r) return fail(r.error().wrap("data folder"));
  return *folder;
}

std::optional<std::filesystem::path> program_folder() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

}  // namespace morvalix::desktop::appconfig
