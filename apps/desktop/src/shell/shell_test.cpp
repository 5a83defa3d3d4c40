#include "apps/desktop/src/shell/shell.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/src/bundle/bundle.h"
#include "apps/desktop/src/commands/build.h"
#include "apps/desktop/src/commands/clips.h"
#include "apps/desktop/src/commands/feedback.h"
#include "apps/desktop/src/connection/connection.h"
#include "apps/desktop/src/lifecycle/health/health.h"
#include "apps/desktop/src/shell/program_home_test.h"
#include "apps/desktop/src/shell/run.h"
#include "apps/desktop/src/shell/test_client.h"
#include "apps/desktop/src/webview_devtools/observer.h"
#include "apps/desktop/src/terminal/server/leases.h"
#include "apps/desktop/src/terminal/test_support.h"
#include "common/runtime/instance.h"

#include "tests/support/http_client.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"
#include "tests/support/env.h"

namespace morvalix::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

unsigned mode(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}


// The body of an async function run in the page's main world; its result
// as JSON text, or "error: ..." when it threw.
std::string page_eval(WebKitWebView* view, const std::string& body) {
  const Script got = run_script(view, body);
  return got.ok ? got.text : "error: " + got.text;
}

// A call through the page's bridge: {"ok":..., "value":...}.
json invoke(WebKitWebView* view, const std::string& cmd, const std::string& args = "{}") {
  auto text = page_eval(view, "try { return {ok: true, value: await morvalix.invoke(" + json(cmd).dump() + ", " +
                                  args + ")}; } catch (e) { return {ok: false, value: e}; }");
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return json{{"ok", false}, {"value", text}};
  return j;
}


// A script's JSON result; a failed script fails the test with its text.
json parsed(const std::string& text) {
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << text;
  return j;
}

// The view shows a page of the bundle (its router keeps its place after "#").
bool on_bundle(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(kPageUri);
}

// The bundle's bridge is up, the shell has drawn its first screen and the
// test client is beside the bridge; `also` holds in the same document (one
// script, so a page replaced meanwhile cannot answer half of it).
bool with_client(WebKitWebView* view, const std::string& also = "true") {
  return page_eval(view, "if (!(" + also + ")) return 'not yet';" + kTestClient) == "\"object\"";
}

struct CountingApp : lifecycle::commands::App {
  void exit(int status) override {
    last = status;
    ++exits;
  }
  std::atomic<int> exits{0};
  std::atomic<int> last{-1};
};

// GLib reads the XDG data and cache folders once per process, when the
// first test of this binary that uses GLib asks (a window, an icon, a desktop
// entry): every test here sees the same ones, set before the first test.
class XdgFolders : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("desktop-xdg-" + std::to_string(::getpid()));
    fs::create_directories(dir / "applications");
    fs::create_directories(dir / "cache");
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};
[[maybe_unused]] ::testing::Environment* const xdg_folders = ::testing::AddGlobalTestEnvironment(new XdgFolders);

// The window and its page in this process, over the real services started
// from a folder of links to the built programs. The stand-in folder handler
// lies in the process's data folder.
class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The data folder GLib took when it first asked, which is the one GIO
    // reads desktop entries from: a test that ran before may have set
    // another than XdgFolders' for its own files.
    xdg_ = g_get_user_data_dir();
    fs::create_directories(xdg_ / "applications");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  }

  void SetUp() override {
    root_ = home_.open("window");
    data_ = root_ / "config" / "morvalix";
  }
  void TearDown() override {
    home_.restore();
    fs::remove_all(root_);
  }

  static fs::path xdg_;
  fs::path root_;
  fs::path data_;
  ProgramHome home_;
};

fs::path Window::xdg_;

TEST(WebFolders, ComeFromTheXdgFoldersOrHome) {
  morvalix::testing::SavedEnv saved{"XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"};
  ::setenv("XDG_DATA_HOME", "/d", 1);
  ::setenv("XDG_CACHE_HOME", "/c", 1);
  ::setenv("HOME", "/h", 1);
  auto f = web_folders("com.example.app");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, fs::path("/d/com.example.app/webkit"));
  EXPECT_EQ(f->cache, fs::path("/c/com.example.app/webkit"));
  // Relative XDG values do not count.
  ::setenv("XDG_DATA_HOME", "rel", 1);
  ::unsetenv("XDG_CACHE_HOME");
  f = web_folders("id");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, fs::path("/h/.local/share/id/webkit"));
  EXPECT_EQ(f->cache, fs::path("/h/.cache/id/webkit"));
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  f = web_folders("id");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "no_cache_dir");
  saved.restore();
}

TEST(SoftwareGl, NoRenderNodeOrMesasOwnSwitch) {
  const fs::path root = fs::temp_directory_path() / ("software-gl-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const struct {
    const char* name;
    std::vector<std::string> nodes;  // empty names: no folder at all
    const char* always_software;
    bool software;
  } cases[] = {
      {"a GPU's render node", {"card0", "renderD128"}, nullptr, false},
      {"a display card without a render node", {"card0"}, nullptr, true},
      {"an empty folder", {}, nullptr, true},
      {"no folder", {""}, nullptr, true},
      {"Mesa told to use software", {"renderD128"}, "1", true},
      {"Mesa's switch off", {"renderD128"}, "0", false},
      {"Mesa's switch off in words", {"renderD128"}, "false", false},
  };
  for (const auto& c : cases) {
    const fs::path dri = root / c.name;
    for (const auto& node : c.nodes) {
      if (node.empty()) continue;
      fs::create_directories(dri);
      std::ofstream(dri / node).put('\0');
    }
    if (c.nodes.empty()) fs::create_directories(dri);
    EXPECT_EQ(software_gl(dri, c.always_software), c.software) << c.name;
  }
  fs::remove_all(root);
}

TEST(SoftwareGl, OnlyTheTerminalsScreenIsPaintedWithoutCompositing) {
  const struct {
    const char* uri;
    bool without;
  } cases[] = {
      {"morvalix://localhost/#/terminal", true},
      {"morvalix://localhost/#/terminal/t_1", true},
      {"morvalix://localhost/#/terminal?id=t_1", true},
      {"morvalix://localhost/#/projects", false},
      {"morvalix://localhost/#/terminals", false},
      {"morvalix://localhost/", false},
      {"morvalix://localhost/#/chat?from=#/terminal", false},
      {"https://example.com/#/terminal", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paints_without_compositing(c.uri), c.without) << c.uri;
}

// The program itself, started without a display: it ends at the display
// check, after the web view's folders are made and before any window.
TEST(WebFolders, ThePrivateFoldersOfEachStartAndALinkThatStopsIt) {
  ASSERT_NE(testing::programs::desktop()[0], '\0');
  const fs::path root = fs::temp_directory_path() / ("web-folders-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  const std::map<std::string, std::string> env = {{"HOME", (root / "home").string()},
                                                  {"XDG_CONFIG_HOME", (root / "config").string()},
                                                  {"XDG_DATA_HOME", (root / "data").string()},
                                                  {"XDG_CACHE_HOME", (root / "cache").string()}};
  // The program runs as the stable instance: its environment names none.
  auto stable = runtime::Instance::resolve("stable", root / "config");
  ASSERT_TRUE(stable);
  const std::string id = stable->identifier;
  const fs::path folders[] = {root / "data" / id, root / "data" / id / "webkit", root / "cache" / id,
                              root / "cache" / id / "webkit"};
  const mode_t saved = ::umask(022);
  auto start = [&] {
    testing::Process desktop(testing::programs::desktop(), env);
    EXPECT_EQ(desktop.wait(30s), 1);
    return desktop.stderr_text();
  };
  EXPECT_EQ(start(), "Halvorek desktop failed: display_unavailable\n");
  for (const auto& f : folders) EXPECT_EQ(mode(f), 0700u) << f;

  // One loosened meanwhile is private again after the next start.
  fs::permissions(folders[3], fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(mode(folders[3]), 0755u);
  EXPECT_EQ(start(), "Halvorek desktop failed: display_unavailable\n");
  EXPECT_EQ(mode(folders[3]), 0700u);

  // A link in the place of one: the desktop does not start and says where.
  for (const auto& f : {folders[1], folders[2]}) {
    SCOPED_TRACE(f.string());
    const fs::path moved = f.string() + ".real";
    fs::rename(f, moved);
    fs::create_directories(root / "elsewhere");
    fs::create_symlink(root / "elsewhere", f);
    EXPECT_EQ(start(), "Halvorek desktop failed: webview_folder_unsafe: " + f.string() + ": a symbolic link\n");
    EXPECT_EQ(mode(root / "elsewhere"), 0755u) << "the link's target was changed";
    fs::remove(f);
    fs::rename(moved, f);
  }
  ::umask(saved);
  fs::remove_all(root);
}

// Runs f on a thread of its own, as DevTools callers do, while this thread
// turns the loop that answers them; every request is bounded in time.
template <class F>
auto off_main(F f) {
  std::optional<decltype(f())> out;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    out.emplace(f());
    done = true;
  });
  pump_until([&] { return done.load(); }, 120s);
  caller.join();
  return std::move(*out);
}

