// Guests in a real window "main", opened by the native host test server over
// a real link, shown and driven through the page's bridge as the interface
// does, and touched by the user through the X server.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/commands/build.h"
#include "apps/desktop/src/native_browser/input/input.h"
#include "apps/desktop/src/native_browser/link/link.h"
#include "apps/desktop/src/native_browser/test_support.h"
#include "apps/desktop/src/shell/guest_views.h"
#include "apps/desktop/src/shell/shell.h"
#include "apps/desktop/src/shell/test_client.h"
#include "tests/support/native_host_server.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

// Last: the X headers' macros (Status, None, True...) would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

extern char** environ;

namespace morvalix::desktop::native_browser::input {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using shell::bridge_call;
using shell::pump_until;
using shell::pumped;
constexpr auto script = shell::script_value;

// Lets the command table be built with an App whose exit request leaves the test process running.
struct NoExit : lifecycle::commands::App {
  void exit(int) override {}
};

// What bridge_call gives for a command that succeeds without a value; a refusal has the same two
// members, with the error code in value.
json ok_null() { return json{{"ok", true}, {"value", nullptr}}; }
json refused(const std::string& code) { return json{{"ok", false}, {"value", code}}; }

// Each test gets a fresh server process, interface window, engine and link, all under a temporary
// home. The test's own thread also runs the GTK loop, so waiting is done through pump_until, which
// lets window events and posted work proceed while a condition is polled.
class GuestWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under desktop_session.sh";
    ASSERT_STRNE(morvalix::testing::programs::native_host_server(), "");
    ASSERT_FALSE(chromium::chrome::Installation("unused").Find().empty()) << "no chromium on PATH";
    // The old values are recorded before any is replaced, with nullopt for a variable that was
    // unset, so TearDown can tell restoring from removing.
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
    ::setenv("MORVALIX_CONNECTION_FILE", (tmp.path + "/connection.json").c_str(), 1);

    // The server: the real native host service behind the real route.
    std::map<std::string, std::string> env;
    // Copied after the setenv calls above, so the server process sees the same temporary folders
    // and connection file as this one.
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      // Split at the first equals sign only: "A=b=c" gives A the value "b=c".
      if (const auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Must be the same path the server member was built with, or the orders would not reach this
    // process.
    env[morvalix::testing::NativeHostServer::kControlVariable] = tmp.path + "/control";
    server_program = std::make_unique<morvalix::testing::Process>(morvalix::testing::programs::native_host_server(), env);
    ASSERT_TRUE(server.wait(60s)) << server_program->stderr_text();

    auto folders = shell::web_folders("org.morvalix.guesttest");
    ASSERT_TRUE(folders);
    ASSERT_TRUE(shell::private_web_folders(*folders));
    // The views and the engine are given this same folder.
    const auto cache = folders->cache.parent_path();
    rt = std::make_unique<lifecycle::Runtime>(std::filesystem::path(tmp.path) / "bin");
    table = std::make_unique<commands::Table>(commands::build(
        std::make_shared<NoExit>(), *rt, std::make_shared<notify_open::Notifier>(),
        std::make_shared<terminal::Registry>(), std::make_shared<updater::Updater>(updater::Settings{}),
        std::make_shared<native_tabs::NativeTabs>(), std::make_shared<sim_view::SimViews>(), native.registry,
        guest_window));
    auto opened = shell::Shell::open(*table, *folders);
    ASSERT_TRUE(opened) << opened.error().message();
    window = std::move(*opened);
    // Asks for the screen's corner, which helps keep the points the tests click and read within
    // the screen.
    gtk_window_move(GTK_WINDOW(window->window()), 0, 0);
    gtk_widget_show_all(window->window());
    view = window->view();
    views = std::make_shared<shell::GuestViews>(*window, cache);
    guest_window->attach(views);
    engine = test::make_engine(cache);
    // The hooks below keep this raw pointer, so the window has to outlive the link; TearDown
    // closes the client before it resets the window.
    shell::Shell* w = window.get();
    // Both hooks only post their work, because the forwarder calls them from its own thread and
    // GTK widgets belong to the thread that runs the loop.
    auto started = link::start(
        native, link::Deps{engine, views, native.registry, link::guest_actions()}, [] { return true; },
        Hooks{.focus = [w] { shell::post([w] { gtk_widget_grab_focus(GTK_WIDGET(w->view())); }); },
              .emit = [w](std::string_view name, std::string payload) {
                shell::post([w, name = std::string(name), payload = std::move(payload)] { w->emit(name, payload); });
              }});
    ASSERT_TRUE(started) << started.error().message();
    client = std::move(*started);
    // The monitor is copied into the callback at this moment, so this has to come after
    // link::start and before a test opens a guest.
    views->on_bind([monitor = native.input](GtkWidget* widget, const std::shared_ptr<Guest>& g) {
      bind(widget, g, monitor);
    });
    // An answered command shows that the page's bridge works; the script below needs it to listen.
    ASSERT_TRUE(pump_until([&] { return bridge_call(view, "runtime_status")["ok"] == true; }, 30s));
    // The click listener is registered for the capture phase, so it records a press before the
    // page's own elements can stop it. Tests clear both arrays when they need a fresh count.
    ASSERT_EQ(script(view, R"js(
      window.__cuts = []; window.__clicks = [];
      morvalix.listen('native-browser-shortcut', p => window.__cuts.push(p));
      document.addEventListener('mousedown', e => window.__clicks.push([e.clientX, e.clientY]), true);
      return true;)js"),
              json(true));
    // The server has seen the link connect, so a test may order it to open guests.
    ASSERT_TRUE(pump_until([&] { return !server.upgrades().empty(); }, 30s));
  }

