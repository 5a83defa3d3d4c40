// Agents' tabs as guests of the desktop, through the real programs: the real
// morvalix-server and runner, the claude stand-in holding a chat run open
// (the test calls "/mcp" with the run's token as the agent would), and the
// desktop's window "main", link and guests in this process, a guest placed
// through the page's bridge and touched by the user through the X server.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/src/commands/build.h"
#include "apps/desktop/src/native_browser/input/input.h"
#include "apps/desktop/src/native_browser/link/link.h"
#include "apps/desktop/src/native_browser/test_support.h"
#include "apps/desktop/src/shell/guest_views.h"
#include "apps/desktop/src/shell/shell.h"
#include "apps/desktop/src/shell/test_client.h"
#include "server/internal/browser/browsertest/pages.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

// Last: the X headers' macros (Status, None, True...) would clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace morvalix::desktop::native_browser::input {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell::bridge_call;
using shell::pump_until;

// Takes the place of the real application in the command table, so that a command asking to exit
// does not end the test process.
struct NoExit : lifecycle::commands::App {
  void exit(int) override {}
};

// Blocking work off the main thread, which keeps running the window (and the
// guests' views) until it is done.
template <class F>
auto off_main(F f, std::chrono::milliseconds limit = 120s) {
  // The main thread must keep turning its loop while f runs, because the guests' steps are done
  // there: blocking on a tool call directly would leave both sides waiting for each other. Past
  // the limit the loop stops turning, and get still waits for f to finish.
  auto done = std::async(std::launch::async, std::move(f));
  pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, limit);
  return done.get();
}

// Finds the first line that starts with a bracket and contains the text, and returns what is
// between the brackets. A line [e7] button "Sign in" has its closing bracket at index 3, so 2
// characters from index 1 give "e7". Without such a line the result is empty.
std::string ref_of(const std::string& snapshot, const std::string& what) {
  std::istringstream in(snapshot);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) != std::string::npos && line.starts_with("[")) return line.substr(1, line.find(']') - 1);
  }
  return {};
}

