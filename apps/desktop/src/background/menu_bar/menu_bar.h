// Background mode: while the server has work that must go on (scheduled
// staff routines), closing the window hides it, off the taskbar, and a tray
// item "staff" (a StatusNotifierItem) with "open" and "quit" brings it back.
// A "--background" start goes straight into that mode. Main thread only,
// except where said.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error/error.h"
#include "common/threads/threads.h"

typedef struct _AppIndicator AppIndicator;

namespace morvalix::desktop::background {

inline constexpr const char* kIndicatorId = "staff";
inline constexpr const char* kTitle = "Halvorek";

// The interface language's flag for the tray's texts: true for Turkish.
// Written by whoever hears the page's language, read when the item is built.
struct MenuBar {
  std::atomic<bool> turkish{false};
};

// The member "keep" of GET /v1/staff/background; any failure, or no
// boolean "keep", is false. Blocking: not on the main thread.
bool keeps_running();

class Tray : public std::enable_shared_from_this<Tray> {
 public:
  // window: "main"; quit_requested: asks the page to quit (any thread);
  // keep: whether the services must go on (asked on a thread of its own).
  static std::shared_ptr<Tray> create(GtkWindow* window, const MenuBar& flag, std::function<void()> quit_requested,
                                      std::function<bool()> keep = keeps_running);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // "--background" among the arguments: hide.
  Result<void> setup(int argc, char** argv);
  // The window hidden and off the taskbar, the tray item shown (once).
  Result<void> hide();
  // The window shown and focused, on the taskbar again, the item gone.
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
  static void on_activate(GtkMenuItem* item, gpointer self);

  GtkWindow* window_ = nullptr;
  const MenuBar* flag_ = nullptr;
  std::function<void()> quit_requested_;
  std::function<bool()> keep_;
  AppIndicator* indicator_ = nullptr;
  threads::ThreadSet closing_;
};

}  // namespace morvalix::desktop::background
