/*
 * Checks the menu on real GTK widgets, so it needs a display. Each test packs a menu into a box of
 * its own, and shown() reads the result back from the widget tree rather than from Menu, so the
 * comparison covers what a user would see. The tray's flag is checked beside it, because one call
 * updates both.
 */
#include "apps/desktop/src/feedback/menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvalix::desktop::feedback::menu {
namespace {

std::vector<GtkWidget*> children(GtkWidget* w) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* c = list; c; c = c->next) out.push_back(GTK_WIDGET(c->data));
  // The returned pointers are borrowed and stay valid while the container keeps its children.
  g_list_free(list);
  return out;
}

// What the window shows: the Help entry's text and each of its items as
// text and whether it can be chosen.
struct Shown {
  std::string help;
  std::string item;
  bool enabled = false;
  bool operator==(const Shown&) const = default;
};

Shown shown(GtkWidget* box) {
  for (GtkWidget* w : children(box)) {
    if (!GTK_IS_MENU_BAR(w)) continue;
    const auto entries = children(w);
    // An unexpected count is returned as text in place of the label, so a failed comparison prints
    // what was found.
    if (entries.size() != 1) return {"entries: " + std::to_string(entries.size()), "", false};
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(entries[0]));
    const auto items = children(submenu);
    if (items.size() != 1) return {"items: " + std::to_string(items.size()), "", false};
    return {gtk_menu_item_get_label(GTK_MENU_ITEM(entries[0])), gtk_menu_item_get_label(GTK_MENU_ITEM(items[0])),
            gtk_widget_get_sensitive(items[0]) != 0};
  }
  return {"no menu bar", "", false};
}

GtkWidget* item_of(const Menu& m) {
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(children(m.bar())[0]));
  return children(submenu)[0];
}

class FeedbackMenu : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display, where gtk_init would end the process.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run"; }
  // A new widget has a floating reference. Sinking it makes the fixture the owner, so the unref in
  // the destructor releases the box and what was packed into it.
  FeedbackMenu() : box_(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)) { g_object_ref_sink(box_); }
  ~FeedbackMenu() override { g_object_unref(box_); }
  GtkWidget* box_;
  background::MenuBar flag_;
};

TEST_F(FeedbackMenu, TheItemStartsSignedOutAndFollowsTheLanguageAndTheSession) {
  Menu m;
  int opened = 0;
  ASSERT_TRUE(install(m, GTK_BOX(box_), [] { return true; }, [&] { ++opened; }));
  ASSERT_NE(m.bar(), nullptr);
  EXPECT_EQ(id_of(children(m.bar())[0]), kHelpId);
  EXPECT_EQ(id_of(item_of(m)), kItemId);
  EXPECT_EQ(shown(box_), (Shown{"Help", "Sign in to send feedback", false}));

  struct Case {
    const char* language;
    bool enabled;
    Shown want;
    bool turkish;
  } cases[] = {
      {"tr", true, {"Yardım", "Geri bildirim gönder…", true}, true},
      {"tr-TR", false, {"Yardım", "Geri bildirim için giriş yap", false}, true},
      {"tr_TR", true, {"Yardım", "Geri bildirim gönder…", true}, true},
      {"TR", true, {"Help", "Send feedback…", true}, false},
      {"t", false, {"Help", "Sign in to send feedback", false}, false},
      {"en", false, {"Help", "Sign in to send feedback", false}, false},
  };
  // The cases run on one menu, so each must also undo the one before: "TR" after "tr_TR" has to
  // bring the English texts back.
  for (const auto& c : cases) {
    ASSERT_TRUE(language(m, flag_, c.language, c.enabled)) << c.language;
    EXPECT_EQ(shown(box_), c.want) << c.language;
    EXPECT_EQ(flag_.turkish.load(), c.turkish) << c.language;
  }

  // The last case left the item disabled, so it is enabled before it is activated.
  ASSERT_TRUE(language(m, flag_, "en", true));
  gtk_menu_item_activate(GTK_MENU_ITEM(item_of(m)));
  EXPECT_EQ(opened, 1);
}

TEST_F(FeedbackMenu, WithoutTheAccountThereIsNoMenuBarButTheTrayStillHearsTheLanguage) {
  Menu m;
  ASSERT_TRUE(install(m, GTK_BOX(box_), [] { return false; }, [] {}));
  EXPECT_EQ(m.bar(), nullptr);
  EXPECT_TRUE(children(box_).empty());
  // Success with no bar to relabel: the flag alone changes, in both directions.
  ASSERT_TRUE(language(m, flag_, "tr", true));
  EXPECT_TRUE(flag_.turkish.load());
  ASSERT_TRUE(language(m, flag_, "en", true));
  EXPECT_FALSE(flag_.turkish.load());
}

}  // namespace
}  // namespace morvalix::desktop::feedback::menu
