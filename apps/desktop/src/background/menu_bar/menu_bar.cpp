#include "apps/desktop/src/background/menu_bar/menu_bar.h"

#include <libayatana-appindicator/app-indicator.h>

#include <cstring>
#include <string>

#include "apps/desktop/src/lifecycle/health/health.h"

namespace morvalix::desktop::background {

namespace {

constexpr const char* kEntryKey = "morvalix-entry";
// A themed icon every desktop has: the tray item takes icon names, not images.
constexpr const char* kIconName = "application-x-executable";

struct Decided {
  std::weak_ptr<Tray> tray;
  bool keep;
};

gboolean decided(gpointer data) {
  auto* d = static_cast<Decided*>(data);
  if (auto tray = d->tray.lock()) {
    if (d->keep) {
      (void)tray->hide();
    }
  }
  delete d;
  return G_SOURCE_REMOVE;
}

}  // namespace

bool keeps_running() {
  auto answer = lifecycle::health::get("/v1/staff/background");
  if (!answer || !answer->is_object()) return false;
  auto it = answer->find("keep");
  return it != answer->end() && it->is_boolean() && it->get<bool>();
}

std::shared_ptr<Tray> Tray::create(GtkWindow* window, const MenuBar& flag, std::function<void()> quit_requested,
                                   std::function<bool()> keep) {
  std::shared_ptr<Tray> tray(new Tray());
  tray->window_ = window;
  tray->flag_ = &flag;
  tray->quit_requested_ = std::move(quit_requested);
  tray->keep_ = std::move(keep);
  return tray;
}

Tray::~Tray() {
  closing_.join();
  if (indicator_) g_object_unref(indicator_);
}

Result<void> Tray::setup(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--background") == 0) return hide();
  }
  return {};
}

Result<void> Tray::hide() {
  if (window_) {
    gtk_widget_hide(GTK_WIDGET(window_));
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
  }
  if (indicator_) return {};
  const bool tr = flag_->turkish.load();
  GtkWidget* menu = gtk_menu_new();
  for (auto [id, text] : {std::pair{"open", tr ? "Halvorek'u aç" : "Open Halvorek"}, {"quit", tr ? "Çık" : "Quit"}}) {
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    g_object_set_data_full(G_OBJECT(item), kEntryKey, g_strdup(id), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }
  AppIndicator* ind = app_indicator_new(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!ind) {
    gtk_widget_destroy(menu);
    return fail("tray_failed");
  }
  app_indicator_set_title(ind, kTitle);
  app_indicator_set_menu(ind, GTK_MENU(menu));
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = ind;
  return {};
}

Result<void> Tray::show() {
  if (window_) {
    gtk_window_set_skip_taskbar_hint(window_, FALSE);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
  return {};
}

void Tray::choose(std::string_view entry) {
  (void)show();
  if (entry == "quit") quit_requested_();
}

void Tray::on_activate(GtkMenuItem* item, gpointer self) {
  // The item goes with the menu in show: keep the id past it.
  const std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kEntryKey));
  static_cast<Tray*>(self)->choose(id);
}

void Tray::close() {
  std::weak_ptr<Tray> weak = weak_from_this();
  closing_.start([weak, keep = keep_, quit = quit_requested_](std::stop_token) {
    const bool k = keep();
    if (!k) {
      quit();
      return;
    }
    g_main_context_invoke(nullptr, decided, new Decided{weak, k});
  });
}

}  // namespace morvalix::desktop::background
