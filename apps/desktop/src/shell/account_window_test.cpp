// The sign-in's raise of "main" from its worker thread: the window comes
// out of the tray and back onto the taskbar.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "apps/desktop/src/background/menu_bar/menu_bar.h"
#include "apps/desktop/src/shell/run.h"
#include "apps/desktop/src/shell/test_client.h"
#include "tests/support/tray_watcher.h"

namespace morvalix::desktop::shell {
namespace {

using namespace std::chrono_literals;

TEST(AccountRaise, AWindowHiddenIntoTheTrayComesBackOntoTheTaskbar) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_show(GTK_WIDGET(window));
  std::optional<testing::TrayWatcher> watcher(std::in_place, testing::TrayWatcher::Options{});
  ASSERT_TRUE(watcher->owned());
  background::MenuBar flag;
  auto tray = background::Tray::create(window, flag, [] {}, [] { return false; }, [] { return true; });
  ASSERT_TRUE(tray->hide());
  ASSERT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
  ASSERT_TRUE(gtk_window_get_skip_taskbar_hint(window));

  auto raise = account_raise(tray);
  std::thread(raise).join();
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window)) != 0; }, 5s));
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(window));
  EXPECT_EQ(tray->indicator(), nullptr);

  // Once the tray is gone the raise does nothing.
  tray.reset();
  gtk_widget_hide(GTK_WIDGET(window));
  std::thread(raise).join();
  pump_until([] { return false; }, 200ms);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
  watcher.reset();
  gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace
}  // namespace morvalix::desktop::shell
