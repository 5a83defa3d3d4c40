// The server's configuration: an instance preset chosen by MORVALIX_INSTANCE,
// single locations overridden by MORVALIX_* variables, and fixed defaults.
// Loaded once, before anything else; nothing is written while loading.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "common/error/error.h"
#include "server/cmd/server/loop_periods.h"
#include "server/internal/instance/instance.h"

namespace morvalix::backup {
class Service;
}

namespace morvalix::server {

struct config {
  instance::Config Instance;
  // Set by storage preparation; shared by every copy of the configuration.
  std::shared_ptr<backup::Service> Backups;
  std::string Addr;
  std::string MobileAddr;
  std::string ConnectionFile;
  std::vector<std::string> Origins;
  std::string DatabasePath;
  std::string STTFile;
  std::string OpenRouterURL;
  // The Telegram Bot API and the host of its start links.
  std::string TelegramURL;
  std::string TelegramLinkHost;
  std::string FixtureDir;
  std::string DraftsDir;
  std::string AttachmentsDir;
  std::string WorktreesDir;
  std::string VaultAddr;
  // Folders searched for bare `docker` and `docker-compose` commands in
  // place of their fixed install locations and PATH; empty keeps those.
  std::string DockerSearch;
  // The plugin catalogue's endpoints: a JSON object of base URLs replacing
  // the public hosts; empty keeps them.
  std::string PluginEndpoints;
  // The push service's base address (empty: the public Expo service) and
  // the host the tailscale program's admin links must be on.
  std::string ExpoURL;
  std::string TailscaleAdminHost;
  bool DisableDesignReview = false;
  LoopPeriods Loops;
};

inline constexpr const char* kDefaultOpenRouterURL = "https://openrouter.ai";
inline constexpr const char* kDefaultTelegramURL = "https://api.telegram.org";
inline constexpr const char* kDefaultTelegramLinkHost = "t.me";
inline constexpr const char* kDefaultTailscaleAdminHost = "login.tailscale.com";

// The variable's value, or the fallback when it is unset or empty.
std::string env(const char* name, std::string_view fallback);
// env made absolute against the working folder and cleaned; unchanged when
// that fails.
std::string absEnv(const char* name, std::string_view fallback);

// The browser origins the guard accepts: the desktop webview's two origins,
// and for the dev instance only the user interface's development server (any
// local page could claim that origin, so the stable instance does not trust it).
std::vector<std::string> allowedOrigins(const std::string& instance);

Result<config> loadConfig();

// Removes a forgotten project's tool cache under the data and worktree folders.
Result<void> removeProjectCache(const config& cfg, const std::string& project_id);

}  // namespace morvalix::server
