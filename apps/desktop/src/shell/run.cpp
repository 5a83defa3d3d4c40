#include "apps/desktop/src/shell/run.h"

#include <glib-unix.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "apps/desktop/src/account/account.h"
#include "apps/desktop/src/app_icon/app_icon.h"
#include "apps/desktop/src/appconfig/appconfig.h"
#include "apps/desktop/src/background/menu_bar/menu_bar.h"
#include "apps/desktop/src/clips/clipboard/clipboard.h"
#include "apps/desktop/src/clips/collection/collection.h"
#include "apps/desktop/src/commands/account.h"
#include "apps/desktop/src/commands/build.h"
#include "apps/desktop/src/commands/clips.h"
#include "apps/desktop/src/commands/feedback.h"
#include "apps/desktop/src/commands/updater.h"
#include "apps/desktop/src/lifecycle/commands/commands.h"
#include "apps/desktop/src/native_browser/engine/engine.h"
#include "apps/desktop/src/native_browser/input/input.h"
#include "apps/desktop/src/native_browser/link/link.h"
#include "apps/desktop/src/native_browser/native_browser.h"
#include "apps/desktop/src/native_browser/policy/policy.h"
#include "apps/desktop/src/notify_open/notify_open.h"
#include "apps/desktop/src/shell/guest_views.h"
#include "apps/desktop/src/shell/shell.h"
#include "apps/desktop/src/shell/tab_window.h"
#include "apps/desktop/src/single_instance/single_instance.h"
#include "apps/desktop/src/sim_view/commands/commands.h"
#include "apps/desktop/src/terminal/registry.h"
#include "apps/desktop/src/terminal/server/leases.h"
#include "apps/desktop/src/updater/install.h"
#include "apps/desktop/src/updater/updater.h"
#include "apps/desktop/src/webview_migration/webview_migration.h"
#include "common/runtime/instance.h"

namespace morvalix::desktop::shell {

namespace {

int failed(const std::string& text) {
  std::fprintf(stderr, "Halvorek desktop failed: %s\n", text.c_str());
  return 1;
}

gboolean quit_loop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// The exit event, from a signal: the loop ends and the stop follows it.
gboolean on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

class LoopApp : public lifecycle::commands::App {
 public:
  void exit(int s) override {
    status.store(s);
    g_idle_add(quit_loop, nullptr);
  }
  bool defer_quit() override { return defer && defer(); }
  std::atomic<int> status{0};
  // Set once, before the loop runs.
  std::function<bool()> defer;
};

}  // namespace

bool close_requested(background::Tray& tray, const lifecycle::Runtime& rt, const std::function<bool()>& defer) {
  if (defer && defer()) return true;
  // A quit under way: the window may go, and with it the loop.
  if (rt.parts()->stopping->load()) return false;
  tray.close();
  return true;
}

void notification_clicked(Shell& window, const notify_open::Click& click) {
  if (click.action == "open") {
    gtk_widget_show(window.window());
    gtk_window_deiconify(GTK_WINDOW(window.window()));
    gtk_window_present(GTK_WINDOW(window.window()));
  }
  if (!click.id.empty()) window.emit("notification-open", notify_open::click_json(click));
}

std::function<void()> account_raise(std::weak_ptr<background::Tray> tray) {
  return [tray] {
    post([tray] {
      if (auto t = tray.lock()) (void)t->show();
    });
  };
}

int run(int argc, char** argv) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return failed("sidecar_missing");
  auto instance = runtime::Instance::current();
  if (!instance) return failed(instance.error().message());
  // Before anything is touched: a desktop of this instance already running
  // keeps the window, the services and the data; this launch brings its
  // window forward (a login start, "--background", only ends).
  auto claim = single_instance::Claim::take(instance->identifier);
  if (!claim) return failed(claim.error().message());
  if (!claim->owner) {
    bool background = false;
    for (int i = 1; i < argc; ++i) background = background || std::strcmp(argv[i], "--background") == 0;
    if (!background) {
      if (auto shown = claim->present(); !shown) {
        std::fprintf(stderr, "Halvorek desktop: %s\n", shown.error().message().c_str());
      }
    }
    return 0;
  }
  // Before any window opens: the webview data of earlier desktops. Its
  // failure is printed as its code alone.
  auto place = [](std::string_view identifier) -> Result<webview_migration::Locations> {
    auto f = web_folders(identifier);
    if (!f) return fail(f.error());
    return webview_migration::Locations{f->data, f->cache};
  };
  if (auto m = webview_migration::prepare(instance->identifier, place); !m) {
    std::fprintf(stderr, "%s\n", m.error().message().c_str());
    return 1;
  }
  auto folders = web_folders(instance->identifier);
  if (!folders) return failed(folders.error().message());
  // The web view keeps the app's pages' storage there: private before it starts.
  if (auto p = private_web_folders(*folders); !p) return failed(p.error().message());
  // As given, before GTK takes its own options out: the relaunch after an
  // install passes them on.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!gtk_init_check(&argc, &argv)) return failed("display_unavailable");
  // Before the window: it takes the default icons as it is made.
  app_icon::set_default();

