// The window's application menu: a GTK menu bar above the web view whose
// Help submenu carries the item that opens the page's feedback form. It is
// installed disabled, with the signed-out text; the page relabels and
// enables it through feedback_menu_language when it learns its language and
// who is signed in. Without the account there is no item and no menu bar.
// Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string_view>

#include "apps/desktop/src/account/provider.h"
#include "apps/desktop/src/background/menu_bar/menu_bar.h"
#include "common/error/error.h"

namespace morvalix::desktop::feedback::menu {

// The shell's identifier of its Help submenu and the item's.
inline constexpr const char* kHelpId = "help";
inline constexpr const char* kItemId = "feedback-send";
inline constexpr const char* kOpenEvent = "feedback-open";

// The identifier a menu entry of the window carries ("" when none).
std::string_view id_of(GtkWidget* entry);

// The window's menu, once installed.
class Menu {
 public:
  // The menu bar of the window, or null when nothing was installed.
  GtkWidget* bar() const { return bar_; }

 private:
  friend Result<void> install(Menu& menu, GtkBox* box, const std::function<bool()>& has_account,
                              std::function<void()> open);
  friend Result<void> language(Menu& menu, background::MenuBar& flag, std::string_view language, bool enabled);
  static void on_activate(GtkMenuItem* item, gpointer self);
  GtkWidget* bar_ = nullptr;
  std::function<void()> open_;
};

// Packs the menu bar at the top of `box`: the submenu "Help" ("help") with
// the item "feedback-send", disabled, "Sign in to send feedback"; choosing
// it calls open (the shell emits "feedback-open"). has_account false: nothing.
Result<void> install(Menu& menu, GtkBox* box, const std::function<bool()>& has_account, std::function<void()> open);

// Turkish when `language` begins with "tr" (lower case): the tray's flag
// first, then the Help submenu's and the item's texts and the item's state.
Result<void> language(Menu& menu, background::MenuBar& flag, std::string_view language, bool enabled);

}  // namespace morvalix::desktop::feedback::menu
