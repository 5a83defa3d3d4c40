// The clip collection: in the background, every image the user copies
// becomes a "copied" clip and every new screenshot of the screenshot folder
// a "screenshot" clip, while the page has that source switched on. One
// thread serves both about once a second and sleeps while both are off; a
// lasting failure reaches the page as one "clips-collection-error" event
// per source. No code path holds the poller's and the settings' locks at
// once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "apps/desktop/src/clips/clipboard/clipboard.h"
#include "apps/desktop/src/clips/watch/watch.h"
#include "apps/desktop/src/guarded_mutex/guarded_mutex.h"
#include "common/error/error.h"
#include "common/threads/threads.h"

namespace morvalix::desktop::clips {

inline constexpr const char* kCollectionErrorEvent = "clips-collection-error";
inline constexpr std::chrono::milliseconds kTick{1000};

// An image read from the clipboard, with the change count it was read at.
struct Image {
  std::string bytes;
  std::int64_t change = 0;
};

// The clipboard half's memory.
struct Poller {
  std::optional<std::int64_t> last_change;
  std::string last_uploaded;
  std::optional<std::string> pending;
  std::int64_t pending_change = 0;
  bool enabled = false;

  // The image to upload, nothing, or the reader's failure. The clipboard's
  // data are fetched only when the change count moved; an image equal to
  // the last one uploaded is not given again, and one whose upload failed
  // is given again at every call until the clipboard changes.
  Result<std::optional<Image>> read(ClipboardReader& reader);
  // That change counts as seen and the pending image is dropped.
  void ignore(std::int64_t change);
};

struct Settings {
  bool clipboard = false;
  // While screenshots are on: the moment they were switched on.
  std::optional<watch::Time> screenshots_since;
};

// The settings under their own lock, with the condition that wakes the
// thread. A holder that fails leaves the lock broken for everyone after.
class SettingsLock {
 public:
  class Guard {
   public:
    Guard(Guard&&) = default;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) owner_->broken_ = true;
    }
    Settings& operator*() { return owner_->value_; }
    Settings* operator->() { return &owner_->value_; }

   private:
    friend class SettingsLock;
    Guard(std::unique_lock<std::mutex> l, SettingsLock* o)
        : lock_(std::move(l)), owner_(o), unwinding_(std::uncaught_exceptions()) {}
    std::unique_lock<std::mutex> lock_;
    SettingsLock* owner_;
    int unwinding_;
  };

  // Nothing when the lock is broken.
  std::optional<Guard> lock();
  void notify_one() { wake_.notify_one(); }
  // Holding g: waits while both sources are off. False when stop was asked
  // for or the lock broke meanwhile.
  bool wait_for_source(Guard& g, std::stop_token stop);
  // Holding g: waits d, or less when stop is asked for (false then).
  bool sleep(Guard& g, std::stop_token stop, std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool broken_ = false;
  Settings value_;
};

using Emit = std::function<void(std::string_view name, std::string_view payload)>;
using Write = std::function<Result<void>(const Rgba& image)>;

// What the collection thread works with.
struct Links {
  std::shared_ptr<ClipboardReader> reader;
  Emit emit;
  watch::Upload upload;  // empty: the clip upload
  watch::FindFolder find_folder = watch::find_folder;
  std::chrono::milliseconds tick = kTick;
};

class Collection {
 public:
  Collection() = default;
  // Stops and joins the thread.
  ~Collection();
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  // set_clip_collection: "clipboard_read_failed" when a lock is broken.
  // Screenshots switched on again while on keep their period; off and on
  // starts a new one.
  Result<void> set(bool clipboard, bool screenshots);
  // copy_clip_image: writes the image (null: no such image,
  // "clipboard_failed") and marks the clipboard's current change as seen,
  // all under the poller's lock, so the thread never reads the desktop's
  // own image and a pending one is dropped.
  Result<void> copy(const std::shared_ptr<const Rgba>& image, const Write& write, ClipboardReader& reader);

  // The thread, once, after the services' supervisor has started; throws
  // std::system_error when no thread can be had.
  void start(Links links);
  // Ends the thread and waits for it (a reader that waits on the main loop
  // must have been closed first).
  void stop();

  guarded_mutex::Guarded<Poller> poller;
  SettingsLock settings;

 private:
  threads::ThreadSet thread_;
};

// One tick of the collection thread with its watcher and its two report
// slots: the clipboard when it is on, then the screenshot folder when it is
// on. False when the settings' lock is broken (the thread ends).
class Ticker {
 public:
  Ticker(Collection& collection, Links links);
  bool tick();

 private:
  void report(const Result<void>& result, std::optional<std::string>& slot);
  Result<void> clipboard_tick();

  Collection& c_;
  Links links_;
  watch::Watcher watcher_;
  std::optional<std::string> clipboard_slot_;
  std::optional<std::string> screenshot_slot_;
};

}  // namespace morvalix::desktop::clips