  // Runs even when SetUp stopped at a failed assertion, hence the null checks. The link and guests
  // go first, then the views and engine, and the window only after everything that points into it.
  void TearDown() override {
    if (client) client->close();
    native.registry.close_all();
    guest_window->detach();
    if (views) views->detach();
    if (engine) engine->close();
    window.reset();
    table.reset();
    // The server is asked to exit by itself and then waited for; both results are ignored, since
    // cleaning up goes on either way.
    if (server_program) {
      (void)server.order({{"order", "exit"}, {"status", 0}}, 2s);
      (void)server_program->wait(10s);
    }
    for (auto& [name, v] : saved) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // The request blocks, so it runs on another thread while this one is pumped; the server may need
  // this process to answer before it can reply.
  json order(const json& o) {
    return pumped(std::async(std::launch::async, [this, o] { return server.order(o); }));
  }
  // A guest the server opened, its page set to `html` and loaded.
  std::string open_guest(const std::string& html = "") {
    auto opened = pumped(std::async(std::launch::async, [this] { return server.open_linked("p1"); }));
    if (!opened.contains("guest")) {
      // Records the failure and returns an empty id, since ASSERT macros cannot be used in a
      // function with a result. Callers stop on the empty id.
      ADD_FAILURE() << opened.dump();
      return "";
    }
    const std::string id = opened["guest"];
    // Dumping the HTML as a JSON string quotes and escapes it into a valid script literal. The
    // closing "true" makes the expression's value a small one.
    if (!html.empty()) page(id, "document.documentElement.innerHTML = " + json(html).dump() + "; true");
    return id;
  }
  // Null once the registry no longer has the id, as after the guest is closed.
  std::shared_ptr<Guest> guest(const std::string& id) {
    auto g = native.registry.get(id);
    return g ? *g : nullptr;
  }
  // An expression in the guest's page, its value.
  json page(const std::string& id, const std::string& expression) {
    // Failures come back as a string instead of ending the test, so a comparison with the wanted
    // value fails and can print the reason. A polling caller simply tries again.
    auto g = guest(id);
    if (!g) return "no guest";
    auto r = g->page->engine_call(test::within(10s), "Runtime.evaluate",
                                  {{"expression", expression}, {"returnByValue", true}});
    if (!r) return r.error().message();
    // An expression that yields undefined has no value member and becomes null here.
    return (*r)["result"].value("value", json());
  }
  json call(const std::string& cmd, const json& args) { return bridge_call(view, cmd, args.dump()); }
  json place(const std::string& id, const json& bounds) { return call("native_agent_place", {{"id", id}, {"bounds", bounds}}); }
  // The guest starts 40 down from the window's top, so the window's point (400, 340) is (400, 300)
  // in the guest's page.
  static json area() { return {{"x", 0}, {"y", 40}, {"width", 800}, {"height", 600}}; }
  // Placed and painted: the page is on the screen.
  void show(const std::string& id) {
    // The page's width shows that the new size reached the engine, and mapping shows that the
    // widget is up. Neither proves a painted frame, so a further 300 ms is pumped.
    ASSERT_EQ(place(id, area()), ok_null());
    ASSERT_TRUE(pump_until([&] { return page(id, "innerWidth") == 800; }, 10s));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window->child(id)); }, 5s));
    pump_until([] { return false; }, 300ms);
  }
  // The main window's point on the screen.
  std::pair<int, int> origin() {
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(window->window()), &ox, &oy);
    return {ox, oy};
  }
  Display* display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
  // A click of the user's at a point of the window's content.
  void click(int x, int y, unsigned button = 1) {
    // XTest takes screen positions, so the window's origin is added; the events then pass through
    // the X server like those of a real mouse.
    auto [ox, oy] = origin();
    XTestFakeMotionEvent(display(), -1, ox + x, oy + y, CurrentTime);
    XTestFakeButtonEvent(display(), button, True, CurrentTime);
    XTestFakeButtonEvent(display(), button, False, CurrentTime);
    // Xlib buffers requests, so without the flush the events might not leave before the loop is
    // pumped.
    XFlush(display());
    // The condition never holds, which makes this a fixed wait with the loop running.
    pump_until([] { return false; }, 300ms);
  }
  // Modifiers go down before the key and up after it. A keysym is reduced to its physical key, so
  // case comes from Shift: XK_h alone types "h", and with XK_Shift_L held it types "H".
  void key(KeySym sym, const std::vector<KeySym>& held = {}) {
    Display* d = display();
    for (KeySym m : held) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), False, CurrentTime);
    for (KeySym m : held) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), False, CurrentTime);
    XFlush(d);
    pump_until([] { return false; }, 150ms);
  }
  std::uint32_t pixel(int x, int y) {
    auto [ox, oy] = origin();
    // Reads the root window, so the colour is what the screen shows there, whichever window
    // painted it.
    XImage* img = XGetImage(display(), DefaultRootWindow(display()), ox + x, oy + y, 1, 1, AllPlanes, ZPixmap);
    // A failed read counts as black, which a test looking for red or blue takes as not yet
    // painted.
    if (img == nullptr) return 0;
    const auto p = static_cast<std::uint32_t>(XGetPixel(img, 0, 0)) & 0xffffff;
    XDestroyImage(img);
    return p;
  }
  // Compares each channel with a tolerance of 24: for 0xff0000, a red of 0xe7 still passes and
  // 0xe6 does not.
  bool shows(int x, int y, std::uint32_t rgb) {
    const auto p = pixel(x, y);
    for (int s = 0; s < 24; s += 8) {
      if (std::abs(int((p >> s) & 0xff) - int((rgb >> s) & 0xff)) > 24) return false;
    }
    return true;
  }
  // How many "Native.userInput" the server heard from the guest.
  int inputs(const std::string& id) {
    auto heard = order({{"order", "events", }, {"guest", id}});
    int n = 0;
    // Adds one for each event whose name matches; the other events the server lists are ignored.
    for (const auto& m : heard.value("events", json::array())) n += m == "Native.userInput";
    return n;
  }
  // Asks for the guest on the agent's behalf. The tests take a reply with "changed" as granted and
  // one with "error" as refused, which is the case while the user holds the guest.
  json prepare(const std::string& id) {
    return order({{"order", "prepare"}, {"guest", id}, {"user", false}, {"run_id", "r1"}, {"action", "act"}});
  }
  // The points are in the guest's page, unlike those of click(), which are in the window. An empty
  // object means that both halves were accepted; otherwise the first refused reply is returned.
  json agent_click(const std::string& id, int x, int y) {
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      auto r = order({{"order", "cdp"},
                      {"guest", id},
                      {"method", "Input.dispatchMouseEvent"},
                      {"params", {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}}},
                      {"admitted", true}});
      if (!r.contains("result")) return r;
    }
    return json::object();
  }

  // Declared before server, whose initialiser reads its path.
  morvalix::testing::TempDir tmp;
  // In the order read, one entry per variable; nullopt marks one to unset again.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  morvalix::testing::NativeHostServer server{tmp.path + "/control"};
  std::unique_ptr<morvalix::testing::Process> server_program;
  NativeBrowser native;
  std::shared_ptr<place::Window> guest_window = std::make_shared<place::Window>();
  std::unique_ptr<lifecycle::Runtime> rt;
  std::unique_ptr<commands::Table> table;
  std::unique_ptr<shell::Shell> window;
  std::shared_ptr<shell::GuestViews> views;
  std::shared_ptr<engine::Engine> engine;
  std::unique_ptr<link::Link> client;
  // Borrowed from window, and not to be used once that is reset.
  WebKitWebView* view = nullptr;
};

