// A StatusNotifierWatcher of the test's own on the session bus: it owns
// "org.kde.StatusNotifierWatcher" on a connection and a thread of its own
// (so a tray in the test's process can ask it while the test's loop waits),
// reports a host or none, answers the host question late when told to,
// keeps the items that register, and can leave the bus.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvalix::testing {

class TrayWatcher {
 public:
  struct Options {
    bool host = true;
    // How long the answer to IsStatusNotifierHostRegistered takes.
    std::chrono::milliseconds delay{0};
  };
  // Returns once the name is owned (owned() says whether that worked).
  explicit TrayWatcher(Options options);
  TrayWatcher() : TrayWatcher(Options{}) {}
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  bool owned() const { return owned_; }
  // "<sender> <argument>" of every RegisterStatusNotifierItem call.
  std::vector<std::string> items() const;
  // Gives the name up: the bus tells its watchers it vanished.
  void leave();

 private:
  void run();
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer self);

  Options options_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool owned_ = false;
  mutable std::mutex mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::vector<std::string> items_;
  std::thread thread_;
};

}  // namespace morvalix::testing