// Brings up the server side first, then the desktop that dials it. The test thread is the GTK main
// thread, so whatever waits for the server or the agent's tools goes through off_main or
// pump_until.
class AgentTabs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under desktop_session.sh";
    ASSERT_FALSE(chromium::chrome::Installation("unused").Find().empty()) << "no chromium on PATH";
    // An unset variable is remembered as nullopt and not as an empty string, so that TearDown can
    // unset it again.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "MORVALIX_INSTANCE",
                             "MORVALIX_CONNECTION_FILE"}) {
      const char* v = std::getenv(name);
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", tmp.path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp.path + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp.path + "/cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp.path + "/config").c_str(), 1);
    ::setenv("MORVALIX_INSTANCE", "stable", 1);

    // The server, its runner with the claude stand-in, a project and a chat.
    const std::string repo = services.path + "/proj";
    standin = services.path + "/standin";
    fs::create_directories(standin);
    fs::create_directories(repo);
    testing::write_file(repo + "/README.md", "# tool\n");
    // The commit names its author on the command line because HOME now points to a fresh folder
    // without any git configuration.
    ASSERT_EQ(std::system(("cd '" + repo + "' && git init -q -b main && git add README.md && git -c user.name=t "
                           "-c user.email=t@localhost commit -q -m init")
                              .c_str()),
              0);
    const char* path = std::getenv("PATH");
    s = testing::start_server(testing::programs::server(), services,
                              {{"PATH", std::string(testing::programs::standins()) + ":" + (path ? path : "")}});
    ASSERT_FALSE(s.token.empty());
    runner = std::make_unique<testing::StandinRunner>(s, services.path, standin, testing::programs::runner(),
                                                      testing::programs::standins());
    auto created = s.call("POST", "/v1/projects", json{{"path", repo}, {"provider", "claude"}}.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string project = json::parse(created.body).at("id");
    auto thread = s.call("PUT", "/v1/threads/c1",
                         json{{"project_id", project}, {"provider", "claude"}, {"title", "c1"}, {"access", "full"}}
                             .dump());
    // Integer division accepts any 2xx status: both 200 and 201 give 2.
    ASSERT_EQ(thread.status / 100, 2) << thread.body;
    auto run = s.call("POST", "/v1/runs",
                      json{{"client_request_id", "r-1"}, {"thread_id", "c1"}, {"provider", "claude"}, {"text", "hi"}}
                          .dump());
    ASSERT_EQ(run.status, 202) << run.body;
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(standin + "/role-runs/1/input"); }))
        << runner->stderr_text();
    // Read only after the run's input has appeared. This token goes into the Authorization header
    // of each tool call, so without it no later step could work.
    token = testing::read_file(standin + "/role-runs/1/mcp_token");
    ASSERT_FALSE(token.empty()) << "the stand-in saw no MCP token";

    // The desktop, dialing that server.
    ::setenv("MORVALIX_CONNECTION_FILE", s.conn_file.c_str(), 1);
    auto folders = shell::web_folders("org.morvalix.agenttabs");
    ASSERT_TRUE(folders);
    ASSERT_TRUE(shell::private_web_folders(*folders));
    // The parent of the web view's cache folder, handed to both the guest views and the engine so
    // that they work from the same place.
    const auto cache = folders->cache.parent_path();
    rt = std::make_unique<lifecycle::Runtime>(fs::path(tmp.path) / "bin");
    // The commands are given the same registry and guest window that the link and the views use,
    // so a placement asked for by the page reaches the guests opened by the server.
    table = std::make_unique<commands::Table>(commands::build(
        std::make_shared<NoExit>(), *rt, std::make_shared<notify_open::Notifier>(),
        std::make_shared<terminal::Registry>(), std::make_shared<updater::Updater>(updater::Settings{}),
        std::make_shared<native_tabs::NativeTabs>(), std::make_shared<sim_view::SimViews>(), native.registry,
        guest_window));
    auto opened = shell::Shell::open(*table, *folders);
    ASSERT_TRUE(opened) << opened.error().message();
    window = std::move(*opened);
    gtk_window_move(GTK_WINDOW(window->window()), 0, 0);
    gtk_widget_show_all(window->window());
    view = window->view();
    // The table needed guest_window before there was a window to put guests in, and the views need
    // the opened window. It is therefore created empty and attached only here.
    views = std::make_shared<shell::GuestViews>(*window, cache);
    guest_window->attach(views);
    engine = test::make_engine(cache);
    // An assertion inside start_desktop returns from that method alone; this wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(start_desktop());
    // The page loads while the loop turns, so the bridge is asked again until it answers. Without
    // this, a test could place a guest before the page is able to pass the call on.
    ASSERT_TRUE(pump_until([&] { return bridge_call(view, "runtime_status")["ok"] == true; }, 30s));
  }

  // Goes from the users of a thing to the thing itself: link and guests, then views, engine and
  // window, then the command table the window was opened with, and the server side last. It also
  // runs when SetUp stopped early, hence the checks for null.
  void TearDown() override {
    quit_desktop();
    guest_window->detach();
    if (views) views->detach();
    if (engine) engine->close();
    window.reset();
    table.reset();
    runner.reset();
    if (s.proc) {
      s.proc->signal(SIGTERM);
      (void)s.proc->wait(20s);
    }
    for (auto& [name, v] : saved) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // The desktop's link to the server, as the program starts it; once more
  // after quit_desktop, as a desktop started again does.
  void start_desktop() {
    // A new flag for each start, so a desktop started again does not share the one its earlier
    // link was given.
    native.stop = std::make_shared<std::atomic<bool>>(false);
    shell::Shell* w = window.get();
    // Both hooks post their work to the main loop instead of touching the window themselves. They
    // hold a bare pointer to it, so the link has to be closed before the window is destroyed, as
    // TearDown does. The name is copied because a string_view may not outlive the call.
    auto started = link::start(
        native, link::Deps{engine, views, native.registry, link::guest_actions()}, [] { return true; },
        Hooks{.focus = [w] { shell::post([w] { gtk_widget_grab_focus(GTK_WIDGET(w->view())); }); },
              .emit = [w](std::string_view name, std::string payload) {
                shell::post([w, name = std::string(name), payload = std::move(payload)] { w->emit(name, payload); });
              }});
    ASSERT_TRUE(started) << started.error().message();
    client = std::move(*started);
    // Runs for a guest's widget when the views bind it, and connects the user's input on it to the
    // monitor, which is what lets a click count as the user taking over.
    views->on_bind([monitor = native.input](GtkWidget* widget, const std::shared_ptr<Guest>& g) {
      bind(widget, g, monitor);
    });
  }
  // What the desktop's end leaves when it quits: no link, no guest.
  void quit_desktop() {
    // The link goes first, so that no new guest comes in while the registry is being emptied. With
    // no link left this does no harm, which lets TearDown call it after a test already has.
    if (client) client->close();
    client.reset();
    native.registry.close_all();
  }

  // One tool call of the agent's; every text item of its result.
  std::vector<std::string> texts(const std::string& tool, const json& args) {
    const std::string body =
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
            .dump();
    // The request is written by hand and sent off the main thread, because the server may need the
    // desktop's guests to answer it. The read limit of 90 s is shorter than off_main's 120 s, so
    // the loop keeps turning for the whole wait.
    auto r = off_main([&] {
      testing::Conn conn(s.addr);
      conn.send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body);
      return conn.read_response(90s);
    });
    std::vector<std::string> out;
    EXPECT_EQ(r.status, 200) << tool << ": " << r.body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which
    // contains no "result", so the caller gets an empty list.
    auto answer = json::parse(r.body, nullptr, false);
    if (r.status != 200 || !answer.contains("result")) return out;
    for (const auto& c : answer["result"]["content"]) {
      if (c.value("type", "") == "text") out.push_back(c.value("text", ""));
    }
    return out;
  }
  std::string text(const std::string& tool, const json& args) {
    auto all = texts(tool, args);
    return all.empty() ? "" : all[0];
  }
  // The tab's record in the agent's list.
  json record(const std::string& id) {
    // The list comes wrapped in marker lines that have to be cut off before parsing. The head is
    // 25 characters and the tail 26, so from a text of 151 the 100 starting at offset 25 are
    // parsed. Missing markers or an unlisted tab give null.
    const std::string marked = text("browser_tabs", json::object());
    const std::string head = "<untrusted_page_content>\n", tail = "\n</untrusted_page_content>";
    if (!marked.starts_with(head) || !marked.ends_with(tail)) return json();
    for (const auto& t : json::parse(marked.substr(head.size(), marked.size() - head.size() - tail.size()))) {
      if (t.value("id", "") == id) return t;
    }
    return json();
  }
  std::string open(const std::string& url) {
    const std::string opened = text("browser_open", {{"url", url}});
    EXPECT_TRUE(opened.starts_with("tab_id: tab_")) << opened;
    // The prefix is 8 characters long and the id runs to the end of the line. In "tab_id: tab_7"
    // followed by a newline, the newline is at 13, so 13 - 8 = 5 characters give "tab_7".
    return opened.starts_with("tab_id: ") ? opened.substr(8, opened.find('\n') - 8) : "";
  }
  // A tab opened once the desktop's link is up: until its hello reached the
  // server, the agent's tabs open in the pool, and another is opened.
  std::string open_in_desktop(const std::string& url) {
    for (auto until = std::chrono::steady_clock::now() + 60s;;) {
      const std::string id = open(url);
      // An empty id ends the loop at once, as open has already recorded that failure. Otherwise
      // the record's guest id decides; a tab that landed in the pool is left open and another one
      // tried.
      if (id.empty() || record(id).value("native_guest", "").starts_with("ng_")) return id;
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "no tab of the agent's opened in the desktop";
        return "";
      }
      // A condition that never holds turns the pump into a pause during which the window and the
      // link go on working. A plain sleep would stop them.
      pump_until([] { return false; }, 200ms);
    }
  }
  std::vector<json> events(const std::string& type) {
    std::vector<json> out;
    // Reads the server's database directly. Each output line is one event's payload as JSON,
    // oldest first by cursor.
    std::istringstream in(testing::sql(
        s.db, "SELECT json_extract(envelope, '$.payload') FROM events WHERE type = '" + type + "' ORDER BY cursor;"));
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) out.push_back(json::parse(l));
    }
    return out;
  }
  testing::Response control(const std::string& id, const std::string& body) {
    return off_main([&] { return s.call("POST", "/v1/browser/tabs/" + id + "/control", body); });
  }

  // Placed through the page's bridge and painted: the page is on the screen.
  void show(const std::string& guest) {
    // The placed area covers x from 0 to 800 and y from 40 to 640 in the window, so the test's
    // click at 400,200 falls inside the guest.
    const json placed = bridge_call(
        view, "native_agent_place",
        json{{"id", guest}, {"bounds", {{"x", 0}, {"y", 40}, {"width", 800}, {"height", 600}}}}.dump());
    ASSERT_EQ(placed, (json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(pump_until([&] { return window->child(guest) && gtk_widget_get_mapped(window->child(guest)); }, 10s));
    // Mapped does not yet mean painted, so the loop gets another half second before anyone clicks.
    pump_until([] { return false; }, 500ms);
  }
  // A click of the user's at a point of the window's content.
  void click(int x, int y) {
    int ox = 0, oy = 0;
    // XTest works in screen coordinates, so the window's origin is added to the point. With the
    // origin at 5,30, a click at 400,200 goes to 405,230.
    gdk_window_get_origin(gtk_widget_get_window(window->window()), &ox, &oy);
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // The events come from the X server like those of a real mouse, and so take the user's path
    // and not the agent's. A screen of -1 means the one the pointer is on.
    XTestFakeMotionEvent(d, -1, ox + x, oy + y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    // Xlib buffers requests, so without the flush the click might not leave this process before
    // the pump starts waiting for its effect.
    XFlush(d);
    pump_until([] { return false; }, 300ms);
  }

  // Members are destroyed in reverse order, so the two folders, declared first, outlive everything
  // below that keeps files in them.
  testing::TempDir tmp;
  testing::TempDir services;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  browser::browsertest::PageServer site{browser::browsertest::PagesFolder()};
  std::string standin, token;
  testing::StartedServer s;
  std::unique_ptr<testing::StandinRunner> runner;
  NativeBrowser native;
  std::shared_ptr<place::Window> guest_window = std::make_shared<place::Window>();
  std::unique_ptr<lifecycle::Runtime> rt;
  std::unique_ptr<commands::Table> table;
  std::unique_ptr<shell::Shell> window;
  std::shared_ptr<shell::GuestViews> views;
  std::shared_ptr<engine::Engine> engine;
  std::unique_ptr<link::Link> client;
  // Borrowed from window, which owns it, and not to be used after window is reset.
  WebKitWebView* view = nullptr;
};

TEST_F(AgentTabs, OpenInTheDesktopYieldToItsUserAndFallBackToThePoolWhileItIsGone) {
  const std::string tab = open_in_desktop(site.url("/login.html"));
  ASSERT_FALSE(tab.empty());
  const std::string guest = record(tab).value("native_guest", "");
  ASSERT_TRUE(guest.starts_with("ng_")) << guest;
  // The server's record and the desktop's own state are checked separately: first the registry,
  // then the widget in the window, each polled because the loop has to turn for it to appear.
  ASSERT_TRUE(pump_until([&] { return static_cast<bool>(native.registry.get(guest)); }, 10s)) << "not in the desktop";
  ASSERT_TRUE(pump_until([&] { return window->child(guest) != nullptr; }, 10s)) << "not in the child layer";
  const std::string snapshot = text("browser_snapshot", {{"tab_id", tab}});
  // Taken before the user steps in, so the refused click below fails because of who is in control
  // and not for want of a ref.
  const std::string submit = ref_of(snapshot, "button \"Sign in\"");
  ASSERT_FALSE(submit.empty()) << snapshot;

  // The user clicks into the placed guest: the agent waits for the hand-back.
  ASSERT_NO_FATAL_FAILURE(show(guest));
  click(400, 200);
  EXPECT_TRUE(pump_until(
      [&] {
        // The takeover is looked for in the server's stored events, which shows that the click in
        // the desktop travelled over the link. The driver must equal {"kind":"user"} exactly.
        for (const auto& p : events("browser.driver")) {
          if (p.value("tab_id", "") == tab && p.value("driver", json()) == json{{"kind", "user"}}) return true;
        }
        return false;
      },
      15s));
  EXPECT_EQ(record(tab).value("driver", json::object()).value("kind", ""), "user");
  const std::string refused = text("browser_click", {{"tab_id", tab}, {"ref", submit}});
  EXPECT_TRUE(refused.starts_with("browser_user_control")) << refused;

  auto back = control(tab, R"({"action":"hand_back"})");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(json::parse(back.body).at("driver").value("kind", ""), "agent");
  const auto after = texts("browser_snapshot", {{"tab_id", tab}});
  // The first text is the snapshot and the second the notice of the change. The next snapshot has
  // one text again, so the notice is given a single time.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after[1].starts_with("Page changed during user control")) << after[1];
  EXPECT_EQ(texts("browser_snapshot", {{"tab_id", tab}}).size(), 1u) << "told once";
  // A ref from the new snapshot, since the earlier one was made before the user had the page.
  const std::string fresh = ref_of(after[0], "button \"Sign in\"");
  ASSERT_FALSE(fresh.empty()) << after[0];
  const std::string clicked = text("browser_click", {{"tab_id", tab}, {"ref", fresh}});
  // The tool reports a refusal as text with a code such as browser_user_control, so a result
  // without "browser_" is taken as a click that went through.
  EXPECT_EQ(clicked.find("browser_"), std::string::npos) << clicked;
  EXPECT_TRUE(pump_until([&] { return record(tab).value("url", "").starts_with(site.url("/submitted.html")); }, 15s));

  // The desktop quits: its tab crashed, the next one opens in the pool, and
  // once the desktop is back new tabs are its guests again.
  quit_desktop();
  // Polled because the server learns of the lost link on its own time. Only then is the next tab
  // opened, which must carry no native_guest.
  EXPECT_TRUE(pump_until([&] { return record(tab).value("crashed", false); }, 15s)) << record(tab);
  const std::string pooled = open(site.url("/login.html"));
  ASSERT_FALSE(pooled.empty());
  EXPECT_FALSE(record(pooled).contains("native_guest")) << record(pooled);
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  const std::string again = open_in_desktop(site.url("/login.html"));
  ASSERT_FALSE(again.empty());
  const std::string second = record(again).value("native_guest", "");
  // The guest opened after the restart is a new one; the old id is not given out again.
  EXPECT_NE(second, guest);
  EXPECT_TRUE(pump_until([&] { return static_cast<bool>(native.registry.get(second)); }, 10s));
}

}  // namespace
}  // namespace morvalix::desktop::native_browser::input