constexpr const char* kClicks =
    "<body style='margin:0;background:rgb(255,0,0)'><script>window.__clicks=[];"
    "addEventListener('mousedown',e=>__clicks.push([e.clientX,e.clientY]),true)</script></body>";

// Follows one guest through its whole placement: painted, clicked, hidden, placed at the limits,
// captured as a still and finally crashed.
TEST_F(GuestWindow, APlacedGuestShowsItsPageAndTakesTheUsersClicksWhereTheyLand) {
  const std::string g = open_guest();
  ASSERT_FALSE(g.empty());
  page(g, "document.body.style.cssText='margin:0;background:rgb(255,0,0)';window.__clicks=[];"
          "addEventListener('mousedown',e=>__clicks.push([e.clientX,e.clientY]),true);true");
  show(g);
  EXPECT_EQ(page(g, "innerWidth"), 800);
  EXPECT_TRUE(pump_until([&] { return shows(400, 340, 0xff0000); }, 2s)) << std::hex << pixel(400, 340);
  page(g, "document.body.style.background='rgb(0,0,255)';true");
  // A change of colour after the first paint shows that new frames keep reaching the window.
  EXPECT_TRUE(pump_until([&] { return shows(400, 340, 0x0000ff); }, 2s)) << std::hex << pixel(400, 340);

  // Cleared so that the zero checked below speaks of this click alone.
  script(view, "window.__clicks = []; return true;");
  click(400, 340);
  ASSERT_TRUE(pump_until([&] { return page(g, "__clicks.length") == 1; }, 5s));
  const json at = page(g, "__clicks[0]");
  EXPECT_NEAR(at[0].get<double>(), 400, 1);
  // 340 in the window less the guest's top of 40.
  EXPECT_NEAR(at[1].get<double>(), 300, 1);
  EXPECT_EQ(script(view, "return window.__clicks.length;"), 0);

  // Hidden: the same click reaches the interface's page.
  ASSERT_EQ(place(g, nullptr), ok_null());
  pump_until([] { return false; }, 300ms);
  click(400, 340);
  EXPECT_TRUE(pump_until([&] { return script(view, "return window.__clicks.length;") == 1; }, 5s));
  // Still the one click from before, so the hidden guest got nothing.
  EXPECT_EQ(page(g, "__clicks.length"), 1);

  // The array form, the ranges, and the lookups.
  EXPECT_EQ(place(g, json::array({0, 40, 800, 600})), ok_null());
  struct Case {
    const char* name;
    json bounds;
    json want;
  };
  // The sizes and positions are tried at their edges: a width of 16384 passes and 16385 is
  // refused, and an x of -32768 passes while -32769 is refused.
  const std::vector<Case> cases = {
      {"width 0", {{"x", 0}, {"y", 40}, {"width", 0}, {"height", 600}}, refused("invalid_request")},
      {"height -5", {{"x", 0}, {"y", 40}, {"width", 800}, {"height", -5}}, refused("invalid_request")},
      {"width 16385", {{"x", 0}, {"y", 40}, {"width", 16385}, {"height", 600}}, refused("invalid_request")},
      {"x 32769", {{"x", 32769}, {"y", 40}, {"width", 800}, {"height", 600}}, refused("invalid_request")},
      {"x -32769", {{"x", -32769}, {"y", 40}, {"width", 800}, {"height", 600}}, refused("invalid_request")},
      {"width 16384", {{"x", 0}, {"y", 40}, {"width", 16384}, {"height", 600}}, ok_null()},
      {"x -32768", {{"x", -32768}, {"y", 40}, {"width", 800}, {"height", 600}}, ok_null()},
  };
  for (const auto& c : cases) EXPECT_EQ(place(g, c.bounds), c.want) << c.name;
  // NaN has no JSON form: the bridge carries it as null, which the command
  // layer refuses before the command runs.
  const json nan = script(view, "try { await morvalix.invoke('native_agent_place', {id: " + json(g).dump() +
                                    ", bounds: {x: NaN, y: 40, width: 800, height: 600}}); return 'placed'; }"
                                    " catch (e) { return e; }");
  EXPECT_TRUE(nan.is_string() && nan.get<std::string>().starts_with("invalid args `x`")) << nan.dump();
  EXPECT_EQ(place("ng_unknown", area()), refused("browser_not_found"));
  EXPECT_EQ(call("native_agent_still", {{"id", "ng_unknown"}}), refused("browser_not_found"));

  // The still: the view's size.
  ASSERT_EQ(place(g, area()), ok_null());
  // The last accepted case left the guest far off at x -32768, so it is placed again and its size
  // awaited before the still is measured.
  ASSERT_TRUE(pump_until([&] { return page(g, "innerWidth") == 800; }, 10s));
  const json still = call("native_agent_still", {{"id", g}});
  ASSERT_EQ(still["ok"], true) << still.dump();
  const std::string text = still["value"];
  ASSERT_TRUE(text.starts_with("data:image/jpeg;base64,"));
  gsize n = 0;
  // 23 is the length of the "data:image/jpeg;base64," prefix checked above.
  guchar* bytes = g_base64_decode(text.c_str() + 23, &n);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, bytes, n, nullptr) && gdk_pixbuf_loader_close(loader, nullptr));
  // The loader owns this image, so it is measured before the loader is released and is not
  // released itself.
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 800);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 600);
  g_object_unref(loader);
  g_free(bytes);

  // A crashed guest: disconnected while it is still registered, unknown
  // once the server has closed it.
  auto held = guest(g);
  (void)held->page->engine_call(test::within(5s), "Page.crash");
  ASSERT_TRUE(pump_until([&] { return !held->live(); }, 10s));
  const bool registered = guest(g) != nullptr;
  const json after = place(g, area());
  EXPECT_EQ(after, refused(registered ? "browser_native_host_disconnected" : "browser_not_found"));
}