  // Before the window's and the services' threads start (the bus's own
  // thread already runs): GLib's handlers only wake the loop, on whichever
  // thread the signal lands.
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);

  // The terminals come before the services' runtime, as the state objects do.
  terminal::Config terminal_config;
  terminal_config.leases = std::make_shared<terminal::server::ServerLeases>();
  terminal_config.hook_program = (self.parent_path() / "morvalix-hook").string();
  // The updater comes after the terminals; its say over them is attached then.
  auto admission = std::make_shared<updater::install::TerminalAdmission>();
  terminal_config.admission = admission;
  auto terminals = std::make_shared<terminal::Registry>(std::move(terminal_config));
  lifecycle::Runtime rt(self.parent_path());
  // The configuration is read once, here; the updater keeps what it needs.
  const appconfig::AppConfig config = appconfig::load(self.parent_path());
  auto app = std::make_shared<LoopApp>();
  auto links = commands::updater_links(rt, terminals, app);
  auto settings = updater::Settings::from(config, self.parent_path());
  settings.arguments = arguments;
  auto updater = std::make_shared<updater::Updater>(std::move(settings), links);
  admission->attach(updater);
  // SIGINT and SIGTERM end the loop directly: a logout never waits on a drain.
  app->defer = [u = std::weak_ptr<updater::Updater>(updater)] {
    auto held = u.lock();
    return held && updater::install::defer_quit(*held);
  };
  // Made on the main thread: clicks arrive in its loop.
  auto notices = std::make_shared<notify_open::Notifier>();
  // The user's native tabs: empty, their window attached once it exists.
  auto tabs = std::make_shared<native_tabs::NativeTabs>();
  // The simulator views' store, before the table as the terminals are; bound
  // to the window once it exists.
  auto sim_views = std::make_shared<sim_view::SimViews>();
  // The agents' guests: their registry for the commands before the table,
  // the window they are placed in once it exists.
  native_browser::NativeBrowser native;
  auto guest_window = std::make_shared<native_browser::place::Window>();
  auto rows = commands::build(app, rt, notices, terminals, updater, tabs, sim_views, native.registry, guest_window);
  auto account = std::make_shared<account::Account>();
  auto account_app = std::make_shared<account::App>(account::App::for_settings(account::Settings::from(config)));
  for (auto& row : commands::account_rows(account, account_app)) rows.push_back(std::move(row));
  for (auto& row : commands::clip_rows(self.parent_path() / "morvalix-screenshot")) rows.push_back(std::move(row));
  // Both sources off until the page switches one on; the clipboard is GTK's,
  // opened here on the main thread.
  auto collecting = commands::system_collection();
  auto clip_collection = collecting.collection;
  auto clipboard = collecting.clipboard;
  for (auto& row : collecting.rows) rows.push_back(std::move(row));
  auto feedback_state = std::make_shared<feedback::Feedback>();
  auto feedback_app = std::make_shared<feedback::App>(feedback::App{
      .account = account_app,
      .state = account,
      .data_folder = [identifier = config.identifier] { return appconfig::ensure_data_folder(identifier); },
      .version = config.version,
      .system_version = {}});
  auto feedback_menu = std::make_shared<feedback::menu::Menu>();
  auto menu_bar = std::make_shared<background::MenuBar>();
  for (auto& row : commands::feedback_rows(feedback_state, feedback_app, feedback_menu, menu_bar)) {
    rows.push_back(std::move(row));
  }
  commands::Table table(std::move(rows));
  auto shell = Shell::open(table, *folders);
  if (!shell) return failed(shell.error().message());
  Shell& window = **shell;
  auto sim_app = std::make_shared<sim_view::commands::GtkApp>(
      [&window](std::string_view payload) { window.emit(sim_view::kStatusEvent, payload); },
      [&window] { return window.window() != nullptr ? GTK_WIDGET(window.view()) : nullptr; });
  sim_views->bind(sim_app);
  // The server's agents' guest pages: a Chromium per project under the
  // application's cache folder, their widgets in the window's layer.
  const auto app_cache = folders->cache.parent_path();
  auto guest_views = std::make_shared<GuestViews>(window, app_cache);
  native_browser::engine::Options guest_options;
  guest_options.cache = app_cache;
  guest_options.page_allowed = native_browser::policy::page_url;
  auto guest_engine = std::make_shared<native_browser::engine::Engine>(std::move(guest_options));
  guest_window->attach(guest_views);
  auto tab_window = std::make_shared<TabWindow>(window, app_cache);
  tabs->attach(tab_window);
  auto tray = background::Tray::create(GTK_WINDOW(window.window()), *menu_bar, [&window] { window.emit("quit-requested"); });
  // The theme icon installed under the identifier, found beside the
  // programs in a build folder as in an install prefix.
  tray->set_icon(config.identifier, app_icon::theme_dir(self.parent_path()).string());
  // A later launch of this instance: the window comes back as from the tray.
  claim->owner->on_present = [&tray] { (void)tray->show(); };
  // Set before the loop runs, so before any command can reach it: a signed-in
  // browser brings the window back as from the tray, taskbar included.
  account_app->raise = account_raise(tray);
  window.on_close_request = [&tray, rt, terminals, app] {
    if (close_requested(*tray, rt, [app] { return app->defer_quit(); })) return true;
    // Only a quit under way lets the close through; the terminals end with it.
    terminal::on_event(*terminals, terminal::AppEvent::close_requested);
    return false;
  };
  window.on_destroyed = [sim_views] {
    sim_view::commands::on_event(*sim_views, sim_view::commands::RunEvent::window_destroyed, kWindowLabel);
    gtk_main_quit();
  };
  notices->on_click = [&window](const notify_open::Click& click) { notification_clicked(window, click); };

  // The window exists, shown; a login start hides it again at once.
  if (auto hidden = tray->setup(argc, argv); !hidden) return failed(hidden.error().message());

  // Without the account there is no feedback item and no menu bar.
  if (auto installed = feedback::menu::install(
          *feedback_menu, window.box(), [&account_app] { return account_app->provider().has_value(); },
          [&window] { window.emit(feedback::menu::kOpenEvent); });
      !installed) {
    return failed(installed.error().message());
  }
  if (auto prepared = updater->setup(); !prepared) return failed(prepared.error().message());
  // The server's link to the guests, last: it dials only once the services
  // read "ready".
  auto link = native_browser::link::start(
      native, native_browser::link::Deps{guest_engine, guest_views, native.registry, native_browser::link::guest_actions()},
      [rt] {
        auto status = lifecycle::commands::runtime_status(rt);
        return status && status->phase == "ready";
      },
      native_browser::input::Hooks{
          .focus = [&window] {
            post([&window] {
              if (window.window() != nullptr) gtk_widget_grab_focus(GTK_WIDGET(window.view()));
            });
          },
          .emit = [&window](std::string_view name, std::string payload) {
            post([&window, name = std::string(name), payload = std::move(payload)] {
              if (window.window() != nullptr) window.emit(name, payload);
            });
          }});
  if (!link) return failed(link.error().message());
  // Guests open only once the link dials, after the loop runs.
  guest_views->on_bind([monitor = native.input](GtkWidget* widget, const std::shared_ptr<native_browser::Guest>& guest) {
    native_browser::input::bind(widget, guest, monitor);
  });
  rt.start();
  rt.watch();
  try {
    clip_collection->start({.reader = clipboard,
                            .emit = [&window](std::string_view name, std::string_view payload) {
                              window.emit(name, payload);
                            }});
  } catch (const std::system_error& e) {
    return failed(e.what());
  }
  gtk_main();
  claim->owner->on_present = [] {};
  // The loop no longer serves the clipboard: a read under way gives up.
  clipboard->close();
  clip_collection->stop();

  // The exit event, first: every guest is closed and reported, then their
  // browsers end with the pool.
  native.stop->store(true);
  (*link)->close();
  native.registry.close_all();
  guest_window->detach();
  guest_views->detach();
  guest_engine->close();
  tab_window->detach();
  // No task runs any more: commands still waiting for the loop give up, and
  // every simulator view closes, its receive thread joined.
  sim_app->end();
  sim_view::commands::on_event(*sim_views, sim_view::commands::RunEvent::exit);

  // The exit event: whatever ended the loop, the pair this desktop started
  // stops here (a confirmed quit already stopped it).
  rt.parts()->stopping->store(true);
  rt.stop_active();
  terminal::on_event(*terminals, terminal::AppEvent::exit);
  return app->status.load();
}

}  // namespace morvalix::desktop::shell
