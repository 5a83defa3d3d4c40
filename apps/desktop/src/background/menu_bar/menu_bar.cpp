#include "apps/desktop/src/background/menu_bar/menu_bar.h"

#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <cstring>
#include <string>

#include "apps/desktop/src/lifecycle/health/health.h"

namespace morvalix::desktop::background {

namespace {

constexpr const char* kEntryKey = "morvalix-entry";
// A themed icon every desktop has, for a tray given no icon of its own: the
// tray item takes icon names, not images.
constexpr const char* kFallbackIcon = "application-x-executable";

struct Decided {
  std::weak_ptr<Tray> tray;
  bool host;
};

}  // namespace

gboolean Tray::on_decided(gpointer data) {
  auto* d = static_cast<Decided*>(data);
  if (auto tray = d->tray.lock()) (void)tray->hide_as(d->host);
  return G_SOURCE_REMOVE;
}

bool keeps_running() {
  auto answer = lifecycle::health::get("/v1/staff/background");
  if (!answer || !answer->is_object()) return false;
  auto it = answer->find("keep");
  return it != answer->end() && it->is_boolean() && it->get<bool>();
}

bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kHostLimit).count();
  // Never started on demand: a watcher that is not running shows nothing.
  GVariant* got = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(limit), nullptr, nullptr);
  g_object_unref(bus);
  if (!got) return false;
  GVariant* value = nullptr;
  g_variant_get(got, "(v)", &value);
  const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(got);
  return host;
}

std::shared_ptr<Tray> Tray::create(GtkWindow* window, const MenuBar& flag, std::function<void()> quit_requested,
                                   std::function<bool()> keep, std::function<bool()> host) {
  std::shared_ptr<Tray> tray(new Tray());
  tray->window_ = window;
  tray->flag_ = &flag;
  tray->quit_requested_ = std::move(quit_requested);
  tray->keep_ = std::move(keep);
  tray->host_ = std::move(host);
  tray->icon_name_ = kFallbackIcon;
  return tray;
}

Tray::~Tray() {
  closing_.join();
  if (watch_) g_bus_unwatch_name(watch_);
  if (indicator_) g_object_unref(indicator_);
}

void Tray::set_icon(std::string name, std::string theme_dir) {
  icon_name_ = std::move(name);
  icon_theme_dir_ = std::move(theme_dir);
}

Result<void> Tray::setup(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--background") == 0) return hide();
  }
  return {};
}

Result<void> Tray::hide() { return hide_as(host_()); }

Result<void> Tray::hide_as(bool host) {
  if (!host) {
    // Nothing would show the item: a hidden window could never be reached
    // again, so it stays on the taskbar, iconified (out of the tray first,
    // should it be there behind a host that has gone).
    if (indicator_ || (window_ && !gtk_widget_get_visible(GTK_WIDGET(window_)))) (void)show();
    if (window_) {
      gtk_window_set_skip_taskbar_hint(window_, FALSE);
      gtk_window_iconify(window_);
    }
    return {};
  }
  if (window_) {
    gtk_widget_hide(GTK_WIDGET(window_));
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
  }
  // The host may go (a panel restarted, the session changed): the window
  // comes back then, rather than staying hidden behind an item none shows.
  if (!watch_) {
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                              on_watcher_vanished, this, nullptr);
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
  AppIndicator* ind =
      app_indicator_new(kIndicatorId, icon_name_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!ind) {
    gtk_widget_destroy(menu);
    return fail("tray_failed");
  }
  if (!icon_theme_dir_.empty()) app_indicator_set_icon_theme_path(ind, icon_theme_dir_.c_str());
  app_indicator_set_title(ind, kTitle);
  app_indicator_set_menu(ind, GTK_MENU(menu));
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = ind;
  return {};
}

Result<void> Tray::show() {
  if (watch_) {
    g_bus_unwatch_name(watch_);
    watch_ = 0;
  }
  if (window_) {
    gtk_window_set_skip_taskbar_hint(window_, FALSE);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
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

void Tray::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  (void)static_cast<Tray*>(self)->show();
}

void Tray::close() {
  std::weak_ptr<Tray> weak = weak_from_this();
  closing_.start([weak, keep = keep_, host = host_, quit = quit_requested_](std::stop_token) {
    if (!keep()) {
      quit();
      return;
    }
    // The bus is asked here, off the main thread, which only carries out the
    // answer: through an idle source of its loop, since g_main_context_invoke
    // would run it on this thread whenever the loop is between turns.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, on_decided, new Decided{weak, host()},
                          [](gpointer d) { delete static_cast<Decided*>(d); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
  });
}

}  // namespace morvalix::desktop::background
