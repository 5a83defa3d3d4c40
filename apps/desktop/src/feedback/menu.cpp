/*
 * Builds the Help entry and its feedback item once, then changes their texts and state in place.
 * Each entry carries an identifier as object data, by which later calls find it again whatever its
 * label says. The Menu object holds the bar and the callback between calls, and the item's signal
 * is given its address, so it must stay at that address while the item can be activated.
 */
#include "apps/desktop/src/feedback/menu.h"

#include <string>

namespace morvalix::desktop::feedback::menu {

namespace {

constexpr const char* kIdKey = "morvalix-menu-id";

void set_id(GtkWidget* entry, const char* id) {
  // The entry owns this copy, which is freed with the entry or when another identifier replaces
  // it.
  g_object_set_data_full(G_OBJECT(entry), kIdKey, g_strdup(id), g_free);
}

// The direct entry of a menu shell with this identifier.
GtkWidget* find(GtkWidget* shell, std::string_view id) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) {
    if (id_of(GTK_WIDGET(c->data)) == id) found = GTK_WIDGET(c->data);
  }
  // Frees the list alone, as the widgets belong to the container.
  g_list_free(children);
  return found;
}

struct Texts {
  const char* help;
  const char* send;
  const char* sign_in;
};
constexpr Texts kEnglish{"Help", "Send feedback\u2026", "Sign in to send feedback"};
constexpr Texts kTurkish{"Yard\u0131m", "Geri bildirim g\u00f6nder\u2026", "Geri bildirim i\u00e7in giri\u015f yap"};

}  // namespace

std::string_view id_of(GtkWidget* entry) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kIdKey));
  return id ? std::string_view(id) : std::string_view();
}

void Menu::on_activate(GtkMenuItem*, gpointer self) {
  auto* m = static_cast<Menu*>(self);
  if (m->open_) m->open_();
}

Result<void> install(Menu& menu, GtkBox* box, const std::function<bool()>& has_account, std::function<void()> open) {
  if (!has_account()) return {};
  if (!menu.bar_) {
    menu.bar_ = gtk_menu_bar_new();
    gtk_box_pack_start(box, menu.bar_, FALSE, FALSE, 0);
  }
  GtkWidget* item = gtk_menu_item_new_with_label(kEnglish.sign_in);
  set_id(item, kItemId);
  gtk_widget_set_sensitive(item, FALSE);
  GtkWidget* help = find(menu.bar_, kHelpId);
  GtkWidget* submenu = help ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(help)) : nullptr;
  // A Help entry already in the bar is reused, and one is created when it or its submenu is
  // absent.
  if (!submenu) {
    help = gtk_menu_item_new_with_label(kEnglish.help);
    set_id(help, kHelpId);
    submenu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(help), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu.bar_), help);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(submenu), item);
  menu.open_ = std::move(open);
  g_signal_connect(item, "activate", G_CALLBACK(Menu::on_activate), &menu);
  gtk_widget_show_all(menu.bar_);
  return {};
}

Result<void> language(Menu& menu, background::MenuBar& flag, std::string_view language, bool enabled) {
  const bool turkish = language.size() >= 2 && language.starts_with("tr");
  // Stored before the first early return, so the tray learns the language even when no menu bar
  // exists.
  flag.turkish.store(turkish);
  if (!menu.bar_) return {};
  GtkWidget* help = find(menu.bar_, kHelpId);
  if (!help) return {};
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(help));
  if (!submenu) return {};
  const Texts& t = turkish ? kTurkish : kEnglish;
  gtk_menu_item_set_label(GTK_MENU_ITEM(help), t.help);
  GtkWidget* item = find(submenu, kItemId);
  // An entry that opens a submenu is not the feedback item, whatever its identifier. A missing
  // piece counts as success and leaves the item as it was.
  if (!item || !GTK_IS_MENU_ITEM(item) || gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) return {};
  gtk_menu_item_set_label(GTK_MENU_ITEM(item), enabled ? t.send : t.sign_in);
  gtk_widget_set_sensitive(item, enabled ? TRUE : FALSE);
  return {};
}

}  // namespace morvalix::desktop::feedback::menu
