// The tabs in a real window "main", called through the page's bridge as the
// interface calls them, over pages of a loopback server.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/commands/build.h"
#include "apps/desktop/src/native_tabs/native_tabs.h"
#include "apps/desktop/src/shell/shell.h"
#include "apps/desktop/src/shell/tab_window.h"
#include "apps/desktop/src/shell/test_client.h"
#include "server/internal/browser/browsertest/browsertest.h"
#include "tests/support/process.h"
#include "tests/support/env.h"

// Last: the X headers' macros (Status, None, True...) would clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace morvalix::desktop::native_tabs {
namespace {

using namespace std::chrono_literals;
using browser::browsertest::Loopback;
using nlohmann::json;
using shell::bridge_call;
using shell::pump_until;
using shell::pumped;
// Runs a function body in a view and gives back what it returns as JSON; the bodies below use both
// `return` and `await`.
constexpr auto script = shell::script_value;

// Ignores the request to exit, so that no command can end the test process.
struct NoExit : lifecycle::commands::App {
  void exit(int) override {}
};

// The shape of a bridge answer: a command without a result gives a null value, and a refused one
// (below) its error code as a plain string.
json ok_null() { return json{{"ok", true}, {"value", nullptr}}; }
json refused(const std::string& code) { return json{{"ok", false}, {"value", code}}; }

// Opens the real shell on a temporary home, with the command table and the fixture sharing one
// `NativeTabs`. A test can therefore send a command through the page and then look at the very
// view it made.
class NativeTabWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unlike gtk_init, this returns false without a display instead of ending the process, so the
    // failure gets a message.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under desktop_session.sh";
    // Saved before the first change, so that TearDown can put back the values the process started
    // with.
    saved.save({"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "MORVALIX_INSTANCE",
                             "MORVALIX_CONNECTION_FILE"});
    ::setenv("HOME", tmp.path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp.path + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp.path + "/cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp.path + "/config").c_str(), 1);
    ::setenv("MORVALIX_INSTANCE", "stable", 1);
    ::unsetenv("MORVALIX_CONNECTION_FILE");
    auto folders = shell::web_folders("org.morvalix.tabtest");
    ASSERT_TRUE(folders);
    ASSERT_TRUE(shell::private_web_folders(*folders));
    // The application's cache folder is one level above the web cache. `TabWindow` gets this path,
    // and the tabs' profiles are expected under its "cef" folder.
    cache = folders->cache.parent_path();
    rt = std::make_unique<lifecycle::Runtime>(std::filesystem::path(tmp.path) / "bin");
    table = std::make_unique<commands::Table>(
        commands::build(std::make_shared<NoExit>(), *rt, std::make_shared<notify_open::Notifier>(),
                        std::make_shared<terminal::Registry>(), std::make_shared<updater::Updater>(updater::Settings{}),
                        tabs));
    auto opened = shell::Shell::open(*table, *folders);
    ASSERT_TRUE(opened) << opened.error().message();
    window = std::move(*opened);
    tab_window = std::make_shared<shell::TabWindow>(*window, cache);
    tabs->attach(tab_window);
    view = window->view();
    // The page has to load before its bridge answers, so the command is repeated until it
    // succeeds. pump_until keeps the main loop turning meanwhile, without which no reply could
    // arrive.
    ASSERT_TRUE(pump_until([&] { return bridge_call(view, "runtime_status")["ok"] == true; }, 30s));
    // The tests' own ears on the page's events.
    ASSERT_EQ(script(view, R"js(
      window.__tabs = [];
      for (const name of ['native-tab-changed', 'native-tab-opened'])
        morvalix.listen(name, p => window.__tabs.push([name, p]));
      return true;)js"),
              json(true));
  }
  void TearDown() override {
    // `tabs` holds a share of the tab window too, so dropping the fixture's pointer would not end
    // it. It is detached first because it was built on *window, which goes next; the table goes
    // after the shell that was opened with it.
    tab_window->detach();
    window.reset();
    table.reset();
    saved.restore();
  }

