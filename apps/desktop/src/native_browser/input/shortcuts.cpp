/*
 * Recognises the interface's shortcuts among key presses and hands them on from a thread of its
 * own. A Press that read() accepts becomes a Shortcut, which offer() puts in a bounded queue; the
 * forwarder thread started by install() takes them out in order, calls the focus hook and then the
 * emit hook with the JSON. The queue's mutex guards its items and both flags.
 */
#include <gdk/gdk.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "apps/desktop/src/native_browser/input/input.h"
#include "common/json/json.h"

namespace morvalix::desktop::native_browser::input {

std::string Shortcut::json() const {
  json::Writer w;
  w.begin_object();
  w.member("guest", guest).member("key", key).member("shift", shift).member("control", control);
  w.end_object();
  return w.take();
}

// The control flag is not the Ctrl key: Ctrl+W yields control false, and Super+B alone yields
// true.
std::optional<Shortcut> read(const Press& p, const std::string& guest) {
  if (p.key.empty()) return std::nullopt;
  // Exactly one of the two shortcut modifiers, and never with Alt.
  if (p.alt || p.ctrl == p.super) return std::nullopt;
  if (p.ctrl) {
    if (!p.shift && (p.key == "[" || p.key == "]" || p.key == "l" || p.key == "r" || p.key == "t" || p.key == "w")) {
      return Shortcut{guest, p.key, false, false};
    }
    if (p.shift && p.key == "b") return Shortcut{guest, "B", true, false};
    if (p.shift && p.key == "Return") return Shortcut{guest, "Enter", true, false};
    return std::nullopt;
  }
  if (!p.shift && p.key == "b") return Shortcut{guest, "b", false, true};
  return std::nullopt;
}

bool takes(const Shortcut& s) { return s.key == "[" || s.key == "]" || s.key == "r" || s.key == "w"; }

// Shared with the forwarder's lambda, which holds its own reference.
struct Monitor::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Shortcut> items;
  bool held = false;
  bool ended = false;
  Hooks hooks;
};

// Shortcuts still queued are dropped. The join means a hook must not release the last Monitor,
// since hooks run on the joined thread.
Monitor::~Monitor() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mu);
    q_->ended = true;
  }
  q_->cv.notify_all();
  if (forwarder_.joinable()) forwarder_.join();
}

bool Monitor::offer(Shortcut s) {
  std::lock_guard lock(q_->mu);
  if (q_->ended || q_->items.size() >= kShortcutQueue) return false;
  q_->items.push_back(std::move(s));
  q_->cv.notify_all();
  return true;
}

void Monitor::hold(bool held) {
  std::lock_guard lock(q_->mu);
  q_->held = held;
  q_->cv.notify_all();
}

Result<std::shared_ptr<Monitor>> install(Hooks hooks) {
  GdkDisplay* display = gdk_display_get_default();
  GdkKeymap* keymap = display != nullptr ? gdk_keymap_get_for_display(display) : nullptr;
  if (keymap == nullptr) return fail(Error(ErrUnavailable));
  std::shared_ptr<Monitor> m(new Monitor());
  m->keymap_ = keymap;
  m->q_ = std::make_shared<Monitor::Queue>();
  m->q_->hooks = std::move(hooks);
  try {
    m->forwarder_ = std::thread([q = m->q_] {
      for (;;) {
        Shortcut s;
        {
          std::unique_lock lock(q->mu);
          // Ending wins over holding, so a held monitor can still be destroyed.
          q->cv.wait(lock, [&] { return q->ended || (!q->held && !q->items.empty()); });
          if (q->ended) return;
          s = std::move(q->items.front());
          q->items.pop_front();
        }
        // The lock is released by now, so a slow hook does not block offer() or hold().
        if (q->hooks.focus) q->hooks.focus();
        if (q->hooks.emit) q->hooks.emit(kShortcutEvent, s.json());
      }
    });
  } catch (const std::system_error&) {
    return fail(Error(ErrUnavailable));
  }
  return m;
}

}  // namespace morvalix::desktop::native_browser::input
