/*
 * Builds the server's configuration from environment variables laid over an instance preset.
 * loadConfig finds the configuration folder, lets the instance name pick the preset, then fills
 * the fields from their variables, with defaults taken from the preset's data folder and ports or
 * from fixed constants. Whether a field is read through env or absEnv decides if a relative
 * override stays relative. Loading fails without a usable home folder or with an unknown instance
 * name.
 */
#include "server/cmd/server/config.h"

#include <cstdlib>

#include "common/paths/paths.h"
#include "server/internal/toolcache/toolcache.h"

namespace morvalix::server {

namespace fsys = std::filesystem;

std::string env(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

namespace {
// Like filepath.Abs: absolute and cleaned, no trailing separator.
std::string absolute_clean(const std::string& p) {
  // The error_code overload reports a failure instead of throwing, so the path can be returned as
  // it came.
  std::error_code ec;
  fsys::path abs = fsys::absolute(p, ec);
  if (ec) return p;
  // Normalising works on the text alone: no link is followed and nothing need exist. In /w,
  // d/../drafts/ becomes /w/drafts/ and the loop drops the last slash; the size check keeps a bare
  // / whole.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}
}  // namespace

std::string absEnv(const char* name, std::string_view fallback) { return absolute_clean(env(name, fallback)); }

std::vector<std::string> allowedOrigins(const std::string& instance) {
  const std::string scheme = paths::kAppScheme;
  std::vector<std::string> out = {scheme + "://localhost", "http://" + scheme + ".localhost"};
  if (instance == "dev") out.emplace_back("http://localhost:1420");
  return out;
}

Result<config> loadConfig() {
  // Without a home the data would land in a folder other users share.
  const fsys::path root = paths::configDir();
  if (root.empty()) {
    return fail("no home folder: set HOME (or XDG_CONFIG_HOME) to an absolute path; refusing a shared data folder");
  }
  // An unset variable arrives as an empty name, which selects the stable instance.
  auto inst = instance::Resolve(env("MORVALIX_INSTANCE", ""), root);
  if (!inst) return fail(inst.error());
  const fsys::path data = inst->DataDir;
  config c;
  c.Instance = *inst;
  c.Addr = env("MORVALIX_ADDR", "127.0.0.1:" + std::to_string(inst->Port));
  c.MobileAddr = env("MORVALIX_MOBILE_ADDR", "127.0.0.1:" + std::to_string(inst->MobilePort));
  c.ConnectionFile = env("MORVALIX_CONNECTION_FILE", (data / "connection.json").string());
  c.Origins = allowedOrigins(inst->Name);
  c.DatabasePath = absEnv("DATABASE_PATH", (data / "morvalix.db").string());
  c.STTFile = env("MORVALIX_STT_FILE", (data / "stt.json").string());
  c.OpenRouterURL = env("MORVALIX_OPENROUTER_URL", kDefaultOpenRouterURL);
  c.TelegramURL = env("MORVALIX_TELEGRAM_URL", kDefaultTelegramURL);
  c.TelegramLinkHost = env("MORVALIX_TELEGRAM_LINK_HOST", kDefaultTelegramLinkHost);
  c.FixtureDir = env("MORVALIX_FIXTURE_DIR", (data / "readonly-fixture").string());
  c.DraftsDir = absEnv("MORVALIX_DRAFTS_DIR", (data / "drafts").string());
  c.AttachmentsDir = absEnv("MORVALIX_ATTACHMENTS_DIR", (data / "attachments").string());
  c.WorktreesDir = absEnv("MORVALIX_WORKTREES_DIR", (data / "worktrees").string());
  c.VaultAddr = env("MORVALIX_VAULT_ADDR", "127.0.0.1:" + std::to_string(inst->VaultPort));
  c.DockerSearch = env("MORVALIX_DOCKER_SEARCH", "");
  c.PluginEndpoints = env("MORVALIX_PLUGIN_ENDPOINTS", "");
  c.ExpoURL = env("MORVALIX_EXPO_URL", "");
  c.TailscaleAdminHost = env("MORVALIX_TAILSCALE_ADMIN_HOST", kDefaultTailscaleAdminHost);
  // Passes getenv's raw result, so unlike the fields above an unset variable arrives as null and
  // an empty one as an empty string.
  c.Loops = loopPeriods(inst->Name, std::getenv(kLoopPeriodsVariable));
  return c;
}

Result<void> removeProjectCache(const config& cfg, const std::string& project_id) {
  return toolcache::Remove(cfg.Instance.DataDir, cfg.WorktreesDir, project_id);
}

}  // namespace morvalix::server