  json call(const std::string& cmd, const json& args) { return bridge_call(view, cmd, args.dump()); }
  json events() { return script(view, "return window.__tabs;"); }
  // Called before a step whose event may look like an earlier one, since `heard` searches
  // everything recorded so far.
  void forget_events() { script(view, "window.__tabs = []; return true;"); }
  // Until the page heard `want` among its events.
  bool heard(const json& want, std::chrono::milliseconds limit = 15s) {
    return pump_until(
        [&] {
          // The whole pair of name and payload is compared, so a missing or additional key is no
          // match. The order of keys does not count, because nlohmann::json keeps objects sorted.
          for (const auto& e : events()) {
            if (e == want) return true;
          }
          return false;
        },
        limit);
  }
  // Tests compare this with a count taken before, so whatever else the layer holds does not
  // matter. The list belongs to the caller, the widgets in it do not.
  std::size_t children() {
    GList* list = gtk_container_get_children(GTK_CONTAINER(window->layer()));
    const std::size_t n = g_list_length(list);
    g_list_free(list);
    return n;
  }
  // Null when the registry has no such tab.
  WebKitWebView* tab_view(const std::string& id) {
    auto tab = tabs->get(id);
    return tab ? WEBKIT_WEB_VIEW(tab->view) : nullptr;
  }
  static json open_args(const std::string& id, const std::string& project, const std::string& url) {
    return json{{"tab", {{"id", id}, {"project", project}, {"url", url},
                         {"bounds", {{"x", 0}, {"y", 40}, {"width", 800}, {"height", 600}}}}}};
  }
  // A click of the user's, through the X server, at a point of the view.
  void click(GtkWidget* widget, int x, int y) {
    gtk_window_present(GTK_WINDOW(window->window()));
    // A condition that is never true turns pump_until into a plain wait with the main loop
    // running; here the window gets time to come to the front.
    pump_until([] { return false; }, 200ms);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    // A widget without a GdkWindow of its own reports its parent's, so the origin is the parent's
    // and the widget's offset inside it must be added. With its own window the origin is already
    // right.
    if (!gtk_widget_get_has_window(widget)) {
      ox += a.x;
      oy += a.y;
    }
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // XTest input comes from the X server like a real pointer's, so the engine treats the click as
    // the user's. Screen -1 is the one the pointer is on, and CurrentTime means no delay.
    XTestFakeMotionEvent(d, -1, ox + x, oy + y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    // Sends the buffered requests to the server. The click takes effect once the caller runs the
    // main loop again.
    XFlush(d);
  }

  morvalix::testing::TempDir tmp;
  morvalix::testing::SavedEnv saved;
  std::filesystem::path cache;
  std::shared_ptr<NativeTabs> tabs = std::make_shared<NativeTabs>();
  std::unique_ptr<lifecycle::Runtime> rt;
  std::unique_ptr<commands::Table> table;
  std::unique_ptr<shell::Shell> window;
  std::shared_ptr<shell::TabWindow> tab_window;
  WebKitWebView* view = nullptr;
};

// The fixed boxes make the click points certain: the web link covers y 0 to 100 and the mail link
// y 200 to 300, so (20, 20) hits the first and (20, 220) the second.
const char* kLinks =
    "<style>a{position:absolute;left:0;width:300px;height:100px;display:block}</style>"
    "<a id=web target=_blank style='top:0' href='/b'>web</a>"
    "<a id=mail target=_blank style='top:200px' href='mailto:someone@example.test'>mail</a>";

TEST_F(NativeTabWindow, OpenEventsLinksAndNavigation) {
  Loopback site([](const std::string& head) {
    // The space after the path ends the match at exactly "/a"; every other request gets page B.
    if (head.starts_with("GET /a ")) return Loopback::ok("text/html", std::string("<title>A</title>") + kLinks);
    return Loopback::ok("text/html", "<title>B</title><p>b</p>");
  });
  const std::string a = site.url("/a");
  // Same page as `a` with the scheme in capitals. The events must name `a`, which shows that the
  // tab loads the serialised address and not the text it was given.
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(site.port()) + "/a";
  const std::size_t before = children();
  ASSERT_EQ(call("native_tab_open", open_args("t1", "p", upper)), ok_null());
  ASSERT_EQ(children(), before + 1);
  // Null marks what an event does not report: loading events carry the address without a title,
  // and the title event carries neither address nor loading state.
  ASSERT_TRUE(heard({"native-tab-changed", {{"id", "t1"}, {"url", a}, {"title", nullptr}, {"loading", false}}}));
  ASSERT_TRUE(heard({"native-tab-changed", {{"id", "t1"}, {"url", nullptr}, {"title", "A"}, {"loading", nullptr}}}));
  // The start came first, and every event has its four keys in order.
  const json first = events().at(0);
  EXPECT_EQ(first, (json{"native-tab-changed", {{"id", "t1"}, {"url", a}, {"title", nullptr}, {"loading", true}}}));
  // Turned into text inside the page, because the order of keys is lost once the value is a json
  // object on this side.
  EXPECT_EQ(script(view, "return JSON.stringify(window.__tabs[0][1]);"),
            json("{\"id\":\"t1\",\"url\":\"" + a + "\",\"title\":null,\"loading\":true}"));

  GtkWidget* widget = window->child("tab-t1");
  ASSERT_NE(widget, nullptr);
  // The layer's child is the frame, found by the label "tab-" plus the id, and the view sits
  // inside it.
  EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(tab_view("t1"))), widget);
  EXPECT_TRUE(gtk_widget_get_visible(widget));
  // Opened again, with another page: the same tab, its page kept.
  ASSERT_EQ(call("native_tab_open", open_args("t1", "p", site.url("/b"))), ok_null());
  EXPECT_EQ(children(), before + 1);
  EXPECT_EQ(window->child("tab-t1"), widget);
  // That nothing happens can only be shown by waiting: a load of /b started by mistake would have
  // changed the address by then.
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(tab_view("t1"))), a);

  // A link with a target: told to the interface, no window of the engine's.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(tab_view("t1"))) == 800; }, 5s));
  forget_events();
  click(GTK_WIDGET(tab_view("t1")), 20, 20);
  ASSERT_TRUE(heard({"native-tab-opened", {{"from", "t1"}, {"url", site.url("/b")}}}));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(tab_view("t1"))), a);
  // WebKit asks the application for a view when a link has a target; the unchanged count shows
  // that none was added to the layer.
  EXPECT_EQ(children(), before + 1);
  // A mailto link with a target, and a step to a file: nothing at all.
  forget_events();
  click(GTK_WIDGET(tab_view("t1")), 20, 220);
  script(tab_view("t1"), "location.href = 'file:///etc/hostname'; return true;");
  pump_until([] { return false; }, 1s);
  EXPECT_EQ(events(), json::array());
  EXPECT_EQ(std::string(webkit_web_view_get_uri(tab_view("t1"))), a);
  // GTK lists hidden toplevels too, so only the visible ones are counted. One is the shell's
  // window; a second would be a popup.
  GList* tops = gtk_window_list_toplevels();
  int shown = 0;
  for (GList* l = tops; l; l = l->next) shown += gtk_widget_get_visible(GTK_WIDGET(l->data)) ? 1 : 0;
  g_list_free(tops);
  EXPECT_EQ(shown, 1);

  // Going: checked after the lookup, back on a fresh history does nothing,
  // an address beats an action.
  EXPECT_EQ(call("native_tab_go", {{"id", "t1"}, {"to", {{"url", "about:blank"}}}}), refused("url_invalid"));
  // With both the id and the address wrong, the id is reported.
  EXPECT_EQ(call("native_tab_go", {{"id", "nope"}, {"to", {{"url", "about:blank"}}}}), refused("tab_missing"));
  EXPECT_EQ(call("native_tab_go", {{"id", "t1"}, {"to", {{"action", "back"}}}}), ok_null());
  pump_until([] { return false; }, 500ms);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(tab_view("t1"))), a);
  forget_events();
  EXPECT_EQ(call("native_tab_go", {{"id", "t1"}, {"to", {{"url", site.url("/b")}, {"action", "reload"}}}}), ok_null());
  ASSERT_TRUE(
      heard({"native-tab-changed", {{"id", "t1"}, {"url", site.url("/b")}, {"title", nullptr}, {"loading", false}}}));
  // Back and forward walk the history the tab made.
  EXPECT_EQ(call("native_tab_go", {{"id", "t1"}, {"to", {{"action", "back"}}}}), ok_null());
  // The command answers before the page has changed, so the address is polled. The history is now
  // /a, /b.
  ASSERT_TRUE(pump_until([&] { return std::string(webkit_web_view_get_uri(tab_view("t1"))) == a; }, 10s));
  EXPECT_EQ(call("native_tab_go", {{"id", "t1"}, {"to", {{"action", "forward"}}}}), ok_null());
  ASSERT_TRUE(
      pump_until([&] { return std::string(webkit_web_view_get_uri(tab_view("t1"))) == site.url("/b"); }, 10s));
  // Needed because the same event for /b was recorded when the tab first went there, and `heard`
  // would take that one for the reload's.
  forget_events();
  EXPECT_EQ(call("native_tab_go", {{"id", "t1"}, {"to", {{"action", "reload"}}}}), ok_null());
  ASSERT_TRUE(
      heard({"native-tab-changed", {{"id", "t1"}, {"url", site.url("/b")}, {"title", nullptr}, {"loading", false}}}));
}

