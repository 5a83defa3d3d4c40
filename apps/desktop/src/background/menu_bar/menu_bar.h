// Background mode: while the server has work that must go on (scheduled
// staff routines), closing the window hides it, off the taskbar, and a tray
// item "staff" (a StatusNotifierItem) with "open" and "quit" brings it back.
// A "--background" start goes straight into that mode. Where no tray host
// shows such items (stock GNOME among them) the window is iconified instead
// and keeps its taskbar entry, and a hidden window comes back when the
// watcher of the items leaves the bus. Main thread only, except where said.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/threads/threads.h"

typedef struct _AppIndicator AppIndicator;

namespace morvalix::desktop::background {

inline constexpr const char* kIndicatorId = "staff";
inline constexpr const char* kTitle = "Halvorek";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A watcher slower than this is taken as none: hide then iconifies.
inline constexpr auto kHostLimit = std::chrono::seconds(1);

// The interface language's flag for the tray's texts: true for Turkish.
// Written by whoever hears the page's language, read when the item is built.
struct MenuBar {
  std::atomic<bool> turkish{false};
};

// The member "keep" of GET /v1/staff/background; any failure, or no
// boolean "keep", is false. Blocking: not on the main thread.
bool keeps_running();

// Whether the session bus's StatusNotifierWatcher reports a host that shows
// tray items, asked for at most kHostLimit; no bus, no watcher or no answer
// is false. Blocking.
bool tray_host_present();

class Tray : public std::enable_shared_from_this<Tray> {
 public:
  // window: "main"; quit_requested: asks the page to quit (any thread);
  // keep: whether the services must go on (asked on a thread of its own);
  // host: whether a tray host shows the item (asked before every hide).
  static std::shared_ptr<Tray> create(GtkWindow* window, const MenuBar& flag, std::function<void()> quit_requested,
                                      std::function<bool()> keep = keeps_running,
                                      std::function<bool()> host = tray_host_present);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The item's icon: a theme icon name, looked up in theme_dir first.
  // Before the first hide.
  void set_icon(std::string name, std::string theme_dir);

  // "--background" among the arguments: hide.
  Result<void> setup(int argc, char** argv);
  // With a tray host: the window hidden and off the taskbar, the tray item
  // shown (once), the watcher's name watched. Without one: the window
  // iconified, on the taskbar.
  Result<void> hide();
  // The window shown, deiconified and focused, on the taskbar again, the
  // item gone.
  Result<void> show();
  // The item's menu handler: show, then for "quit" ask the page to quit.
  void choose(std::string_view entry);
  // The window was asked to close and no quit is under way: returns at once;
  // the server's answer decides between hide and asking the page to quit.
  void close();

  // The tray item, when there is one.
  AppIndicator* indicator() const { return indicator_; }

 private:
  Tray() = default;
  Result<void> hide_as(bool host);
  static void on_activate(GtkMenuItem* item, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  // The server's and the bus's answers to a close, back on the main thread.
  static gboolean on_decided(gpointer data);

  GtkWindow* window_ = nullptr;
  const MenuBar* flag_ = nullptr;
  std::function<void()> quit_requested_;
  std::function<bool()> keep_;
  std::function<bool()> host_;
  std::string icon_name_;
  std::string icon_theme_dir_;
  AppIndicator* indicator_ = nullptr;
  // The watch on kWatcherName while hidden into the tray; 0: none.
  guint watch_ = 0;
  threads::ThreadSet closing_;
};

}  // namespace morvalix::desktop::background
