#include "apps/desktop/src/updater/updater.h"

#include "apps/desktop/src/updater/config.h"
#include "apps/desktop/src/updater/storage.h"

namespace morvalix::desktop::updater {

Updater::Updater(Settings settings) : settings_(std::move(settings)), shared_(std::make_shared<Shared>()) {}

Result<void> Updater::setup() {
  if (auto c = config::Config::named(settings_)) {
    auto s = lock();
    s->snapshot.history = true;
    s->history_feed = c->base_url;
  }
  return {};
}

Result<void> Updater::save() {
  std::lock_guard saving(shared_->save_lock);
  std::filesystem::path path;
  storage::Saved copy;
  {
    auto s = lock();
    if (!s->storage_path) return {};
    path = *s->storage_path;
    const auto& snap = s->snapshot;
    copy = {snap.preferences, snap.release, snap.required, snap.version, snap.last_checked};
  }
  return storage::write(path, copy);
}

}  // namespace morvalix::desktop::updater
