// What every part of the updater is configured with: the application's
// identifiers, the update feed and the verification key of its plugin
// settings, the folder the application is installed in, and a CA file that
// only tests set (the feed's certificate is then checked against it instead
// of the system's store). The shell fills it from the application
// configuration; in-process tests fill it themselves. A plain value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/src/appconfig/appconfig.h"
#include "common/json/json.h"

namespace morvalix::desktop::updater {

// The plugin settings' keys.
inline constexpr std::string_view kFeedPlugin = "halvorekUpdater";
inline constexpr std::string_view kUpdaterPlugin = "updater";

// The largest archive a download keeps; a longer one fails the download.
inline constexpr std::uint64_t kDownloadLimit = std::uint64_t{1} << 30;

struct Settings {
  std::string identifier;
  std::string production_identifier;
  // The feed's plugin settings as written; config::Config::named decides
  // whether they name a feed.
  std::optional<json::Ordered> feed;
  // The updater plugin's minisign public key (base64).
  std::string pubkey;
  std::filesystem::path install_dir;
  // The program's own arguments, given again to the relaunched desktop.
  std::vector<std::string> arguments;
  std::filesystem::path ca_file;
  // kDownloadLimit; smaller only in tests.
  std::uint64_t download_limit = kDownloadLimit;

  // From the application configuration; the install folder is the program's.
  static Settings from(const appconfig::AppConfig& c, std::filesystem::path install_dir);
};

}  // namespace morvalix::desktop::updater