TEST_F(NativeTabWindow, RefusalsPlacingStillsAndClosing) {
  Loopback site([](const std::string&) {
    // One flat colour without a margin, so that any pixel of the still has a known value.
    return Loopback::ok("text/html", "<body style='margin:0;background:rgb(0,0,255)'></body>");
  });
  const std::size_t before = children();
  for (const char* id : {"", "a b", "a/b"}) {
    EXPECT_EQ(call("native_tab_open", open_args(id, "p", site.url("/"))), refused("tab_invalid")) << id;
  }
  for (const char* url : {"file:///etc/hostname", "about:blank", "data:text/html,x", "javascript:1", "example.test/x"}) {
    EXPECT_EQ(call("native_tab_open", open_args("ok", "p", url)), refused("url_invalid")) << url;
    // With both wrong, the address is reported before the id.
    EXPECT_EQ(call("native_tab_open", open_args("a b", "p", url)), refused("url_invalid")) << url;
  }
  json huge = open_args("t3", "p", site.url("/"));
  // A valid JSON number that no int can hold, so it gets past the argument reader and is refused
  // by the bounds check.
  huge["tab"]["bounds"]["width"] = 1e300;
  EXPECT_EQ(call("native_tab_open", huge), refused("invalid_request"));
  EXPECT_EQ(children(), before);

  // Two opens of one new id at once: one view.
  const std::string both = "return await Promise.all([0, 1].map(() => morvalix.invoke('native_tab_open', " +
                           open_args("t2", "p", site.url("/")).dump() + ")));";
  // `invoke` resolves to the bare value, here null for both calls: the second one finds the tab of
  // the first and succeeds without building another.
  EXPECT_EQ(script(view, both), json::array({nullptr, nullptr}));
  EXPECT_EQ(children(), before + 1);

  GtkWidget* widget = window->child("tab-t2");
  ASSERT_NE(widget, nullptr);
  // Null bounds hide the tab without closing it, and so do absent ones below; the entry stays in
  // the registry and later bounds show the same widget again.
  EXPECT_EQ(call("native_tab_place", {{"id", "t2"}, {"bounds", nullptr}}), ok_null());
  EXPECT_FALSE(gtk_widget_get_visible(widget));
  EXPECT_TRUE(tabs->get("t2"));
  EXPECT_EQ(call("native_tab_place", {{"id", "t2"}}), ok_null());
  EXPECT_EQ(call("native_tab_place", {{"id", "t2"}, {"bounds", {10, 50, 320, 240}}}), ok_null());
  EXPECT_TRUE(gtk_widget_get_visible(widget));
  int x = 0, y = 0, w = 0, h = 0;
  // The position is a property the layer keeps for its child and the size is the widget's own
  // request. Both are set at once, while the allocation follows in a later turn of the main loop.
  gtk_container_child_get(GTK_CONTAINER(window->layer()), widget, "x", &x, "y", &y, nullptr);
  gtk_widget_get_size_request(widget, &w, &h);
  EXPECT_EQ((std::array<int, 4>{x, y, w, h}), (std::array<int, 4>{10, 50, 320, 240}));
  EXPECT_EQ(call("native_tab_place", {{"id", "t2"}, {"bounds", {{"x", 0}, {"y", -1e300}, {"width", 1}, {"height", 1}}}}),
            refused("invalid_request"));
  EXPECT_EQ(call("native_tab_place", {{"id", "zz"}, {"bounds", nullptr}}), refused("tab_missing"));

  // The still is the view's visible page as a JPEG of its size.
  GtkWidget* tab = GTK_WIDGET(tab_view("t2"));
  // The still has the size of the allocation, so it must have reached 320 before one is taken.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(tab) == 320; }, 5s))
      << gtk_widget_get_allocated_width(tab) << "x" << gtk_widget_get_allocated_height(tab);
  // A still taken earlier could show the view before its blue page was drawn.
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(tab)); }, 10s));
  const json still = call("native_tab_still", {{"id", "t2"}});
  ASSERT_EQ(still["ok"], true) << still.dump();
  const std::string text = still["value"];
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_TRUE(text.starts_with(prefix)) << text.substr(0, 40);
  gsize n = 0;
  guchar* bytes = g_base64_decode(text.substr(prefix.size()).c_str(), &n);
  ASSERT_GT(n, 3u);
  // A JPEG begins with the bytes FF D8, and the next marker starts with FF.
  EXPECT_EQ((std::array<int, 3>{bytes[0], bytes[1], bytes[2]}), (std::array<int, 3>{0xff, 0xd8, 0xff}));
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, bytes, n, nullptr));
  // Closing finishes the decoding and reports a truncated image. The pixbuf is borrowed from the
  // loader, so `image` and `mid` are valid until the loader is released.
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  g_free(bytes);
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 320);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 240);
  // The middle pixel: row 120 times the rowstride plus column 160 times the channels. The
  // rowstride is asked for because rows may be padded beyond 320 pixels.
  const guchar* mid = gdk_pixbuf_get_pixels(image) + (gdk_pixbuf_get_height(image) / 2) * gdk_pixbuf_get_rowstride(image) +
                      (gdk_pixbuf_get_width(image) / 2) * gdk_pixbuf_get_n_channels(image);
  // JPEG is lossy, so red is only near 0 and blue near 255.
  EXPECT_LT(mid[0], 16);
  EXPECT_GT(mid[2], 239);
  g_object_unref(loader);

  // Asked for no format, the back end still answers a PNG.
  auto devtools = tabs->get("t2")->devtools;
  // The request waits for an answer that needs the main loop, so it runs on another thread while
  // `pumped` turns the loop here.
  auto png = pumped(std::async(std::launch::async, [&] {
    return webview_devtools::request(devtools, "Page.captureScreenshot", json::object());
  }));
  ASSERT_TRUE(png) << png.error().message();
  gchar* decoded = reinterpret_cast<gchar*>(g_base64_decode((*png)["data"].get<std::string>().c_str(), &n));
  // The eight bytes of the PNG signature; the minimum keeps a shorter answer from being read past
  // its end.
  EXPECT_EQ(std::string(decoded, std::min<gsize>(n, 8)), "\x89PNG\r\n\x1a\n");
  g_free(decoded);

  EXPECT_EQ(call("native_tab_close", {{"id", "t2"}}), ok_null());
  // Closing a tab that is already gone succeeds, so the interface may repeat the command.
  EXPECT_EQ(call("native_tab_close", {{"id", "t2"}}), ok_null());
  EXPECT_EQ(children(), before);
  EXPECT_EQ(call("native_tab_still", {{"id", "t2"}}), refused("tab_missing"));
}

