/*
 * Arms the updater, saves its state and runs its watch loop. setup() fills the shared state and
 * starts watch() on the updater's threads; each pass starts a check when WatchClock says so, then
 * runs the install tick. State is copied in or out under lock(), while file access and callbacks
 * run outside it.
 */
#include "apps/desktop/src/updater/updater.h"

#include <condition_variable>

#include "apps/desktop/src/updater/check.h"
#include "apps/desktop/src/updater/config.h"
#include "apps/desktop/src/updater/gate.h"
#include "apps/desktop/src/updater/install.h"
#include "apps/desktop/src/updater/storage.h"
#include "common/runtime/instance.h"

namespace morvalix::desktop::updater {

namespace {

constexpr auto kTickEvery = std::chrono::seconds(2);

}  // namespace

Updater::Updater(Settings settings, Links links)
    : settings_(std::move(settings)), links_(std::move(links)), shared_(std::make_shared<Shared>()) {}

Updater::~Updater() {
  // The threads use this object by reference, so they must end before its members go.
  threads_.request_stop();
  threads_.join();
}

Result<void> Updater::setup() {
  if (auto c = config::Config::named(settings_)) {
    auto s = lock();
    s->snapshot.history = true;
    s->history_feed = c->base_url;
  }
  // The first test keeps two empty identifiers from counting as a match. The history set above
  // stays available on the early returns.
  if (settings_.identifier.empty() || settings_.identifier != settings_.production_identifier) return {};
  auto feed = config::Config::named(settings_);
  if (!feed) return {};
  auto instance = runtime::Instance::current();
  if (!instance) return fail(instance.error());
  if (instance->name != "stable" || instance->identifier != settings_.identifier) return {};
  // The plugin's key: without one that reads, nothing could be verified.
  if (!package::valid_public_key(settings_.pubkey)) return fail(ErrConfigInvalid);
  const auto path = instance->data_dir / storage::kFileName;
  const auto saved = storage::read(path);
  {
    auto s = lock();
    storage::restore(s->snapshot, saved);
    s->snapshot.enabled = true;
    s->storage_path = path;
    s->feed = feed->base_url;
  }
  {
    // Copied out first so that the callback runs without the lock, which is not recursive.
    bool required = false;
    {
      auto s = lock();
      required = s->snapshot.required;
    }
    links_.set_required(required);
  }
  threads_.start([this](std::stop_token stop) { watch(*this, stop); });
  return {};
}

void Updater::start_check() {
  try {
    threads_.start([this](std::stop_token) { check(*this, false); });
  } catch (const std::system_error&) {
    // No thread to be had: the next due check comes with the next pass.
  }
}

Result<void> Updater::save() {
  std::lock_guard saving(shared_->save_lock);
  std::filesystem::path path;
  storage::Saved copy;
  {
    auto s = lock();
    // No path means the updater was never armed; that counts as success.
    if (!s->storage_path) return {};
    path = *s->storage_path;
    const auto& snap = s->snapshot;
    copy = {snap.preferences, snap.release, snap.required, snap.version, snap.last_checked};
  }
  return storage::write(path, copy);
}

// After a start at 10:00:00, 10:59:59 is not due and 11:00:00 is. A time before 10:00:00 is due at
// once, so a clock set back cannot hold up checks.
bool WatchClock::due(timefmt::Time now) {
  const bool is_due = !last_start_ || now < *last_start_ || now - *last_start_ >= kInterval;
  if (is_due) last_start_ = now;
  return is_due;
}

void watch(Updater& u, std::stop_token stop) {
  WatchClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    if (clock.due(u.links().clock())) u.start_check();
    install::tick(u);
    std::unique_lock lock(mu);
    // The predicate is never true, so only the timeout or a stop request ends the wait.
    cv.wait_for(lock, stop, kTickEvery, [] { return false; });
  }
}

}  // namespace morvalix::desktop::updater