std::string devtools_code(const webview_devtools::Reply& r) { return r ? "value " + r->dump() : r.error().message(); }

// The page's state through a DevTools request into the main view, as a
// DevTools client acts on it: the expression's value, or its code.
std::string act(const std::shared_ptr<webview_devtools::Webview>& view, const std::string& expression) {
  return devtools_code(off_main([&] { return webview_devtools::evaluate(view, expression, 10s); }));
}

// An expression that clicks the button with this text in the open dialog:
// true when there was one.
std::string click_in_dialog(const std::string& text) {
  return "(() => { const b = [...document.querySelectorAll('[role=dialog] button')]"
         ".find((e) => e.textContent.trim() === " + json(text).dump() + "); if (b) b.click(); return !!b; })()";
}

// A snapshot of the view through a DevTools request, kept under the build
// folder for a reviewer (artifacts/desktop/<name>); its number of distinct
// colours, 0 when there was none.
std::size_t save_screenshot(const std::shared_ptr<webview_devtools::Webview>& view, const std::string& name) {
  auto shot = off_main([&] { return webview_devtools::request(view, "Page.captureScreenshot", json::object()); });
  if (!shot || !(*shot)["data"].is_string()) return 0;
  gsize size = 0;
  guchar* png = g_base64_decode((*shot)["data"].get<std::string>().c_str(), &size);
  const fs::path dir = fs::path(MORVALIX_BINARY_DIR) / "artifacts" / "desktop";
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(png), static_cast<std::streamsize>(size));
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  std::set<std::uint32_t> colours;
  if (loader && gdk_pixbuf_loader_write(loader, png, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    const int w = gdk_pixbuf_get_width(pixbuf), hgt = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < hgt; ++y) {
      for (int x = 0; x < w; ++x) {
        const guchar* p = px + y * stride + x * channels;
        colours.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
      }
    }
  }
  if (loader) g_object_unref(loader);
  g_free(png);
  return colours.size();
}

// The page asks the desktop for its clip collection as it starts: without
// the collection's rows, every window here would show that notice.
std::vector<commands::Row> with_collection(std::vector<commands::Row> rows) {
  for (auto& row : commands::system_collection().rows) rows.push_back(std::move(row));
  return rows;
}

constexpr const char* kDialogText = "document.querySelector('[role=dialog]')?.textContent ?? null";

TEST_F(Window, ThePageReachesTheServicesThroughTheBridgeAndQuits) {
  lifecycle::Runtime rt(root_ / "bin");
  auto app = std::make_shared<CountingApp>();
  commands::Table table(with_collection(commands::build(app, rt, std::make_shared<notify_open::Notifier>())));
  auto folders = web_folders("org.morvalix.test");
  ASSERT_TRUE(folders);
  auto opened = Shell::open(table, *folders);
  ASSERT_TRUE(opened) << opened.error().message();
  Shell& window = **opened;
  background::MenuBar menu_bar;
  auto tray = background::Tray::create(GTK_WINDOW(window.window()), menu_bar, [&] { window.emit("quit-requested"); });
  window.on_close_request = [&] { return close_requested(*tray, rt); };

  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window.window())), "Halvorek");
  EXPECT_STREQ(gtk_widget_get_name(window.window()), "main");
  int width = 0, height = 0;
  gtk_window_get_default_size(GTK_WINDOW(window.window()), &width, &height);
  EXPECT_EQ(width, 1440);
  EXPECT_EQ(height, 900);

  ASSERT_TRUE(pump_until([&] { return with_client(window.view()); },
                         30s));
  EXPECT_TRUE(on_bundle(window.view())) << webkit_web_view_get_uri(window.view());
  // The policy holds: no eval, and the page's own world has no handler.
  EXPECT_EQ(page_eval(window.view(), "try { eval('1'); return 'allowed'; } catch (e) { return 'blocked'; }"),
            "\"blocked\"");
  EXPECT_EQ(page_eval(window.view(), "return typeof (window.webkit && window.webkit.messageHandlers && "
                                     "window.webkit.messageHandlers.morvalix);"),
            "\"undefined\"");

  rt.start();
  json status;
  ASSERT_TRUE(pump_until([&] {
    status = invoke(window.view(), "runtime_status");
    return status["ok"] == true && (status["value"]["phase"] == "ready" || status["value"]["phase"] == "error");
  }, 120s)) << status.dump();
  ASSERT_EQ(status["value"]["phase"], "ready") << status.dump();
  const auto& s = status["value"];
  EXPECT_EQ(s["instance"]["name"], "stable");
  const auto self = runtime::Version::current();
  EXPECT_EQ(s["app"]["version"], self.version);
  EXPECT_EQ(s["app"]["commit"], self.commit);
  EXPECT_EQ(s["app"]["pid"], ::getpid());
  EXPECT_EQ(s["app"]["managed"], false);
  EXPECT_EQ(s["error"], nullptr);

  // The shell's status bar shows it.
  EXPECT_TRUE(pump_until([&] {
    return page_eval(window.view(), "return document.querySelector('[data-testid=services]')?.textContent;") ==
           "\"services ready\"";
  }, 20s)) << page_eval(window.view(), "return document.querySelector('[role=status]')?.textContent;");
  EXPECT_EQ(page_eval(window.view(), "return document.querySelector('[data-testid=version]')?.textContent;"),
            "\"0.1.26\"");

  for (const char* bad : {"nosuch", "Runtime_status"}) {
    auto r = invoke(window.view(), bad);
    EXPECT_EQ(r["ok"], false) << bad;
    EXPECT_NE(r["value"].dump().find("not found"), std::string::npos) << r.dump();
  }

  auto info = invoke(window.view(), "connection_info");
  ASSERT_EQ(info["ok"], true) << info.dump();
  EXPECT_EQ(info["value"], json::parse(testing::read_file(data_ / "connection.json")));

  auto idle = invoke(window.view(), "quit_status");
  EXPECT_EQ(idle, (json{{"ok", true}, {"value", 0}}));

  // The backups folder goes to the desktop's default folder handler: a
  // stand-in that writes down what it was given.
  const auto handed = root_ / "handed";
  {
    std::ofstream(xdg_ / "applications" / "folder-standin.desktop")
        << "[Desktop Entry]\nType=Application\nName=Folder stand-in\nExec=/bin/sh -c 'printf %s \"$1\" > "
        << handed.string() << "' sh %f\nMimeType=inode/directory;\n";
    std::ofstream(xdg_ / "applications" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=folder-standin.desktop\n";
  }
  auto opened_backups = invoke(window.view(), "open_backups");
  EXPECT_EQ(opened_backups, (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(mode(data_ / "backups"), 0700u);
  EXPECT_TRUE(pump_until([&] { return testing::read_file(handed) == (data_ / "backups").string(); }, 10s))
      << testing::read_file(handed);

  // A frame of the page has no bridge: a call posted on the wire inside it
  // reaches nothing, and no answer comes.
  EXPECT_EQ(page_eval(window.view(), R"js(
      const f = document.createElement('iframe');
      f.src = 'morvalix://localhost/';
      await new Promise(r => { f.onload = r; document.body.appendChild(f); });
      const w = f.contentWindow;
      await new Promise(r => { const t = setInterval(() => { if (w.__morvalix) { clearInterval(t); r(); } }, 20); });
      const answer = new Promise(r => { w.__morvalix.answer = () => r('answered'); });
      w.postMessage({morvalixCall: {id: 7, cmd: 'confirm_quit', args: {}}}, '*');
      const none = new Promise(r => setTimeout(() => r('none'), 500));
      const got = await Promise.race([answer, none]);
      f.remove();
      return got;)js"),
            "\"none\"");
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(app->exits.load(), 0);

  std::optional<lifecycle::health::Health> h;
  ASSERT_TRUE(pump_until([&] {
    auto got = lifecycle::health::health();
    if (got && got->runner) h = *got;
    return h.has_value();
  }, 30s));
  // A close request asks the server, which has no background work (its
  // route is not there: a plain-text 404), so the page is asked: the shell's
  // quit dialog shows the count. Cancel keeps everything as it was.
  const auto& view = window.devtools();
  gtk_window_close(GTK_WINDOW(window.window()));
  std::string dialog;
  EXPECT_TRUE(pump_until([&] {
    dialog = act(view, kDialogText);
    return dialog.find("Nothing is running.") != std::string::npos;
  }, 20s)) << dialog;
  EXPECT_NE(dialog.find("Quit Halvorek?"), std::string::npos) << dialog;
  ASSERT_NE(window.window(), nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(window.window()));
  EXPECT_EQ(tray->indicator(), nullptr);
  ASSERT_EQ(act(view, click_in_dialog("Cancel")), "value true");
  EXPECT_TRUE(pump_until([&] { return act(view, kDialogText) == "value null"; }, 10s));
  pump_until([] { return false; }, 500ms);
  EXPECT_EQ(app->exits.load(), 0);
  EXPECT_FALSE(testing::process_ended(static_cast<pid_t>(h->server.pid)));
  EXPECT_FALSE(testing::process_ended(static_cast<pid_t>(h->runner->pid)));
  EXPECT_TRUE(gtk_widget_get_visible(window.window()));
  save_screenshot(view, "desktop-status-ready.png");

  // Asked again, Quit stops the runner, then the server, and exits.
  gtk_window_close(GTK_WINDOW(window.window()));
  EXPECT_TRUE(pump_until([&] {
    return act(view, kDialogText).find("Nothing is running.") != std::string::npos;
  }, 20s));
  save_screenshot(view, "desktop-quit-dialog.png");
  ASSERT_EQ(act(view, click_in_dialog("Quit")), "value true");
  ASSERT_TRUE(pump_until([&] { return app->exits.load() > 0; }, 30s));
  EXPECT_EQ(app->last.load(), 0);
  EXPECT_TRUE(testing::process_ended(static_cast<pid_t>(h->server.pid)));
  EXPECT_TRUE(testing::process_ended(static_cast<pid_t>(h->runner->pid)));
  // A repeat does nothing.
  EXPECT_EQ(invoke(window.view(), "confirm_quit"), (json{{"ok", true}, {"value", nullptr}}));
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(app->exits.load(), 1);
}


// DevTools requests reach the page of "main" through WebKit's own calls, in
// the page's world but outside its script policy, which forbids eval.
TEST_F(Window, DevtoolsRequestsReachTheMainView) {
  lifecycle::Runtime rt(root_ / "bin");
  commands::Table table(
      commands::build(std::make_shared<CountingApp>(), rt, std::make_shared<notify_open::Notifier>()));
  auto folders = web_folders("org.morvalix.test");
  ASSERT_TRUE(folders);
  auto opened = Shell::open(table, *folders);
  ASSERT_TRUE(opened) << opened.error().message();
  Shell& window = **opened;
  ASSERT_TRUE(pump_until([&] { return with_client(window.view()); },
                         30s));
  const auto& view = window.devtools();

  auto shot = off_main([&] { return webview_devtools::request(view, "Page.captureScreenshot", json::object()); });
  ASSERT_TRUE(shot) << shot.error().message();
  ASSERT_TRUE((*shot)["data"].is_string()) << shot->dump();
  gsize size = 0;
  guchar* png = g_base64_decode((*shot)["data"].get<std::string>().c_str(), &size);
  const std::string bytes(reinterpret_cast<const char*>(png), size);
  g_free(png);
  ASSERT_GT(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
           (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
  };
  // The header's width and height: the view's size, the window's.
  EXPECT_EQ(be32(16), gtk_widget_get_allocated_width(GTK_WIDGET(window.view())));
  EXPECT_EQ(be32(20), gtk_widget_get_allocated_height(GTK_WIDGET(window.view())));
  EXPECT_EQ(be32(16), 1440);

  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"1+1", "value 2"},
      {"null", "value null"},
      {"undefined", "cef_invalid_result"},
      {"throw 1", "cef_javascript_failed"},
      {"Promise.resolve(3)", "value 3"},
      {"new Promise(r => setTimeout(() => r('later'), 50))", R"(value "later")"},
      {"Promise.reject(new Error('no'))", "cef_javascript_failed"},
      {"var twice = 21; twice * 2", "value 42"},
      {"({a: [1, 'b']}) // a trailing comment", R"(value {"a":[1,"b"]})"},
      // The page's own world: the page's objects are there.
      {"typeof window.morvalix.invoke", R"(value "function")"},
      {"document.title", R"(value "Halvorek")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(devtools_code(off_main([&] { return webview_devtools::evaluate(view, c.script, 10s); })), c.want)
        << c.script;
  }

  EXPECT_EQ(devtools_code(off_main([&] {
              return webview_devtools::request(view, "Page.navigate", json{{"url", "https://example.com/"}});
            })),
            "cef_protocol_error");
  EXPECT_EQ(devtools_code(off_main([&] {
              return webview_devtools::request(view, "Runtime.evaluate", json{{"awaitPromise", true}});
            })),
            "cef_protocol_error");
  EXPECT_TRUE(on_bundle(window.view())) << webkit_web_view_get_uri(window.view());

  // A promise that never settles: the wait ends, and leaves nothing behind.
  // The page holds it: a promise nothing refers to may be collected while
  // the engine waits, which ends the wait early with an error.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(devtools_code(off_main([&] {
              return webview_devtools::evaluate(view, "(window.__never = new Promise(() => {}))", 1s);
            })),
            "cef_timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(view->observer().value()->pending()->size(), 0u);
}