TEST_F(NativeTabWindow, ProjectsKeepTheirCookiesApart) {
  Loopback site([](const std::string& head) {
    if (head.starts_with("GET /set ")) return Loopback::ok("text/html", "<p>set</p>", "Set-Cookie: seen=yes; Path=/\r\n");
    return Loopback::ok("text/html", "<p>read</p>");
  });
  const auto cookie_of = [&](const std::string& path) {
    for (const auto& head : site.heads()) {
      if (head.starts_with("GET " + path + " ")) return head.find("seen=yes") != std::string::npos;
    }
    // Without this failure a request that never came would look like one without a cookie, and the
    // check on /other would pass for nothing.
    ADD_FAILURE() << path << " was never asked for";
    return false;
  };
  // Waits for the end of the load, so that the answer with the cookie has been handled before the
  // next tab asks for its page.
  const auto loaded = [&](const std::string& id, const std::string& url) {
    return heard({"native-tab-changed", {{"id", id}, {"url", url}, {"title", nullptr}, {"loading", false}}});
  };
  const std::string project = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  ASSERT_EQ(call("native_tab_open", open_args("p1", project, site.url("/set"))), ok_null());
  ASSERT_TRUE(loaded("p1", site.url("/set")));
  ASSERT_EQ(call("native_tab_open", open_args("p2", project, site.url("/again"))), ok_null());
  ASSERT_TRUE(loaded("p2", site.url("/again")));
  ASSERT_EQ(call("native_tab_open", open_args("q1", "q", site.url("/other"))), ok_null());
  ASSERT_TRUE(loaded("q1", site.url("/other")));
  EXPECT_TRUE(cookie_of("/again"));
  // Same host, and cookies ignore the port, so only the separate profile of project "q" can keep
  // the cookie from being sent.
  EXPECT_FALSE(cookie_of("/other"));
  // A tab's page reaches no bridge of the shell, and its asks for the
  // user's devices and notices are turned down.
  WebKitWebView* tab = tab_view("q1");
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(script(tab, "return typeof (window.webkit && window.webkit.messageHandlers && "
                        "window.webkit.messageHandlers.morvalix);"),
            json("undefined"));
  EXPECT_EQ(script(tab, "return await Notification.requestPermission();"), json("denied"));
  // Only a refusal of permission gives "denied". A failure for another reason, such as no position
  // being available, returns its code and fails the test.
  EXPECT_EQ(script(tab, R"js(return await new Promise(done => navigator.geolocation.getCurrentPosition(
                                 () => done('granted'), e => done(e.code === e.PERMISSION_DENIED ? 'denied' : 'other:' + e.code))))js"),
            json("denied"));
  // The profiles are the "User-" folders beside the guests'.
  EXPECT_TRUE(pump_until(
      [&] { return std::filesystem::exists(cache / "cef" / "User-6f9619ff8b86d011b42d00c04fc964ff"); }, 5s));
}

}  // namespace
}  // namespace morvalix::desktop::native_tabs
