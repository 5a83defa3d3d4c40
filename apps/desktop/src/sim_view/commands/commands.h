// The five commands of the simulator views (sim_view_open, sim_view_mount,
// sim_view_set_bounds, sim_view_set_visible, sim_view_close) as pool rows of
// the command table, the application they run against, and on_event, the
// hook that closes every view at the exit and when "main" is destroyed.
// Each command reads and checks its argument on its worker, then waits there
// for its work on the main thread, where sessions and layers live.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/desktop/src/commands/table.h"
#include "apps/desktop/src/sim_view/store/store.h"
#include "apps/desktop/src/sim_view/types/types.h"

namespace morvalix::desktop::sim_view::commands {

inline constexpr auto kHostWait = std::chrono::seconds(5);

// The GTK application: tasks go to the default main context, statuses to
// emit (the shell's, to "main"), and the host of a mount is the page's web
// view as web_view gives it then (null once the window is gone). Made on
// the main thread.
class GtkApp : public App {
 public:
  GtkApp(std::function<void(std::string_view)> emit, std::function<GtkWidget*()> web_view);
  bool post(std::function<void()> task) override;
  void emit(std::string_view payload) override { emit_(payload); }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  bool ended() const override { return ended_.load(std::memory_order_acquire); }
  // The loop has ended: posts are refused, waits give up.
  void end() { ended_.store(true, std::memory_order_release); }
  // Main thread.
  GtkWidget* web_view() const { return web_view_ ? web_view_() : nullptr; }

 private:
  std::function<void(std::string_view)> emit_;
  std::function<GtkWidget*()> web_view_;
  std::thread::id main_ = std::this_thread::get_id();
  std::atomic<bool> ended_{false};
};

// Runs work on the main thread of app and waits for its result, with no time
// limit; sim_view_unavailable when there is no app, the task is refused or
// dropped without running, or the loop ends first.
template <class T>
std::expected<T, Error> main_thread(const std::shared_ptr<App>& app, std::function<std::expected<T, Error>()> work);

// The argument rules, in the order the commands apply them.
bool valid_name(std::string_view name);
bool valid_place(const Bounds& bounds, double corner_radius);

// The argument record from the call's whole argument object;
// sim_view_invalid whatever went wrong.
template <class T>
std::expected<T, Error> decode(const desktop::commands::Args& args);

// The views' pool rows. The app is the one views are bound to; a row called
// before that answers sim_view_unavailable.
std::vector<desktop::commands::Row> rows(std::shared_ptr<SimViews> views);

enum class RunEvent { exit, window_destroyed, other };

// Clears the store at the exit and at the destruction of the window whose
// label is exactly "main"; every other event is let be.
void on_event(SimViews& views, RunEvent event, std::string_view label = {});

}  // namespace morvalix::desktop::sim_view::commands
