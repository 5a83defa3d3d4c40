// input: the user's hand on a guest. The user sees a guest in the window's
// layer and may click, drag, scroll or type into it while an agent drives
// it; the first such touch hands the guest to the user (`take`, the event
// "Native.userInput"), so the server voids the agent's admissions. A few of
// the application's shortcuts typed inside a guest are swallowed and handed
// to the interface as "native-browser-shortcut" by the forwarder.
// Only the user's input passes here: the agent's go over the server's own
// DevTools session straight to Chromium and never through GTK.
// Threads: the area's handlers run on the main thread and never wait (the
// gate's lock is taken briefly, every send is queued); the forwarder is a
// thread of its own that reaches the window only through the hooks, which
// carry their work to the main thread themselves. `take` also runs on the
// pipe's I/O thread for a dialog.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "apps/desktop/src/native_browser/native_browser.h"
#include "common/error/error.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkKeymap GdkKeymap;

namespace morvalix::desktop::native_browser::input {

inline constexpr Sentinel ErrUnavailable{"browser_native_input_unavailable"};
inline constexpr std::size_t kShortcutQueue = 64;
inline constexpr std::string_view kShortcutEvent = "native-browser-shortcut";

// {"guest","key","shift","control"}, members in that order.
struct Shortcut {
  std::string guest;
  std::string key;
  bool shift = false;
  bool control = false;
  bool operator==(const Shortcut&) const = default;
  std::string json() const;
};

// A key press as the watch reads it. `key`: the pressed key's keyval at
// level 0, lower-cased, as text ("Return" for the return key, empty for a
// key that writes nothing). The application's Command is Ctrl here, its
// Control is Super and its Option is Alt.
struct Press {
  std::string key;
  bool ctrl = false;
  bool super = false;
  bool alt = false;
  bool shift = false;
};

std::optional<Shortcut> read(const Press& press, const std::string& guest);
// Whether the shortcut also hands the guest to the user ("[", "]", "r", "w").
bool takes(const Shortcut& s);

// Hands the guest to the user: "Native.userInput" {"revision","input_type"}
// once per hand-over; nothing for a guest that is gone or already the
// user's with no admission outstanding. A poisoned gate or a failed control
// closes the host session.
void take(Guest& guest, std::string_view input_type);

// The DOM names and the Windows virtual key code of a key, from its X
// keycode (the key's place) and its keyval (what it writes).
struct Key {
  std::string key;
  std::string code;
  int windows = 0;
  // Printable: what a keyDown types (empty for none).
  std::string text;
};
Key key_of(std::uint16_t keycode, unsigned keyval);

// The window's side of a shortcut: focus the interface's view, then emit
// the event with its payload. Each carries its work to the main thread and
// never waits; a missing one does nothing.
struct Hooks {
  std::function<void()> focus;
  std::function<void(std::string_view name, std::string payload)> emit;
};

// The installed watch: the forwarder's queue and the display's keymap.
// Dropping it ends the forwarder, after the shortcut it is handing on.
class Monitor {
 public:
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Never waits: false when the queue holds kShortcutQueue or the
  // forwarder is gone.
  bool offer(Shortcut s);
  GdkKeymap* keymap() const { return keymap_; }
  // Tests hold the forwarder where it is, between two shortcuts.
  void hold(bool held);

 private:
  friend Result<std::shared_ptr<Monitor>> install(Hooks hooks);
  Monitor() = default;
  struct Queue;
  std::shared_ptr<Queue> q_;
  GdkKeymap* keymap_ = nullptr;
  // Joined by the destructor: no hook runs once the monitor is gone.
  std::thread forwarder_;
};

// Starts the forwarder and takes the default display's keymap;
// "browser_native_input_unavailable" without a display or a thread.
Result<std::shared_ptr<Monitor>> install(Hooks hooks);

// Main thread: the guest's area takes the user's input for its page (mouse,
// wheel and keys through the watch, committed text), and the page's dialogs
// are answered from the window. What is bound ends with the area.
void bind(GtkWidget* area, const std::shared_ptr<Guest>& guest, std::shared_ptr<Monitor> monitor);

}  // namespace morvalix::desktop::native_browser::input