TEST(ContentSecurityPolicy, NamesTheServerInUseAndNothingOutside) {
  const std::string_view hashes[] = {"sha256-AAAA", "sha256-BBBB"};
  const std::string head = "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost ";
  const std::string tail =
      "http://127.0.0.1:7317 http://127.0.0.1:7318; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
      "img-src 'self' data: blob:; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'";
  struct Case {
    const char* server;
    std::string want;
  };
  const Case cases[] = {
      // An unmanaged server the desktop took on, on a port of its own.
      {"127.0.0.1:40123", head + "http://127.0.0.1:40123 " + tail},
      {"[::1]:7400", head + "http://[::1]:7400 " + tail},
      // One of the fixed ports is named once.
      {"127.0.0.1:7317", head + tail},
      {"127.0.0.1:7318", head + tail},
      // No server read: the fixed ports alone.
      {"", head + tail},
      // Nothing that is not an address gets into the policy.
      {"127.0.0.1:1; script-src *", head + tail},
      {"evil.example:80", head + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(content_security_policy(hashes, c.server), c.want) << c.server;
  EXPECT_EQ(content_security_policy({}, ""), head + "http://127.0.0.1:7317 http://127.0.0.1:7318; style-src 'self' "
                                                   "'unsafe-inline'; font-src 'self' data:; img-src 'self' data: "
                                                   "blob:; script-src 'self'");
}

// The window over the managed pair shows the bundle compiled into the
// program, not a page of a development server: its title, the projects
// screen drawn in colour, its files with their types and the policy naming
// the server in use, and a real 404 for a path that is not in the bundle.
TEST_F(Window, TheEmbeddedBundleDrawsTheProjectsScreen) {
  lifecycle::Runtime rt(root_ / "bin");
  auto app = std::make_shared<CountingApp>();
  commands::Table table(with_collection(commands::build(app, rt, std::make_shared<notify_open::Notifier>())));
  auto folders = web_folders("org.morvalix.test");
  ASSERT_TRUE(folders);
  auto opened = Shell::open(table, *folders);
  ASSERT_TRUE(opened) << opened.error().message();
  Shell& window = **opened;
  const auto& view = window.devtools();
  rt.start();
  // The pair goes with the test, however it ends: the next one needs the ports.
  struct StopPair {
    lifecycle::Runtime& rt;
    ~StopPair() { rt.stop(); }
  } stop_pair{rt};
  ASSERT_TRUE(pump_until([&] { return with_client(window.view()); }, 30s));
  json status;
  ASSERT_TRUE(pump_until([&] {
    status = invoke(window.view(), "runtime_status");
    return status["ok"] == true && (status["value"]["phase"] == "ready" || status["value"]["phase"] == "error");
  }, 120s)) << status.dump();
  ASSERT_EQ(status["value"]["phase"], "ready") << status.dump();

  EXPECT_EQ(act(view, "document.title"), R"(value "Halvorek")");
  std::string screen;
  EXPECT_TRUE(pump_until([&] {
    screen = act(view, "document.querySelector('main h1')?.textContent + ' | ' + "
                       "(document.querySelector('main')?.textContent ?? '')");
    return screen.starts_with(R"(value "Projects | )") && screen.find("Add project") != std::string::npos &&
           screen.find("Reading projects") == std::string::npos;
  }, 30s)) << screen;
  EXPECT_TRUE(pump_until([&] {
    return act(view, "document.querySelector('[data-testid=services]')?.textContent") == R"(value "services ready")";
  }, 20s));
  // Fonts and styles are drawn before the picture is taken.
  EXPECT_EQ(act(view, "document.fonts.ready.then(() => document.fonts.status)"), R"(value "loaded")");
  EXPECT_GT(save_screenshot(view, "desktop-projects.png"), 20u);
  EXPECT_TRUE(on_bundle(window.view())) << webkit_web_view_get_uri(window.view());

  // Every script and style sheet the page loaded came from the bundle.
  const auto loaded = json::parse(page_eval(window.view(), R"js(
      return [...document.querySelectorAll('script[src], link[rel=stylesheet]')]
          .map((e) => e.src || e.href);)js"));
  ASSERT_FALSE(loaded.empty());
  for (const auto& src : loaded) {
    const std::string u = src.get<std::string>();
    ASSERT_TRUE(u.starts_with("morvalix://localhost/assets/")) << u;
    EXPECT_NE(bundle::find(bundle::desktop(), u.substr(std::string_view("morvalix://localhost").size())), nullptr)
        << u;
  }

  // The page's policy, as the engine holds it: a request it refuses (to a
  // loopback port the policy does not name) reports the whole text.
  const auto conn = connection::read();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(page_eval(window.view(), R"js(
      const seen = new Promise((r) => document.addEventListener('securitypolicyviolation', (e) => r(e.originalPolicy),
                                                                 {once: true}));
      fetch('http://127.0.0.9:9/').catch(() => {});
      return await seen;)js"),
            json(content_security_policy(bundle::desktop().script_hashes, conn->addr)).dump());

  // The bundle's files, and a real 404 for anything else.
  json paths = {"/", "/index.html", "/assets/no-such-file.js", "/index.htm", "/app.js"};
  for (const auto& src : loaded) paths.push_back(src.get<std::string>().substr(std::string_view(kPageUri).size() - 1));
  const auto answers = json::parse(page_eval(window.view(), "const out = {}; for (const p of " + paths.dump() + R"js() {
        const r = await fetch(p);
        out[p] = {status: r.status, size: (await r.arrayBuffer()).byteLength};
      }
      return out;)js"));
  for (const auto& [p, a] : answers.items()) {
    const std::string path = p == "/" ? "/index.html" : p;
    const bundle::File* f = bundle::find(bundle::desktop(), path);
    if (f && path == "/index.html") {
      // Drawn with the server's projects in it, when it holds any.
      EXPECT_EQ(a["status"], 200) << p;
      EXPECT_GE(a["size"], f->size) << p;
    } else if (f) {
      EXPECT_EQ(a["status"], 200) << p;
      EXPECT_EQ(a["size"], f->size) << p;
    } else {
      EXPECT_EQ(a["status"], 404) << p << ": " << a.dump();
    }
  }
  EXPECT_EQ(answers.size(), paths.size());
}

// The index page comes with the projects screen drawn from the server's list,
// before any script, and the script takes it over with the same markup: the
// frame the engine painted first is the frame React draws. Names and paths
// are the user's own text, so some of them look like markup.
TEST_F(Window, TheFirstFrameIsTheProjectsScreenAsTheScriptDrawsIt) {
  lifecycle::Runtime rt(root_ / "bin");
  auto app = std::make_shared<CountingApp>();
  commands::Table table(with_collection(commands::build(app, rt, std::make_shared<notify_open::Notifier>())));
  auto folders = web_folders("org.morvalix.test");
  ASSERT_TRUE(folders);
  auto opened = Shell::open(table, *folders);
  ASSERT_TRUE(opened) << opened.error().message();
  Shell& window = **opened;
  rt.start();
  struct StopPair {
    lifecycle::Runtime& rt;
    ~StopPair() { rt.stop(); }
  } stop_pair{rt};
  json status;
  ASSERT_TRUE(pump_until([&] {
    if (!with_client(window.view())) return false;
    status = invoke(window.view(), "runtime_status");
    return status["ok"] == true && (status["value"]["phase"] == "ready" || status["value"]["phase"] == "error");
  }, 120s)) << status.dump();
  ASSERT_EQ(status["value"]["phase"], "ready") << status.dump();
  const auto conn = connection::read();
  ASSERT_TRUE(conn) << conn.error().message();

  // A repository with a change, a plain folder, and one that is gone.
  const fs::path repo = root_ / "work" / "repo <one> & \"two\"";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("cd '" + repo.string() + "' && git init -q -b trunk && git -c user.name=t -c user.email=t@t "
                         "commit -q --allow-empty -m first && touch new.txt").c_str()),
            0);
  const fs::path plain = root_ / "work" / "plain";
  const fs::path gone = root_ / "work" / "gone";
  fs::create_directories(plain);
  fs::create_directories(gone);
  const std::pair<fs::path, std::string> projects[] = {
      {repo, "<b>bold</b> & 'quoted' \"too\""}, {plain, "plain &amp; simple"}, {gone, "gone </script>"}};
  std::string selected;
  for (const auto& [path, name] : projects) {
    auto r = morvalix::testing::request(conn->addr, "POST", "/v1/projects",
                                        {{"Authorization", "Bearer " + conn->token}, {"Content-Type", "application/json"}},
                                        json{{"path", path.string()}, {"name", name}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    if (path == plain) selected = parsed(r.body).value("id", "");
  }
  ASSERT_FALSE(selected.empty());
  fs::remove_all(gone);

  // One project selected in an earlier window; and the frame as the engine
  // first had it whole, taken when the document has been parsed, which is
  // before the script is even asked for.
  page_eval(window.view(), "localStorage.setItem('morvalix.project', " + json(selected).dump() + "); return true;");
  WebKitUserScript* keep = webkit_user_script_new(
      "window.drawnFrame = document.getElementById('root')?.cloneNode(true) ?? null;",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.view());
  webkit_user_content_manager_add_script(content, keep);
  struct DropScript {
    WebKitUserContentManager* content;
    WebKitUserScript* script;
    ~DropScript() {
      webkit_user_content_manager_remove_script(content, script);
      webkit_user_script_unref(script);
    }
  } drop_script{content, keep};

  webkit_web_view_load_uri(window.view(), kPageUri);
  ASSERT_TRUE(pump_until([&] {
    return with_client(window.view(), "performance.getEntriesByName('morvalix:list').length > 0");
  }, 30s));
  // The page as served, beside the page as the script left it: the sidebar
  // and the list are the same nodes with the same attributes and texts (an
  // inline style compared as the engine reads it); the status bar has moved
  // on since (the services answered), so only its items are compared.
  const json got = parsed(page_eval(window.view(), R"js(
      const served = new DOMParser().parseFromString(await (await fetch('/')).text(), 'text/html');
      const diff = (a, b, at) => {
        if (!a || !b) return at + ': ' + (a ? 'only served' : b ? 'only drawn' : 'in neither');
        if (a.nodeType !== b.nodeType || a.nodeName !== b.nodeName) return at + ': ' + a.nodeName + ' / ' + b.nodeName;
        if (a.nodeType === Node.TEXT_NODE) {
          return a.data === b.data ? null : at + ': ' + JSON.stringify(a.data) + ' / ' + JSON.stringify(b.data);
        }
        if (a.nodeType !== Node.ELEMENT_NODE) return null;
        for (const n of new Set([...a.getAttributeNames(), ...b.getAttributeNames()])) {
          const x = n === 'style' ? a.style.cssText : a.getAttribute(n);
          const y = n === 'style' ? b.style.cssText : b.getAttribute(n);
          if (x !== y) return at + ' [' + n + ']: ' + JSON.stringify(x) + ' / ' + JSON.stringify(y);
        }
        const n = Math.max(a.childNodes.length, b.childNodes.length);
        for (let i = 0; i < n; i++) {
          const d = diff(a.childNodes[i], b.childNodes[i], at + ' > ' + (a.childNodes[i] ?? b.childNodes[i]).nodeName + i);
          if (d) return d;
        }
        return null;
      };
      // The version shows once the desktop has been asked for it.
      const ids = (d) => [...d.querySelectorAll('footer [data-testid]')].map((e) => e.dataset.testid)
          .filter((id) => id !== 'version');
      return {
        rows: [...served.querySelectorAll('#root [data-testid=project-row] td:first-child')].map((e) => e.textContent),
        markup: served.querySelectorAll('#root b, #root script').length,
        block: served.getElementById('first-projects')?.type ?? null,
        listed: JSON.parse(served.getElementById('first-projects')?.textContent ?? '{}').projects?.map((p) => p.name),
        left: !!document.getElementById('first-projects'),
        nav: diff(window.drawnFrame?.querySelector('nav'), document.querySelector('#root nav'), 'nav'),
        main: diff(window.drawnFrame?.querySelector('main'), document.querySelector('#root main'), 'main'),
        servedMain: diff(served.querySelector('#root main'), document.querySelector('#root main'), 'main'),
        highlighted: [...document.querySelectorAll('#root nav a.text-fg')].map((a) => a.getAttribute('href')),
        status: JSON.stringify(ids(served)) === JSON.stringify(ids(document)) ? null : [ids(served), ids(document)],
        shells: document.querySelectorAll('#root nav').length,
        still: [!!served.getElementById('first-frame-still'), !!document.getElementById('first-frame-still')],
        scrolls: [...document.querySelectorAll('#root nav, #root main')].map((e) => getComputedStyle(e).overflowY),
      };)js"));
  // The server may hold projects of its own beside these in the rows.
  // And so may the list in the data block, which no name may end early.
  for (const char* key : {"rows", "listed"}) {
    const std::vector<std::string> got_names = got[key].is_array() ? got[key] : json::array();
    for (const auto& [path, name] : projects) {
      EXPECT_NE(std::find(got_names.begin(), got_names.end(), name), got_names.end())
          << key << " " << name << ": " << got.dump();
    }
  }
  EXPECT_EQ(got["markup"], 0) << "a name became markup: " << got.dump();
  EXPECT_EQ(got["block"], "application/json");
  EXPECT_EQ(got["left"], false) << "the data block stayed in the page";
  EXPECT_EQ(got["nav"], nullptr) << got.dump();
  EXPECT_EQ(got["main"], nullptr) << got.dump();
  EXPECT_EQ(got["servedMain"], nullptr) << got.dump();
  // The selected project stands out, in the frame drawn before the script
  // as in the script's own (the node comparison above).
  EXPECT_EQ(got["highlighted"], json::array({"#/projects/" + selected})) << got.dump();
  EXPECT_EQ(got["status"], nullptr) << got.dump();
  EXPECT_EQ(got["shells"], 1) << "the drawn frame was not replaced";
  // Served with its scrollers held still, which scroll once the frame is shown.
  EXPECT_EQ(got["still"], json::array({true, false})) << got.dump();
  EXPECT_EQ(got["scrolls"], json::array({"auto", "auto"})) << got.dump();

  // A window opened on another screen does not show the drawn list.
  webkit_web_view_load_uri(window.view(), (std::string(kPageUri) + "#/settings").c_str());
  std::string screen;
  EXPECT_TRUE(pump_until([&] {
    screen = page_eval(window.view(), "return document.querySelector('main h1')?.textContent ?? null;");
    return screen == R"("Settings")";
  }, 30s)) << screen;
  EXPECT_EQ(page_eval(window.view(), "return document.querySelectorAll('[data-testid=project-row]').length;"), "0");
}

// Links never move the main view: a followed link, a new window and a
// change of address all go to the system's browser (a stand-in handler that
// writes down what it was given), through the navigation policy and the
// opener commands alike; files outside the instance's allow-list are refused.
TEST_F(Window, LinksGoToTheSystemAndTheViewStaysOnTheBundle) {
  lifecycle::Runtime rt(root_ / "bin");
  commands::Table table(
      commands::build(std::make_shared<CountingApp>(), rt, std::make_shared<notify_open::Notifier>()));
  const auto links = root_ / "links";
  const auto files = root_ / "files";
  {
    std::ofstream(xdg_ / "applications" / "link-standin.desktop")
        << "[Desktop Entry]\nType=Application\nName=Browser stand-in\nExec=/bin/sh -c 'echo \"$1\" >> "
        << links.string() << "' sh %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(xdg_ / "applications" / "text-standin.desktop")
        << "[Desktop Entry]\nType=Application\nName=Text stand-in\nExec=/bin/sh -c 'echo \"$1\" >> "
        << files.string() << "' sh %f\nMimeType=text/plain;\n";
    std::ofstream(xdg_ / "applications" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=folder-standin.desktop\n"
           "x-scheme-handler/http=link-standin.desktop\nx-scheme-handler/https=link-standin.desktop\n"
           "text/plain=text-standin.desktop\n";
  }
  auto folders = web_folders("org.morvalix.test");
  ASSERT_TRUE(folders);
  auto opened = Shell::open(table, *folders);
  ASSERT_TRUE(opened) << opened.error().message();
  Shell& window = **opened;
  const auto& view = window.devtools();
  ASSERT_TRUE(pump_until([&] { return with_client(window.view()); }, 30s));
  auto handed = [](const fs::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(p));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };

  // A link in a message's text, clicked; a window opened; the address set.
  ASSERT_EQ(act(view, R"js((() => {
      const p = document.createElement('p');
      p.textContent = 'The run failed, see ';
      const a = document.createElement('a');
      a.href = 'https://example.test/runs/1?x=1';
      a.textContent = 'https://example.test/runs/1?x=1';
      p.appendChild(a);
      document.body.appendChild(p);
      a.click();
      return true; })())js"),
            "value true");
  EXPECT_TRUE(pump_until([&] { return handed(links).size() == 1; }, 10s));
  ASSERT_EQ(act(view, R"js((() => {
      const a = document.createElement('a');
      a.href = 'http://example.test/new';
      a.target = '_blank';
      document.body.appendChild(a);
      a.click();
      return true; })())js"),
            "value true");
  EXPECT_TRUE(pump_until([&] { return handed(links).size() == 2; }, 10s));
  act(view, "(() => { location.href = 'https://example.test/moved'; return 1; })()");
  EXPECT_TRUE(pump_until([&] { return handed(links).size() == 3; }, 10s));
  // The opener's own command, as the bundle's links call it.
  EXPECT_EQ(invoke(window.view(), "open_url", R"({"url":"https://example.test/cmd"})"),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(pump_until([&] { return handed(links).size() == 4; }, 10s));
  EXPECT_EQ(handed(links), (std::vector<std::string>{"https://example.test/runs/1?x=1", "http://example.test/new",
                                                     "https://example.test/moved", "https://example.test/cmd"}));

  // Addresses of other kinds go nowhere, and the page stays.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "morvalix://localhost/x", "about:blank"}) {
    EXPECT_EQ(invoke(window.view(), "open_url", json{{"url", url}}.dump()),
              (json{{"ok", false}, {"value", "url_not_allowed"}}))
        << url;
  }
  act(view, "(() => { location.href = 'file:///etc/passwd'; return 1; })()");
  act(view, "(() => { location.href = 'data:text/html,<p>x</p>'; return 1; })()");
  pump_until([] { return false; }, 500ms);
  EXPECT_TRUE(on_bundle(window.view())) << webkit_web_view_get_uri(window.view());
  EXPECT_EQ(act(view, "document.title"), R"(value "Halvorek")");
  EXPECT_EQ(handed(links).size(), 4u);

  // Files: the instance's attachments go to their handler; anything else is refused.
  fs::create_directories(data_ / "attachments");
  fs::create_directories(data_ / "staff");
  std::ofstream(data_ / "attachments" / "note.txt") << "x";
  std::ofstream(data_ / "secret.txt") << "x";
  std::ofstream(data_ / "staff" / "run.sh") << "x";
  fs::create_symlink("../secret.txt", data_ / "attachments" / "out.txt");
  EXPECT_EQ(invoke(window.view(), "open_path", json{{"path", (data_ / "attachments" / "note.txt").string()}}.dump()),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(pump_until([&] { return handed(files).size() == 1; }, 10s));
  EXPECT_EQ(handed(files), std::vector<std::string>{(data_ / "attachments" / "note.txt").string()});
  for (const fs::path& p : {data_ / "secret.txt", data_ / "attachments" / "out.txt", data_ / "staff" / "run.sh",
                            data_ / "attachments" / ".." / "secret.txt", fs::path("/etc/passwd")}) {
    EXPECT_EQ(invoke(window.view(), "open_path", json{{"path", p.string()}}.dump()),
              (json{{"ok", false}, {"value", "path_not_allowed"}}))
        << p;
  }
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(handed(files).size(), 1u);
}

// A click on a notification: "open" brings the hidden window back, a button
// leaves it where it is; the page hears of every click that has an id.
TEST_F(Window, NotificationClicksRevealTheWindowAndReachThePage) {
  lifecycle::Runtime rt(root_ / "bin");
  commands::Table table(commands::build(std::make_shared<CountingApp>(), rt, std::make_shared<notify_open::Notifier>()));
  auto folders = web_folders("org.morvalix.test");
  ASSERT_TRUE(folders);
  auto opened = Shell::open(table, *folders);
  ASSERT_TRUE(opened) << opened.error().message();
  Shell& window = **opened;
  ASSERT_TRUE(pump_until([&] { return with_client(window.view()); },
                         30s));
  page_eval(window.view(),
            "window.clicks = []; morvalix.listen('notification-open', p => clicks.push(p)); return 1;");
  auto clicks = [&] { return json::parse(page_eval(window.view(), "return clicks;"), nullptr, false); };

  gtk_widget_hide(window.window());
  notification_clicked(window, {"n1", "later"});
  EXPECT_TRUE(pump_until([&] { return clicks().size() == 1; }, 10s)) << clicks().dump();
  EXPECT_FALSE(gtk_widget_get_visible(window.window()));

  // Without an id the window still opens, and the page hears nothing.
  notification_clicked(window, {"", "open"});
  EXPECT_TRUE(gtk_widget_get_visible(window.window()));
  gtk_widget_hide(window.window());
  notification_clicked(window, {"n2", "open"});
  EXPECT_TRUE(gtk_widget_get_visible(window.window()));
  EXPECT_TRUE(pump_until([&] { return clicks().size() == 2; }, 10s)) << clicks().dump();
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(clicks(), json::parse(R"([{"id":"n1","action":"later"},{"id":"n2","action":"open"}])"));
}

}  // namespace
}  // namespace morvalix::desktop::shell

