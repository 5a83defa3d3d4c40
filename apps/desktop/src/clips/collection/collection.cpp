#include "apps/desktop/src/clips/collection/collection.h"

#include <nlohmann/json.hpp>

#include "apps/desktop/src/clips/upload/upload.h"

namespace morvalix::desktop::clips {

Result<std::optional<Image>> Poller::read(ClipboardReader& reader) {
  if (!enabled) return std::optional<Image>();
  const std::int64_t c = reader.change_count();
  if (last_change != c) {
    auto image = reader.read_image();
    // last_change stays: the next tick reads again.
    if (!image) return fail(image.error());
    // Changed while it was read: what came may be either image.
    if (reader.change_count() != c) return std::optional<Image>();
    last_change = c;
    pending_change = c;
    if (*image && **image != last_uploaded) {
      pending = std::move(**image);
    } else {
      pending.reset();
    }
    if (!pending) return std::optional<Image>();
  } else if (!pending) {
    return std::optional<Image>();
  }
  return std::optional<Image>(Image{*pending, pending_change});
}

void Poller::ignore(std::int64_t change) {
  last_change = change;
  pending.reset();
}

std::optional<SettingsLock::Guard> SettingsLock::lock() {
  std::unique_lock l(mu_);
  if (broken_) return std::nullopt;
  return Guard(std::move(l), this);
}

bool SettingsLock::wait_for_source(Guard& g, std::stop_token stop) {
  wake_.wait(g.lock_, stop, [&] { return broken_ || value_.clipboard || value_.screenshots_since.has_value(); });
  return !stop.stop_requested() && !broken_;
}

bool SettingsLock::sleep(Guard& g, std::stop_token stop, std::chrono::milliseconds d) {
  // Wakes for a switch are not the end of the pause.
  wake_.wait_for(g.lock_, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Collection::~Collection() { stop(); }

Result<void> Collection::set(bool clipboard, bool screenshots) {
  {
    auto p = poller.lock();
    if (!p) return fail(ErrClipboardReadFailed);
    if (!clipboard) (*p)->pending.reset();
    (*p)->enabled = clipboard;
  }
  auto s = settings.lock();
  if (!s) return fail(ErrClipboardReadFailed);
  if (!screenshots) {
    (*s)->screenshots_since.reset();
  } else if (!(*s)->screenshots_since) {
    (*s)->screenshots_since = watch::now();
  }
  (*s)->clipboard = clipboard;
  settings.notify_one();
  return {};
}

Result<void> Collection::copy(const std::shared_ptr<const Rgba>& image, const Write& write, ClipboardReader& reader) {
  if (!image) return fail(ErrClipboardFailed);
  const std::uint64_t pixels = static_cast<std::uint64_t>(image->width) * image->height;
  if (pixels < 1 || pixels > kMaxPixels || image->pixels.size() != pixels * 4) return fail(ErrClipTooLarge);
  auto p = poller.lock();
  if (!p) return fail(ErrClipboardFailed);
  if (auto written = write(*image); !written) return fail(ErrClipboardFailed);
  (*p)->ignore(reader.change_count());
  return {};
}

void Collection::start(Links links) {
  thread_.start([this, links = std::move(links)](std::stop_token stop) mutable {
    Ticker ticker(*this, links);
    const auto pause = links.tick;
    while (true) {
      {
        auto s = settings.lock();
        if (!s || !settings.wait_for_source(*s, stop)) return;
      }
      if (!ticker.tick()) return;
      auto s = settings.lock();
      if (!s || !settings.sleep(*s, stop, pause)) return;
    }
  });
}

void Collection::stop() {
  thread_.request_stop();
  thread_.join();
}

Ticker::Ticker(Collection& collection, Links links)
    : c_(collection), links_(std::move(links)), watcher_(watch::Watcher::inactive(watch::now())) {
  if (!links_.upload) links_.upload = [](const std::string& bytes, std::string_view kind) { return upload(bytes, kind); };
}

Result<void> Ticker::clipboard_tick() {
  std::optional<Image> image;
  {
    auto p = c_.poller.lock();
    if (!p) return fail(ErrClipboardReadFailed);
    auto read = (*p)->read(*links_.reader);
    if (!read) return fail(read.error());
    image = std::move(*read);
  }
  if (!image) return {};
  // Never under the lock: a command waits at most for one clipboard read.
  auto clip = links_.upload(image->bytes, kKindCopied);
  if (!clip) return fail(clip.error());
  auto p = c_.poller.lock();
  if (!p) return fail(ErrClipboardReadFailed);
  (*p)->last_uploaded = std::move(image->bytes);
  if ((*p)->last_change == image->change) (*p)->pending.reset();
  return {};
}

void Ticker::report(const Result<void>& result, std::optional<std::string>& slot) {
  if (result) {
    slot.reset();
    return;
  }
  const std::string code = result.error().message();
  if (slot == code) return;
  slot = code;
  if (links_.emit) links_.emit(kCollectionErrorEvent, nlohmann::json(code).dump());
}

bool Ticker::tick() {
  bool clipboard = false;
  {
    auto s = c_.settings.lock();
    if (!s) return false;
    clipboard = (*s)->clipboard;
  }
  if (clipboard) report(clipboard_tick(), clipboard_slot_);
  std::optional<watch::Time> since;
  {
    auto s = c_.settings.lock();
    if (!s) return false;
    since = (*s)->screenshots_since;
  }
  if (since) {
    if (*since != watcher_.since || !watcher_.active) watcher_ = watch::Watcher(*since);
    auto scanned = watch::scan(watcher_, links_.upload, links_.find_folder);
    report(scanned ? Result<void>() : Result<void>(fail(scanned.error())), screenshot_slot_);
  }
  return true;
}

}  // namespace morvalix::desktop::clips
