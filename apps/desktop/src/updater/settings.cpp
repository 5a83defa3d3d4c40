/*
 * Builds the updater's settings from the application configuration, copying the feed's settings
 * unjudged so that a bad value is not refused here.
 */
#include "apps/desktop/src/updater/settings.h"

namespace morvalix::desktop::updater {

Settings Settings::from(const appconfig::AppConfig& c, std::filesystem::path install_dir) {
  Settings s;
  s.identifier = c.identifier;
  s.production_identifier = c.production_identifier;
  if (const auto* feed = c.plugin(kFeedPlugin)) s.feed = *feed;
  if (const auto* plugin = c.plugin(kUpdaterPlugin); plugin && plugin->is_object()) {
    auto key = plugin->find("pubkey");
    // Anything but a string leaves pubkey empty, without an error.
    if (key != plugin->end() && key->is_string()) s.pubkey = key->get<std::string>();
  }
  s.install_dir = std::move(install_dir);
  return s;
}

}  // namespace morvalix::desktop::updater