TEST_F(GuestWindow, TheUserTypesSubmitsAndScrollsInAGuest) {
  const std::string g = open_guest();
  ASSERT_FALSE(g.empty());
  // The handler returns false so the form does not navigate, which would wipe window.__sent. The
  // tall block gives the page something to scroll.
  page(g, "document.body.innerHTML = \"<form onsubmit='window.__sent=true;return false'>"
          "<input id=i style='font-size:40px'></form><div style='height:5000px'></div>\";"
          "window.__sent=false; true");
  show(g);
  // Into the input at the top of the page.
  click(20, 60);
  page(g, "document.getElementById('i').focus(); true");
  // Only the first letter is typed with Shift, hence "Hello".
  for (KeySym k : {XK_h, XK_e, XK_l, XK_l, XK_o}) key(k, k == XK_h ? std::vector<KeySym>{XK_Shift_L} : std::vector<KeySym>{});
  EXPECT_TRUE(pump_until([&] { return page(g, "document.getElementById('i').value") == "Hello"; }, 5s))
      << page(g, "document.getElementById('i').value");
  // A form with a single text field submits on Enter without needing a button.
  key(XK_Return);
  EXPECT_TRUE(pump_until([&] { return page(g, "window.__sent") == true; }, 5s));
  auto [ox, oy] = origin();
  XTestFakeMotionEvent(display(), -1, ox + 400, oy + 400, CurrentTime);
  // X reports one step of the wheel downwards as a press and release of button 5.
  XTestFakeButtonEvent(display(), 5, True, CurrentTime);
  XTestFakeButtonEvent(display(), 5, False, CurrentTime);
  XFlush(display());
  // page() may return an error string, so the type is checked before the number is read.
  EXPECT_TRUE(pump_until([&] { return page(g, "scrollY").is_number() && page(g, "scrollY").get<double>() > 0; }, 5s));
}

