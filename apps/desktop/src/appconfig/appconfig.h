// The configuration built into the desktop application: its identifier, the
// identifier of the shipped application, its version, and the plugin
// settings ("app.json" in the program's own folder, read once at start;
// {"version", "plugins": {"halvorekUpdater": {"baseUrl"}, "updater":
// {"pubkey"}}}). Plain values; load() reads the file and is callable from
// any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::desktop::appconfig {

inline constexpr std::string_view kFileName = "app.json";

struct AppConfig {
  std::string identifier;
  std::string production_identifier;
  std::string version;
  // The "plugins" object; empty when the file gives none.
  json::Ordered plugins = json::Ordered::object();

  // One plugin's settings as written, or null when there are none.
  const json::Ordered* plugin(std::string_view name) const;
};

// The build's identifiers and version with the plugin settings of
// folder/app.json. A missing, unreadable or malformed file, or one whose
// "plugins" is not an object, gives no plugin settings.
AppConfig load(const std::filesystem::path& folder);

// The application's own data folder, where the web view keeps its data and
// the feedback outbox lies: {identifier} under GLib's user data folder
// (XDG_DATA_HOME when it is an absolute path, else ~/.local/share). Not the
// instance data directory of the services. Nothing when neither is known.
std::optional<std::filesystem::path> data_folder(std::string_view identifier);

// The data folder, made (with missing parents) 0700 when it is missing; an
// existing one is left as it is. ErrNoDataFolder when it cannot be found.
inline constexpr Sentinel ErrNoDataFolder{"no_data_dir"};
Result<std::filesystem::path> ensure_data_folder(std::string_view identifier);

// The folder of this program's executable, where its services and
// "app.json" lie; nothing when it cannot be found.
std::optional<std::filesystem::path> program_folder();

}  // namespace morvalix::desktop::appconfig
