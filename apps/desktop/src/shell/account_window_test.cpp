// The sign-in's raise of "main" from its worker thread: the window comes
// out of the tray and back onto the taskbar.
#include <gtest/gtest.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <optional>
#include <thread>

#include "apps/desktop/src/background/menu_bar/menu_bar.h"
#include "apps/desktop/src/commands/feedback.h"
#include "apps/desktop/src/updater/test_support.h"
#include "apps/desktop/src/shell/run.h"
#include "apps/desktop/src/shell/test_client.h"
#include "tests/support/tray_watcher.h"

namespace morvalix::desktop::shell {
namespace {

using namespace std::chrono_literals;

// Checks what the tray does to a real GTK window, with a test watcher standing in for the
// desktop's tray host. The first test hides the window and raises it from another thread, pumping
// the main loop until the change shows, then repeats the raise after the tray is destroyed. The
// second sends a language through the command table before a tray exists and reads the labels of
// the menu built later. In both, the watcher must own its name before hide() is called.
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

  // The same raise is called again after tray.reset() below, so this copy outlives the tray it was
  // made from.
  auto raise = account_raise(tray);
  // join() proves only that the worker has returned; the window's change is awaited by running the
  // main loop on this thread.
  std::thread(raise).join();
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window)) != 0; }, 5s));
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(window));
  EXPECT_EQ(tray->indicator(), nullptr);

  // Once the tray is gone the raise does nothing.
  tray.reset();
  gtk_widget_hide(GTK_WIDGET(window));
  std::thread(raise).join();
  // The condition is never true, so the loop runs for the full 200 ms and anything the raise had
  // queued gets its chance to show the window.
  pump_until([] { return false; }, 200ms);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
  watcher.reset();
  gtk_widget_destroy(GTK_WIDGET(window));
}

// The page's language reaches the tray through feedback_menu_language, also
// when the account is off and the window has no menu bar at all.
TEST(FeedbackMenuLanguage, WithoutTheAccountNoMenuBarYetATrayBuiltAnewSpeaksTurkish) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  updater::test::EnvGuard off(account::kUrlVariable, "");
  account::Settings s;
  s.identifier = s.production_identifier = "org.morvalix.menu";
  const auto account_app = account::App::for_settings(s);
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  auto menu = std::make_shared<feedback::menu::Menu>();
  // install() reports success even though the condition is false and no bar is made; the box
  // staying empty shows that nothing was added to the window.
  ASSERT_TRUE(feedback::menu::install(*menu, GTK_BOX(box), [&] { return account_app.provider().has_value(); }, [] {}));
  EXPECT_EQ(menu->bar(), nullptr);
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  EXPECT_EQ(children, nullptr);
  g_list_free(children);

  auto flag = std::make_shared<background::MenuBar>();
  commands::Table table(commands::feedback_rows(std::make_shared<feedback::Feedback>(),
                                                std::make_shared<feedback::App>(), menu, flag));
  std::optional<std::pair<bool, std::string>> got;
  // The language is set while there is no tray, so the labels checked later must come from what
  // was kept, not from an update to a live menu.
  ASSERT_TRUE(table.dispatch("feedback_menu_language", {{"language", "tr"}, {"enabled", false}},
                             commands::Resolver([&](bool ok, std::string v) { got.emplace(ok, std::move(v)); })));
  // No loop runs between the dispatch and this check, so the answer has to arrive before
  // dispatch() returns; an unanswered call leaves got empty and fails here.
  EXPECT_EQ(got, (std::pair<bool, std::string>{true, "null"}));

  gtk_widget_show_all(GTK_WIDGET(window));
  std::optional<testing::TrayWatcher> watcher(std::in_place, testing::TrayWatcher::Options{});
  ASSERT_TRUE(watcher->owned());
  // This tray gets the same flag object that the command rows were given.
  auto tray = background::Tray::create(window, *flag, [] {}, [] { return false; }, [] { return true; });
  ASSERT_TRUE(tray->hide());
  ASSERT_NE(tray->indicator(), nullptr);
  std::vector<std::string> labels;
  GList* entries = gtk_container_get_children(GTK_CONTAINER(app_indicator_get_menu(tray->indicator())));
  for (GList* l = entries; l; l = l->next) labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
  // Frees only the list's cells; the items belong to the menu, and their labels are already copied
  // into strings.
  g_list_free(entries);
  // The whole list is compared, so an extra entry or a changed order fails as well as an
  // untranslated label.
  EXPECT_EQ(labels, (std::vector<std::string>{"Halvorek'u aç", "Çık"}));
  tray.reset();
  watcher.reset();
  gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace
}  // namespace morvalix::desktop::shell