// Handing over happens once per prepare: the first click is reported to the server, and later ones
// find the guest already the user's.
TEST_F(GuestWindow, OnlyTheUsersFirstTouchOfAPreparedGuestHandsItOver) {
  const std::string g = open_guest();
  ASSERT_FALSE(g.empty());
  show(g);
  ASSERT_TRUE(prepare(g).contains("changed"));
  EXPECT_EQ(inputs(g), 0);
  click(400, 340);
  EXPECT_TRUE(pump_until([&] { return inputs(g) == 1; }, 5s));
  // The agent's admission is void.
  EXPECT_EQ(agent_click(g, 10, 10), (json{{"error", "browser_native_admission_required"}}));
  click(400, 340);
  // Beyond the area's right edge at 800 and its bottom edge at 640.
  click(1000, 800);  // the interface, outside every guest
  // Time for a wrong second report to arrive; checking at once could pass too early.
  pump_until([] { return false; }, 500ms);
  EXPECT_EQ(inputs(g), 1);
  // Handed back, the agent's own clicks never take it.
  ASSERT_EQ(order({{"order", "control"}, {"guest", g}, {"action", "hand_back"}}), json::object());
  ASSERT_TRUE(prepare(g).contains("changed"));
  // This click goes through the engine and not the X server, so it does not count as the user's
  // input.
  EXPECT_EQ(agent_click(g, 400, 300), json::object());
  pump_until([] { return false; }, 500ms);
  EXPECT_EQ(inputs(g), 1);
}

