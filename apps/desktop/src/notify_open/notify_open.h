// System notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus). A notice is handed to
// a worker thread and the command returns at once; clicks on a notification
// or one of its buttons come back, on the thread that made the Notifier
// (GTK's main thread in the program), as a Click.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error/error.h"

namespace morvalix::desktop::notify_open {

inline constexpr Sentinel ErrUnbundled{"unbundled"};

struct Action {
  std::string id;
  std::string title;
};

struct OsNotice {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string body;
  // Kept for the page's sake: the notification server has no grouping.
  std::string group;
  bool sound = false;
  std::vector<Action> actions;
};

struct Click {
  std::string id;
  // "open" for the notification itself, else the button's id.
  std::string action;
};
// {"id","action"}, in that order.
std::string click_json(const Click& click);

// The notification's text as the server gets it: subtitle and body, one per
// line (an empty one is left out), escaped when the server reads markup.
std::string body_text(const OsNotice& notice, bool markup);

class Notifier {
 public:
  // Connects to the session bus and listens for clicks in the calling
  // thread's main context. No bus: every send and remove is "unbundled".
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Whether a notification server owns its name on the session bus now.
  bool is_bundled();
  // Queues the notice for delivery; "unbundled" when no server is there.
  Result<void> send(OsNotice notice);
  // Queues the closing of the notices with these ids that were delivered.
  Result<void> remove(std::vector<std::string> ids);

  // Set once, before clicks can arrive.
  std::function<void(const Click&)> on_click = [](const Click&) {};

 private:
  struct Worker;
  Result<void> unbundled();
  void deliver(const OsNotice& notice);
  void close(const std::vector<std::string>& ids);
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer self);

  GDBusConnection* bus_ = nullptr;
  guint watch_ = 0;
  std::once_flag warned_;
  std::mutex mu_;
  // Server ids of the notices delivered and not yet closed, both ways.
  std::map<std::string, std::uint32_t> server_ids_;
  std::map<std::uint32_t, std::string> notice_ids_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace morvalix::desktop::notify_open
