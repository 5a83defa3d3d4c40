// The view commands as the page calls them: the shell's window, its web
// view in the overlay as the host, the bridge's invoke and listen.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "apps/desktop/src/shell/shell.h"
#include "apps/desktop/src/shell/test_client.h"
#include "apps/desktop/src/sim_view/commands/commands.h"
#include "apps/desktop/src/sim_view/commands/test_loop.h"
#include "tests/support/env.h"

namespace morvalix::desktop::sim_view::commands {
namespace {

using test::settle_files;

using namespace std::chrono_literals;
using nlohmann::json;

class PageSimView : public ::testing::Test {
 protected:
  // The environment has to point into the temporary root before web_folders and the shell read it,
  // and the store is bound last because its app needs the open window.
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under desktop_session.sh";
    char tmpl[] = "/tmp/morvalix-simview-page-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Saved before the first setenv, so that restore in TearDown puts back the values from before
    // the test.
    saved_.save({"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"});
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    std::filesystem::create_directories(root_ / "run");
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    auto folders = shell::web_folders("org.morvalix.simviewtest");
    ASSERT_TRUE(folders);
    ASSERT_TRUE(shell::private_web_folders(*folders));
    // The rows hold the store, not an app, so the table can be built before there is a window to
    // make the app from.
    table_.emplace(rows(views_));
    auto opened = shell::Shell::open(*table_, *folders);
    ASSERT_TRUE(opened) << opened.error().message();
    window_ = std::move(*opened);
    // Both lambdas read window_ when they are called, not now; the host is null once the shell has
    // lost its window.
    app_ = std::make_shared<GtkApp>(
        [this](std::string_view p) { window_->emit(kStatusEvent, p); },
        [this] { return window_->window() != nullptr ? GTK_WIDGET(window_->view()) : nullptr; });
    // The probe below closes "x", a valid name that was never opened. Its error value is an object
    // with a code, so an object in the reply shows that a call went to the rows and came back.
    views_->bind(app_);
    // Until the page has drawn and the test client sits beside its bridge.
    ASSERT_TRUE(
        shell::pump_until([&] { return call("sim_view_close", R"({"service_name":"x"})")["value"].is_object(); }, 60s))
        << last_.dump();
  }
  // Sessions go first, while the web view their layers were mounted on still exists; then the
  // window, then the table it was opened on. The environment is restored only after the files have
  // settled.
  void TearDown() override {
    views_->with([](Sessions& all) { all.clear(); });
    window_.reset();
    table_.reset();
    shell::pump_until([] { return false; }, 50ms);
    settle_files();
    saved_.restore();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Keeps the reply in last_ too, so a test can assert on one field, print the whole reply on
  // failure and then read the service name from it.
  json call(const std::string& cmd, const std::string& args = "{}") {
    last_ = shell::bridge_call(window_->view(), cmd, args);
    return last_;
  }
  // The value of an async function's body run in the page, as JSON.
  json eval(const std::string& body) {
    // A failed script and unreadable text both give a discarded value instead of an exception, so
    // callers that poll simply see no match yet.
    const shell::Script got = shell::run_script(window_->view(), body, 10s);
    return got.ok ? json::parse(got.text, nullptr, false) : json(json::value_t::discarded);
  }

  std::filesystem::path root_;
  morvalix::testing::SavedEnv saved_;
  std::shared_ptr<SimViews> views_ = std::make_shared<SimViews>();
  std::optional<desktop::commands::Table> table_;
  std::unique_ptr<shell::Shell> window_;
  std::shared_ptr<GtkApp> app_;
  json last_;
};

TEST_F(PageSimView, ThePageOpensMountsAndHearsTheView) {
  const std::string listen =
      "window.statuses = []; morvalix.listen('sim_view://status', p => statuses.push(p)); return 1;";
  ASSERT_EQ(call("sim_view_open")["ok"], true) << last_.dump();
  const std::string a = last_["value"]["service_name"];
  ASSERT_EQ(call("sim_view_open")["ok"], true) << last_.dump();
  const std::string b = last_["value"]["service_name"];
  // Service names end in a counter: the text up to the last dot is kept and the number after it
  // raised by one, so a name ending in ".7" must be followed by one ending in ".8".
  EXPECT_EQ(a.substr(0, a.rfind('.') + 1) + std::to_string(std::stoi(a.substr(a.rfind('.') + 1)) + 1), b);

  // The page listens, then mounts a view whose helper is gone.
  ASSERT_EQ(eval(listen), json(1));

  // The child exits at once and is reaped below, which leaves a pid that no longer names a running
  // helper. _exit keeps the child from running the test program's exit handlers.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The negative x is deliberate input: only the width, height and radius have a lower limit.
  const json mount = {{"service_name", a},
                      {"helper_pid", gone},
                      {"bounds", {{"x", -20}, {"y", 40}, {"width", 393}, {"height", 852}}},
                      {"corner_radius", 40},
                      {"visible", true}};
  EXPECT_EQ(call("sim_view_mount", mount.dump()), (json{{"ok", true}, {"value", nullptr}}));
  // The session already has its mount, so the same valid arguments are now refused as invalid.
  EXPECT_EQ(call("sim_view_mount", mount.dump()), (json{{"ok", false}, {"value", {{"code", "sim_view_invalid"}}}}));
  json bad = mount;
  // One character over the limit of 127 in valid_name.
  bad["service_name"] = std::string(128, 'a');
  EXPECT_EQ(call("sim_view_mount", bad.dump()), (json{{"ok", false}, {"value", {{"code", "sim_view_invalid"}}}}));

  json seen;
  // Statuses reach the page some time after the mount has answered, so the array is polled.
  // Waiting for two or more, then comparing the whole array, also catches an extra status that has
  // arrived by then.
  auto read = [&] {
    seen = eval("return window.statuses;");
    return seen.is_array() && seen.size() >= 2;
  };
  ASSERT_TRUE(shell::pump_until(read, 10s)) << seen.dump();
  EXPECT_EQ(seen, (json{{{"service_name", a}, {"state", "waiting"}}, {{"service_name", a}, {"state", "lost"}}}));
  // A lost view is still in the store until it is closed, so the first close succeeds and only the
  // second finds nothing.
  EXPECT_EQ(call("sim_view_close", json{{"service_name", a}}.dump()), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("sim_view_close", json{{"service_name", a}}.dump()),
            (json{{"ok", false}, {"value", {{"code", "sim_view_not_found"}}}}));
}

// The view lies over an element of the page; a real click there (XTest)
// reaches the element.
TEST_F(PageSimView, AClickOverTheViewReachesThePage) {
  // The element covers 0 to 400 both ways and has the largest signed 32-bit z-index, so it lies
  // above the page's own content and surrounds the area mounted below.
  ASSERT_EQ(eval("window.clicks = 0; const d = document.createElement('div');"
                 "d.style = 'position:fixed;left:0;top:0;width:400px;height:400px;z-index:2147483647';"
                 "d.addEventListener('click', () => { window.clicks++; }); document.body.appendChild(d); return 1;"),
            1);
  ASSERT_EQ(call("sim_view_open")["ok"], true) << last_.dump();
  const std::string name = last_["value"]["service_name"];
  // This process stands in for a helper that stays: the view keeps waiting,
  // its surface view in place.
  const json mount = {{"service_name", name},
                      {"helper_pid", ::getpid()},
                      {"bounds", {{"x", 50}, {"y", 50}, {"width", 200}, {"height", 300}}},
                      {"corner_radius", 0},
                      {"visible", true}};
  ASSERT_EQ(call("sim_view_mount", mount.dump()), (json{{"ok", true}, {"value", nullptr}}));
  shell::pump_until([] { return false; }, 300ms);
  int vx = 0, vy = 0, ox = 0, oy = 0;
  GtkWidget* view = GTK_WIDGET(window_->view());
  // Screen position is the window's origin plus the web view's offset in the window plus the point
  // in the page. The point 150, 200 is the centre of the view: 50 + 200 / 2 and 50 + 300 / 2.
  ASSERT_TRUE(gtk_widget_translate_coordinates(view, window_->window(), 0, 0, &vx, &vy));
  gdk_window_get_origin(gtk_widget_get_window(window_->window()), &ox, &oy);
  const std::string click =
      "xdotool mousemove " + std::to_string(ox + vx + 150) + " " + std::to_string(oy + vy + 200) + " click 1";
  // Zero means that xdotool was found and succeeded; otherwise the test stops here rather than
  // waiting for a click that was never sent.
  ASSERT_EQ(std::system(click.c_str()), 0);
  EXPECT_TRUE(shell::pump_until([&] { return eval("return window.clicks;") == 1; }, 10s))
      << eval("return window.clicks;").dump();
  EXPECT_EQ(call("sim_view_close", json{{"service_name", name}}.dump()), (json{{"ok", true}, {"value", nullptr}}));
}

}  // namespace
}  // namespace morvalix::desktop::sim_view::commands