// Ctrl+W is tried first by itself because it both reaches the interface and takes the guest; the
// table then covers shortcuts that leave the guest alone and key combinations that are not
// shortcuts.
TEST_F(GuestWindow, ShortcutsTypedInAGuestGoToTheInterface) {
  const std::string g = open_guest();
  ASSERT_FALSE(g.empty());
  // Releases are recorded with an "up:" prefix, so a page that saw only half of a key press can be
  // noticed.
  page(g, "window.__keys=[];addEventListener('keydown',e=>__keys.push(e.key),true);"
          "addEventListener('keyup',e=>__keys.push('up:'+e.key),true);true");
  show(g);
  click(400, 340);  // the user holds it now, focused
  ASSERT_TRUE(prepare(g).contains("error"));  // under the user's control
  ASSERT_EQ(order({{"order", "control"}, {"guest", g}, {"action", "hand_back"}}), json::object());
  ASSERT_TRUE(prepare(g).contains("changed"));
  // Counted after the click above, which was itself reported, so that only the shortcut's own
  // hand-over is measured.
  const int before = inputs(g);
  page(g, "__keys=[];true");
  script(view, "window.__cuts = []; return true;");

  key(XK_w, {XK_Control_L});
  // Builds the payload that Shortcut::json() writes. For the Ctrl shortcuts its control member is
  // false, as read() sets it.
  auto shortcut = [&](const char* key, bool shift, bool control) {
    return json{{"guest", g}, {"key", key}, {"shift", shift}, {"control", control}};
  };
  ASSERT_TRUE(pump_until([&] { return script(view, "return window.__cuts.length;") == 1; }, 5s));
  EXPECT_EQ(script(view, "return window.__cuts[0];"), shortcut("w", false, false));
  EXPECT_TRUE(pump_until([&] { return inputs(g) == before + 1; }, 5s));
  // The modifier's own press is the page's; the shortcut's key, down or
  // up, is not.
  EXPECT_EQ(page(g, "__keys.filter(k => !k.endsWith('Control'))"), json::array());
  // The interface's view has the keyboard now; the guest gets it back, and
  // the agent the guest, so a hand-over shows.
  auto refocus = [&] {
    gtk_widget_grab_focus(window->child(g));
    pump_until([] { return false; }, 100ms);
  };
  refocus();
  // Ctrl+W gave the guest to the user, so it is returned and prepared again before the table
  // starts.
  ASSERT_EQ(order({{"order", "control"}, {"guest", g}, {"action", "hand_back"}}), json::object());
  ASSERT_TRUE(prepare(g).contains("changed"));
  const int held = inputs(g);

  struct Case {
    const char* name;
    KeySym key;
    std::vector<KeySym> held;
    json cut;          // null: none
    const char* seen;  // the page's key when it is none
  };
  // The last five match no rule in read(): Ctrl+Super+B has both modifiers, Alt rules out Ctrl+W,
  // and the others have Shift missing or one too many.
  const std::vector<Case> cases = {
      {"ctrl+t", XK_t, {XK_Control_L}, shortcut("t", false, false), nullptr},
      {"ctrl+l", XK_l, {XK_Control_L}, shortcut("l", false, false), nullptr},
      {"ctrl+shift+b", XK_b, {XK_Control_L, XK_Shift_L}, shortcut("B", true, false), nullptr},
      {"ctrl+shift+return", XK_Return, {XK_Control_L, XK_Shift_L}, shortcut("Enter", true, false), nullptr},
      {"super+b", XK_b, {XK_Super_L}, shortcut("b", false, true), nullptr},
      {"ctrl+b", XK_b, {XK_Control_L}, nullptr, "b"},
      {"ctrl+return", XK_Return, {XK_Control_L}, nullptr, "Enter"},
      {"super+shift+b", XK_b, {XK_Super_L, XK_Shift_L}, nullptr, "B"},
      {"ctrl+super+b", XK_b, {XK_Control_L, XK_Super_L}, nullptr, "b"},
      {"alt+ctrl+w", XK_w, {XK_Alt_L, XK_Control_L}, nullptr, "w"},
  };
  // The order of the cases matters. Keys that reach the page take the guest, so the shortcuts,
  // which are checked against an unchanged count, have to come first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(view, "window.__cuts = []; return true;");
    page(g, "__keys=[];true");
    key(c.key, c.held);
    // Long enough for a shortcut sent by mistake to show up before the empty list is checked.
    pump_until([] { return false; }, 300ms);
    if (c.cut.is_null()) {
      EXPECT_EQ(script(view, "return window.__cuts;"), json::array());
      EXPECT_TRUE(pump_until([&] { return page(g, "__keys.includes(" + json(c.seen).dump() + ")") == true; }, 3s))
          << page(g, "__keys");
    } else {
      EXPECT_TRUE(pump_until([&] { return script(view, "return window.__cuts.length;") == 1; }, 3s));
      EXPECT_EQ(script(view, "return window.__cuts[0];"), c.cut);
      // Strips the release prefix and keeps single characters and Enter, so the modifiers' own
      // events do not matter.
      EXPECT_EQ(page(g, "__keys.map(k => k.replace('up:', '')).filter(k => k.length == 1 || k == 'Enter')"),
                json::array());
      // These shortcuts leave the guest with the agent.
      EXPECT_EQ(inputs(g), held);
      // Forwarding the shortcut moved the keyboard to the interface, and without this the next
      // case would not be typed into the guest.
      refocus();
    }
  }
  // Ctrl+B reached the page and took the guest, once.
  EXPECT_EQ(inputs(g), held + 1);
  // Ctrl+B reached the page, so it took the guest once more after its prepare.
  ASSERT_TRUE(prepare(g).contains("error"));
}