namespace morvalix::desktop::shell {
namespace {

// A window over the command table with terminals running bash in `root`'s
// home, the page's client loaded once open() has passed.
struct TerminalWindow {
  explicit TerminalWindow(const fs::path& root)
      : rt(root / "bin"),
        terminals(std::make_shared<terminal::Registry>(
            terminal::test::config("/bin/bash", (root / "home").string(), scratch.path))),
        table(commands::build(std::make_shared<CountingApp>(), rt, std::make_shared<notify_open::Notifier>(),
                              terminals)) {}

  void open() {
    auto found = web_folders("org.morvalix.test");
    ASSERT_TRUE(found);
    folders = std::move(*found);
    auto opened = Shell::open(table, *folders);
    ASSERT_TRUE(opened) << opened.error().message();
    shell = std::move(*opened);
    view = shell->view();
    ASSERT_TRUE(pump_until([&] { return with_client(view); }, 30s));
  }

  lifecycle::Runtime rt;
  testing::TempDir scratch;
  std::shared_ptr<terminal::Registry> terminals;
  commands::Table table;
  std::optional<WebFolders> folders;
  std::unique_ptr<Shell> shell;
  WebKitWebView* view = nullptr;
};

TEST_F(Window, TerminalEventsReachThePageOnItsChannelAndErrorsAsRecords) {
  TerminalWindow w(root_);
  ASSERT_NO_FATAL_FAILURE(w.open());
  WebKitWebView* view = w.view;

  const json spawned = parsed(page_eval(view, "window.__events = [];"
                                                   "const ch = morvalix.channel((e) => window.__events.push(e));"
                                                   "return await morvalix.invoke('term_spawn', {onEvent: ch, cwd: " +
                                                       json((root_ / "home").string()).dump() + "});"));
  ASSERT_TRUE(spawned.contains("id")) << spawned.dump();
  const std::string id = spawned["id"];
  auto write = invoke(view, "term_write", json{{"id", id}, {"data", "echo h\"\"i\n"}}.dump());
  EXPECT_EQ(write, (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(pump_until([&] {
    return page_eval(view, "return window.__events.some((e) => e.type === 'output' && e.id === " + json(id).dump() +
                               " && e.data.includes('hi\\r\\n'));") == "true";
  }, 20s)) << page_eval(view, "return window.__events;");
  // Output beside the events' JSON and output inside it (a byte that is not
  // UTF-8, a NUL) reach the page as the same text; each waits for the one
  // before, so the two are reads of their own.
  const auto output_has = [&](const std::string& text) {
    return pump_until([&] {
      return page_eval(view, "return window.__events.filter((e) => e.type === 'output').map((e) => e.data).join('')"
                             ".includes(" + text + ");") == "true";
    }, 20s);
  };
  const std::pair<std::string, std::string> outputs[] = {
      {R"(printf 'x\342\200\250<\303\251>\\y\n')", R"('x\u2028<\u00e9>\\y\r\n')"},
      {R"(printf 'a\377\000b\n')", R"('a\ufffd\u0000b\r\n')"},
  };
  for (const auto& [command, text] : outputs) {
    ASSERT_EQ(invoke(view, "term_write", json{{"id", id}, {"data", command + "\n"}}.dump())["ok"], true);
    EXPECT_TRUE(output_has(text)) << command << ": " << page_eval(view, "return window.__events;");
  }

  // A terminal failure reaches the page as its record, an argument error as text.
  EXPECT_EQ(invoke(view, "term_kill", R"({"id":"t_NONE"})"),
            json::parse(R"({"ok":false,"value":{"code":"term_not_found","detail":"no terminal t_NONE"}})"));
  auto bad = invoke(view, "term_resize", json{{"id", id}, {"cols", "x"}, {"rows", 24}}.dump());
  EXPECT_EQ(bad["value"], commands::argument_error("term_resize", "cols", "an integer")) << bad.dump();

  // The tray view on a channel of its own.
  EXPECT_EQ(parsed(page_eval(view, "const t = morvalix.channel(() => {});"
                                        "return (await morvalix.invoke('term_view', {id: " + json(id).dump() +
                                            ", viewer: 'tray', onEvent: t})).id;")),
            json(id));

  // A reloaded page has lost its channels, not the output: it attaches again
  // and gets what came before. The old page's channels send nothing to the
  // new page's channels of the same numbers.
  webkit_web_view_reload(view);
  ASSERT_TRUE(pump_until([&] {
    return with_client(view, "typeof window.__events === 'undefined'");
  }, 30s));
  const json attached = parsed(page_eval(view, "window.__events = []; window.__stray = [];"
                                                    "const ch = morvalix.channel((e) => window.__events.push(e));"
                                                    "morvalix.channel((e) => window.__stray.push(e));"
                                                    "return await morvalix.invoke('term_attach', {id: " +
                                                        json(id).dump() + ", onEvent: ch});"));
  EXPECT_EQ(attached["id"], id) << attached.dump();
  EXPECT_EQ(invoke(view, "term_write", json{{"id", id}, {"data", "echo a\"\"gain\n"}}.dump())["ok"], true);
  EXPECT_TRUE(pump_until([&] {
    return page_eval(view, "const all = window.__events.filter((e) => e.type === 'output').map((e) => e.data).join('');"
                           "return all.includes('hi\\r\\n') && all.includes('again\\r\\n');") == "true";
  }, 20s)) << page_eval(view, "return window.__events;");
  EXPECT_EQ(page_eval(view, "return window.__stray.length;"), "0");

  EXPECT_EQ(invoke(view, "term_kill", json{{"id", id}}.dump())["ok"], true);
  EXPECT_TRUE(pump_until([&] {
    return page_eval(view, "return window.__events.some((e) => e.type === 'exit' && e.id === " + json(id).dump() +
                               ");") == "true";
  }, 20s));
}

// A page that takes a terminal's output slowly gets every byte of it: the
// desktop holds the shell while the page has too much still to take, and a
// page that is gone has its channel cut, so the shell goes on without it.
TEST_F(Window, ATerminalWaitsForASlowPageAndLosesNothing) {
  TerminalWindow w(root_);
  ASSERT_NO_FATAL_FAILURE(w.open());
  WebKitWebView* view = w.view;

  // The tests' client takes every event at once but tells the desktop only
  // when the test says so. It counts the Q's of the output (the typed
  // command has none).
  const json spawned = parsed(page_eval(
      view,
      "window.__got = {events: 0, q: 0, tail: ''};"
      "const ch = morvalix.channel((e) => { const g = window.__got; g.events++;"
      "  if (e.type === 'output') { g.q += e.data.split('Q').length - 1; g.tail = (g.tail + e.data).slice(-300); } });"
      "window.__take = () => window.postMessage({morvalixChannel: {channel: ch, taken: window.__got.events}}, '*');"
      "return await morvalix.invoke('term_spawn', {onEvent: ch, cwd: " + json((root_ / "home").string()).dump() + "});"));
  ASSERT_TRUE(spawned.contains("id")) << spawned.dump();
  const std::string id = spawned["id"];
  auto got = [&](const std::string& what) { return parsed(page_eval(view, "return window.__got." + what + ";")); };

  // 24 MB, more than the channel's bound.
  constexpr long kBytes = 24'000'000;
  const std::string flood = "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' '\\121'; echo; ";
  ASSERT_EQ(invoke(view, "term_write", json{{"id", id}, {"data", flood + "echo do\"\"ne\n"}}.dump())["ok"], true);
  ASSERT_TRUE(pump_until([&] { return got("q").get<long>() > 1'000'000; }, 30s)) << got("q");
  pump_until([] { return false; }, 2s);
  const long held = got("q").get<long>();
  pump_until([] { return false; }, 1s);
  EXPECT_EQ(got("q").get<long>(), held) << "the shell went on while the page took nothing";
  EXPECT_LT(held, static_cast<long>(kChannelBacklogBytes));
  EXPECT_EQ(got("tail").get<std::string>().find("done"), std::string::npos);

  // Taking what came lets the rest come, every byte of it.
  EXPECT_TRUE(pump_until([&] {
    return page_eval(view, "window.__take(); return window.__got.tail.includes('done\\r\\n');") == "true";
  }, 120s)) << got("q") << " " << got("tail");
  EXPECT_EQ(got("q").get<long>(), kBytes);

  // A page that is gone while its channel is held: the channel is cut, the
  // shell finishes, and the next page's view gets the end in its replay.
  ASSERT_EQ(invoke(view, "term_write", json{{"id", id}, {"data", flood + "echo ag\"\"ain\n"}}.dump())["ok"], true);
  ASSERT_TRUE(pump_until([&] { return got("q").get<long>() > kBytes + 1'000'000; }, 30s)) << got("q");
  webkit_web_view_reload(view);
  ASSERT_TRUE(pump_until([&] { return with_client(view, "typeof window.__got === 'undefined'"); }, 30s));
  EXPECT_TRUE(pump_until([&] {
    const json attached = parsed(page_eval(view, "window.__events = [];"
                                                  "const ch = morvalix.channel((e) => window.__events.push(e));"
                                                  "await morvalix.invoke('term_attach', {id: " + json(id).dump() +
                                                      ", onEvent: ch});"
                                                  "return window.__events.some((e) => e.type === 'output' && "
                                                  "e.data.includes('again\\r\\n'));"));
    return attached == true;
  }, 60s));
  EXPECT_EQ(invoke(view, "term_kill", json{{"id", id}}.dump())["ok"], true);
}

// The page's view of a terminal pane: the text xterm.js drew in it.
std::string pane_text(const std::string& viewer) {
  return "(document.querySelector('[data-terminal-pane][data-viewer=" + viewer +
         "] .xterm-rows')?.textContent ?? '')";
}

// An expression that clicks the button of the main area with this text (or
// label): true when there was one.
std::string click_in_main(const std::string& text) {
  return "(() => { const b = [...document.querySelectorAll('main button, aside button')].find((e) => "
         "e.textContent.trim() === " + json(text).dump() + " || e.getAttribute('aria-label') === " + json(text).dump() +
         "); if (b) b.click(); return !!b; })()";
}

// The terminals screen of the embedded bundle over the desktop's terminals,
// with a real server and runner whose claude is the stand-in: shells drawn
// by xterm.js, sizes that reach the shell, a second view and the tray, a
// reload that finds the terminals again, and an agent's terminal_run and
// terminal_read answered by the window, hidden or not.
TEST_F(Window, TheTerminalsScreenRunsSharesAndRestoresShellsAndAnswersAgentsTerminalTools) {
  testing::TempDir dir;
  const std::string repo = dir.path + "/proj";
  fs::create_directories(repo);
  auto server = testing::start_server(MORVALIX_SERVER_BIN, dir);
  ::setenv("MORVALIX_CONNECTION_FILE", server.conn_file.c_str(), 1);
  testing::StandinRunner runner(server, dir.path, dir.path + "/standin", MORVALIX_RUNNER_BIN,
                                MORVALIX_STANDIN_PATH);
  auto created = server.call("POST", "/v1/projects", json{{"path", repo}, {"name", "proj"}, {"provider", "claude"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string project = json::parse(created.body).at("id");
  auto chat = server.call("PUT", "/v1/threads/c1", json{{"project_id", project}, {"provider", "claude"}, {"title", "c1"}}.dump());
  ASSERT_EQ(chat.status / 100, 2) << chat.body;

  lifecycle::Runtime rt(root_ / "bin");
  testing::TempDir scratch;
  // Shells find the claude stand-in first, and agent CLIs open their
  // sessions on the server.
  auto config = terminal::test::config("/bin/bash", (root_ / "home").string(), scratch.path);
  const std::string agent_dir = dir.path + "/standin-terminal";
  fs::create_directories(agent_dir);
  config.environment = [base = config.environment, standins = std::string(MORVALIX_STANDIN_PATH), agent_dir] {
    auto env = base();
    env["PATH"] = standins + ":/usr/bin:/bin";
    env["MORVALIX_STANDIN_DIR"] = agent_dir;
    return env;
  };
  config.leases = std::make_shared<terminal::server::ServerLeases>();
  config.hook_program = (fs::path(MORVALIX_SERVER_BIN).parent_path() / "morvalix-hook").string();
  auto terminals = std::make_shared<terminal::Registry>(std::move(config));
  testing::write_file(repo + "/package.json", R"js({"scripts":{"greet":"echo from-$((6*7))"}})js");
  commands::Table table(
      with_collection(commands::build(std::make_shared<CountingApp>(), rt, std::make_shared<notify_open::Notifier>(),
                                      terminals)));
  auto folders = web_folders("org.morvalix.test");
  ASSERT_TRUE(folders);
  auto opened = Shell::open(table, *folders);
  ASSERT_TRUE(opened) << opened.error().message();
  Shell& window = **opened;
  WebKitWebView* view = window.view();
  const auto& devtools = window.devtools();
  ASSERT_TRUE(pump_until([&] { return with_client(view); }, 30s));

  // The project is the open one, and the window shows its terminals.
  // A page started again: the document that answers is the new one.
  const std::string on_screen = "!window.__old && location.hash === '#/terminal' && "
                                "!!document.querySelector('nav[aria-label=Terminals]')";
  auto reload = [&] {
    page_eval(view, "window.__old = true;");
    webkit_web_view_reload(view);
    return pump_until([&] { return with_client(view, on_screen); }, 30s);
  };
  page_eval(view, "localStorage.setItem('morvalix.project', " + json(project).dump() + "); location.hash = '#/terminal';");
  ASSERT_TRUE(reload()) << act(devtools, "document.body.innerText");
  ASSERT_EQ(act(devtools, click_in_main("New terminal")), "value true");
  std::string id;
  ASSERT_TRUE(pump_until([&] {
    auto v = act(devtools, "document.querySelector('[data-terminal-pane][data-viewer=page]')?.dataset.terminalPane ?? ''");
    if (v.size() > 10) id = json::parse(v.substr(6)).get<std::string>();
    return !id.empty();
  }, 20s)) << act(devtools, "document.querySelector('main')?.innerText");
  auto type = [&](const std::string& line) {
    return invoke(view, "term_write", json{{"id", id}, {"data", line + "\r"}}.dump())["ok"] == true;
  };
  auto pane_shows = [&](const std::string& viewer, const std::string& text) {
    return pump_until([&] { return act(devtools, pane_text(viewer) + ".includes(" + json(text).dump() + ")") == "value true"; },
                      20s);
  };
  // The size the terminal has now, as the desktop holds it.
  auto cols = [&] {
    const json listed = invoke(view, "term_list")["value"];
    for (const auto& t : listed) {
      if (t["id"] == id) return t["cols"].get<int>();
    }
    return 0;
  };

  ASSERT_TRUE(type("printf 'out-%s\\n' 42"));
  EXPECT_TRUE(pane_shows("page", "out-42")) << act(devtools, pane_text("page"));
  // The pane fitted the terminal to its box, past the spawn's 80 columns.
  int wide = 0;
  EXPECT_TRUE(pump_until([&] { return (wide = cols()) > 80; }, 10s)) << wide;
  ASSERT_TRUE(type("echo \"cols=$(tput cols)\""));
  EXPECT_TRUE(pane_shows("page", "cols=" + std::to_string(wide))) << act(devtools, pane_text("page"));

  // A second view halves the page's view: the shell sees the narrower size.
  // The second view shows what came before and what comes now.
  ASSERT_EQ(act(devtools, click_in_main("Second view")), "value true");
  int narrow = 0;
  EXPECT_TRUE(pump_until([&] { return (narrow = cols()) < wide && narrow > 0; }, 10s)) << narrow;
  EXPECT_TRUE(pane_shows("split", "out-42")) << act(devtools, pane_text("split"));
  ASSERT_TRUE(type("echo \"cols=$(tput cols) both-$((3+4))\""));
  EXPECT_TRUE(pane_shows("page", "cols=" + std::to_string(narrow) + " both-7")) << act(devtools, pane_text("page"));
  EXPECT_TRUE(pane_shows("split", "both-7")) << act(devtools, pane_text("split"));

  // The tray terminal is one more viewer of the same terminal.
  ASSERT_EQ(act(devtools, click_in_main("Show in tray")), "value true");
  EXPECT_TRUE(pane_shows("tray", "both-7")) << act(devtools, pane_text("tray"));
  EXPECT_EQ(act(devtools, "document.fonts.ready.then(() => document.fonts.status)"), R"(value "loaded")");
  EXPECT_GT(save_screenshot(devtools, "desktop-terminals.png"), 20u);
  ASSERT_EQ(act(devtools, click_in_main("Close the tray terminal")), "value true");
  ASSERT_EQ(act(devtools, click_in_main("One view")), "value true");

  // Forgotten, then the page starts again: the terminal is offered back, and
  // restored it shows the output it kept.
  ASSERT_EQ(act(devtools, click_in_main("Forget")), "value true");
  EXPECT_TRUE(pump_until([&] { return invoke(view, "term_list")["value"] == json::array(); }, 10s));
  ASSERT_TRUE(reload());
  ASSERT_TRUE(pump_until([&] { return act(devtools, click_in_main("Restore " + id)) == "value true"; }, 10s))
      << act(devtools, "document.querySelector('main')?.innerText");
  EXPECT_TRUE(pane_shows("page", "out-42")) << act(devtools, "document.querySelector('main')?.innerText");
  EXPECT_TRUE(pane_shows("page", "both-7")) << act(devtools, pane_text("page"));
  save_screenshot(devtools, "desktop-terminals-restored.png");

  // The project's script is one click away; an agent CLI started here works
  // with the product's session, and Kill ends it.
  ASSERT_EQ(act(devtools, click_in_main("greet")), "value true");
  EXPECT_TRUE(pump_until([&] {
    return act(devtools, "document.querySelector('[data-terminal-pane][data-viewer=page]')?.dataset.terminalPane") !=
           "value " + json(id).dump();
  }, 20s));
  EXPECT_TRUE(pane_shows("page", "from-42")) << act(devtools, pane_text("page"));
  ASSERT_EQ(act(devtools, click_in_main("Start agent")), "value true");
  EXPECT_TRUE(pane_shows("page", "working")) << act(devtools, "document.querySelector('main')?.innerText");
  EXPECT_EQ(act(devtools, "document.querySelector('[data-terminal-row][aria-current=true]')?.textContent.includes("
                          "'connected to Halvorek')"),
            "value true");
  const auto before_kill = invoke(view, "term_list")["value"].size();
  ASSERT_EQ(act(devtools, click_in_main("Kill")), "value true");
  EXPECT_TRUE(pump_until([&] { return invoke(view, "term_list")["value"].size() == before_kill - 1; }, 20s));

  // A chat run whose agent asks for a command in a terminal; the window,
  // hidden meanwhile, runs it and reports.
  auto run = server.call("POST", "/v1/runs",
                         json{{"client_request_id", "r-1"}, {"thread_id", "c1"}, {"provider", "claude"}, {"text", "hi"}}.dump());
  ASSERT_EQ(run.status, 202) << run.body;
  const std::string run_id = json::parse(run.body).at("run_id");
  ASSERT_TRUE(pump_until([&] { return runner.started(1); }, 60s)) << runner.stderr_text();
  const std::string token = testing::read_file(dir.path + "/standin/role-runs/1/mcp_token");
  ASSERT_FALSE(token.empty());
  auto tool = [&](const std::string& name, const json& args) {
    return std::async(std::launch::async, [&server, token, name, args] {
      const std::string body =
          json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}}
              .dump();
      testing::Conn conn(server.addr);
      conn.send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      auto r = conn.read_response(60s);
      auto j = json::parse(r.body, nullptr, false);
      if (j.is_discarded() || !j.contains("result")) return json{{"http", r.status}, {"body", r.body}};
      return json::parse(j["result"]["content"][0]["text"].get<std::string>());
    });
  };
  auto wait_for = [&](std::future<json>& f) {
    pump_until([&] { return f.wait_for(0s) == std::future_status::ready; }, 60s);
    return f.wait_for(0s) == std::future_status::ready ? f.get() : json{{"timeout", true}};
  };

  const auto before_run = invoke(view, "term_list")["value"].size();
  gtk_widget_hide(window.window());
  auto running = tool("terminal_run", {{"command", "echo hi"}});
  json card;
  ASSERT_TRUE(pump_until([&] {
    auto cards = testing::sql(server.db, "SELECT json_extract(envelope, '$.payload') FROM events WHERE type = "
                                         "'permission.required' ORDER BY cursor LIMIT 1;");
    if (cards.empty()) return false;
    card = json::parse(cards);
    return true;
  }, 30s));
  const auto allowed_at = std::chrono::steady_clock::now();
  auto allowed = server.call("POST", "/v1/runs/" + run_id + "/permissions/" + card.value("request_id", ""),
                             json{{"decision", "allow"}}.dump());
  ASSERT_EQ(allowed.status / 100, 2) << allowed.body;
  const json started = wait_for(running);
  EXPECT_LT(std::chrono::steady_clock::now() - allowed_at, 10s);
  ASSERT_EQ(started.value("status", ""), "started") << started.dump();
  const std::string request = started.at("request_id");
  auto reading = tool("terminal_read", {{"request_id", request}, {"wait_seconds", 5}});
  const json read = wait_for(reading);
  EXPECT_EQ(read.value("status", ""), "exited") << read.dump();
  EXPECT_EQ(read.value("exit_code", -1), 0) << read.dump();
  EXPECT_EQ(read.value("tail", ""), "hi") << read.dump();

  // The window reported once: a repeat is a conflict, an unknown request not found.
  for (const auto& [target, status, code] : {std::tuple{request, 409, "ui_conflict"},
                                             std::tuple{std::string("NOPE"), 404, "terminal_request_not_found"}}) {
    auto r = server.call("POST", "/v1/ui/terminal-runs/" + target,
                         json{{"project_id", project}, {"status", "exited"}, {"exit_code", 0}, {"tail", "x"}}.dump());
    EXPECT_EQ(r.status, status) << target;
    EXPECT_EQ(r.body, "{\"code\":\"" + std::string(code) + "\"}\n") << target;
  }
  // The run's terminal is one of the screen's.
  gtk_widget_show(window.window());
  EXPECT_TRUE(pump_until([&] { return invoke(view, "term_list")["value"].size() == before_run + 1; }, 10s))
      << invoke(view, "term_list").dump();

  // An agent's app_open moves the window to the terminals screen.
  page_eval(view, "location.hash = '#/projects';");
  ASSERT_TRUE(pump_until([&] { return act(devtools, "location.hash") == R"(value "#/projects")"; }, 10s));
  auto opening = tool("app_open", {{"screen", "terminal"}});
  EXPECT_EQ(wait_for(opening), json::parse(R"({"status":"requested"})"));
  EXPECT_TRUE(pump_until([&] { return act(devtools, "location.hash") == R"(value "#/terminal")"; }, 10s));

  runner.answer(1, "done");
  const json left = invoke(view, "term_list")["value"];
  for (const auto& t : left) invoke(view, "term_kill", json{{"id", t["id"]}}.dump());
}

}  // namespace
}  // namespace morvalix::desktop::shell

namespace morvalix::desktop::shell {
namespace {

// The Help menu above the page: read from the window's widget tree,
// relabelled through the page's bridge, chosen as a click chooses it.
TEST_F(Window, TheHelpMenuOpensThePagesFeedbackFormAndFollowsItsLanguage) {
  auto menu = std::make_shared<feedback::menu::Menu>();
  auto flag = std::make_shared<background::MenuBar>();
  auto app = std::make_shared<feedback::App>();
  commands::Table table(commands::feedback_rows(std::make_shared<feedback::Feedback>(), app, menu, flag));
  auto folders = web_folders("org.morvalix.test");
  ASSERT_TRUE(folders);
  auto opened = Shell::open(table, *folders);
  ASSERT_TRUE(opened) << opened.error().message();
  Shell& window = **opened;
  ASSERT_TRUE(feedback::menu::install(*menu, window.box(), [] { return true; },
                                      [&window] { window.emit(feedback::menu::kOpenEvent); }));
  ASSERT_TRUE(pump_until([&] { return with_client(window.view()); }, 30s));
  page_eval(window.view(), "window.opens = []; morvalix.listen('feedback-open', p => opens.push(p)); return 1;");

  const auto children = [](GtkWidget* w) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = list; c; c = c->next) out.push_back(GTK_WIDGET(c->data));
    g_list_free(list);
    return out;
  };
  // The window: the box, the menu bar above the page (under its layer).
  const auto top = children(gtk_bin_get_child(GTK_BIN(window.window())));
  ASSERT_EQ(top.size(), 2u);
  ASSERT_TRUE(GTK_IS_MENU_BAR(top[0]));
  EXPECT_EQ(top[1], gtk_widget_get_parent(GTK_WIDGET(window.view())));
  const auto entries = children(top[0]);
  ASSERT_EQ(entries.size(), 1u);
  GtkWidget* help = entries[0];
  const auto items = children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(help)));
  ASSERT_EQ(items.size(), 1u);
  GtkWidget* item = items[0];
  const auto label = [](GtkWidget* w) { return std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(w))); };
  EXPECT_EQ(label(help), "Help");
  EXPECT_EQ(label(item), "Sign in to send feedback");
  EXPECT_FALSE(gtk_widget_get_sensitive(item));

  EXPECT_EQ(invoke(window.view(), "feedback_menu_language", R"({"language":"tr","enabled":true})"),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(label(help), "Yardım");
  EXPECT_EQ(label(item), "Geri bildirim gönder…");
  EXPECT_TRUE(gtk_widget_get_sensitive(item));
  EXPECT_TRUE(flag->turkish.load());
  EXPECT_EQ(invoke(window.view(), "feedback_menu_language", R"({"language":"TR","enabled":true})"),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(label(help), "Help");
  EXPECT_EQ(label(item), "Send feedback…");
  EXPECT_FALSE(flag->turkish.load());

  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  auto opens = [&] { return json::parse(page_eval(window.view(), "return opens;"), nullptr, false); };
  EXPECT_TRUE(pump_until([&] { return opens().size() == 1; }, 10s)) << opens().dump();
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(opens(), json::parse("[null]"));
}

}  // namespace
}  // namespace morvalix::desktop::shell