TEST_F(GuestWindow, ThePagesDialogIsTheUsersToAnswer) {
  const std::string g = open_guest();
  ASSERT_FALSE(g.empty());
  show(g);
  ASSERT_TRUE(prepare(g).contains("changed"));
  // The alert runs from a timer because it blocks the page's script; called directly, it would
  // keep this evaluation from returning.
  page(g, "window.__after=false;setTimeout(()=>{alert('hello');window.__after=true},0);true");
  // The dialog by itself hands the guest to the user, before anything is clicked.
  ASSERT_TRUE(pump_until([&] { return inputs(g) == 1; }, 5s));
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until(
      [&] {
        // The list belongs to the caller and is freed below, but the windows in it do not.
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next) {
          if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
        }
        g_list_free(tops);
        return dialog != nullptr;
      },
      5s));
  // Tied to the main window, so the dialog stays with the interface it came from.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window->window()));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  EXPECT_TRUE(pump_until([&] { return !guest(g)->page->state().dialog; }, 5s));
  // Set only after alert() returns, so the page's script did go on.
  EXPECT_TRUE(pump_until([&] { return page(g, "window.__after") == true; }, 5s));
}

// Fills the queue while the forwarder is held, then sends one shortcut too many. Ctrl+T is used
// because takes() is false for it.
TEST_F(GuestWindow, AShortcutTheForwarderCannotTakeClosesTheLink) {
  const std::string g = open_guest();
  ASSERT_FALSE(g.empty());
  show(g);
  click(400, 340);
  // Held before the first key, so the forwarder removes nothing and the count is exact.
  native.input->hold(true);
  const auto upgrades = server.upgrades().size();
  for (int i = 0; i < 64; ++i) key(XK_t, {XK_Control_L});
  // With 64 waiting, nothing has been refused yet.
  EXPECT_TRUE(guest(g) && guest(g)->live());
  // The 65th finds the queue full and offer() returns false, after which the guests are gone.
  key(XK_t, {XK_Control_L});
  EXPECT_TRUE(pump_until([&] { return native.registry.all().empty(); }, 10s));
  // Another upgrade beyond the earlier count shows that the link connected again.
  EXPECT_TRUE(pump_until([&] { return server.upgrades().size() > upgrades; }, 10s));
  // Let go, the forwarder hands on the 64 it holds.
  script(view, "window.__cuts = []; return true;");
  // The same monitor is still in use after the reconnection, with its queue intact.
  native.input->hold(false);
  EXPECT_TRUE(pump_until([&] { return script(view, "return window.__cuts.length;") == 64; }, 10s));
}

}  // namespace
}  // namespace morvalix::desktop::native_browser::input
