// The clips screen of the embedded bundle in the real window, over the real
// server, the desktop's clip commands and its collection thread reading
// GTK's clipboard: what the user does on the screen reaches the desktop, and
// what the desktop finds reaches the screen without a reload.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/src/clips/clipboard/clipboard.h"
#include "apps/desktop/src/clips/collection/collection.h"
#include "apps/desktop/src/clips/upload/upload.h"
#include "apps/desktop/src/commands/build.h"
#include "apps/desktop/src/commands/clips.h"
#include "apps/desktop/src/shell/program_home_test.h"
#include "apps/desktop/src/shell/shell.h"
#include "apps/desktop/src/shell/test_client.h"
#include "apps/desktop/src/webview_devtools/observer.h"
#include "server/internal/clips/imagetest/imagetest.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The page's state through a DevTools request into the main view, evaluated
// off the main thread while this loop goes on serving the view.
std::string act(const std::shared_ptr<webview_devtools::Webview>& view, const std::string& expression) {
  std::optional<webview_devtools::Reply> out;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    out.emplace(webview_devtools::evaluate(view, expression, 10s));
    done = true;
  });
  pump_until([&] { return done.load(); }, 30s);
  caller.join();
  return *out ? "value " + (**out).dump() : out->error().message();
}

// A snapshot of the view, kept under the build folder for a reviewer
// (artifacts/desktop/<name>); its number of distinct colours.
std::size_t save_screenshot(const std::shared_ptr<webview_devtools::Webview>& view, const std::string& name) {
  std::optional<webview_devtools::Reply> shot;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    shot.emplace(webview_devtools::request(view, "Page.captureScreenshot", json::object()));
    done = true;
  });
  pump_until([&] { return done.load(); }, 30s);
  caller.join();
  if (!*shot || !(**shot)["data"].is_string()) return 0;
  gsize size = 0;
  guchar* png = g_base64_decode((**shot)["data"].get<std::string>().c_str(), &size);
  const fs::path dir = fs::path(MORVALIX_BINARY_DIR) / "artifacts" / "desktop";
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(png), static_cast<std::streamsize>(size));
  std::set<std::uint32_t> colours;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader && gdk_pixbuf_loader_write(loader, png, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guchar* p = px + y * stride + x * channels;
        colours.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
      }
  }
  if (loader) g_object_unref(loader);
  g_free(png);
  return colours.size();
}

// Clicks the element that matches selector and holds text (a label's or a
// button's); true when there was one. Radix's tabs move on a pressed mouse
// button, not on a click.
std::string click(const std::string& selector, const std::string& text, bool press = false) {
  const std::string fire = press ? "e.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0}));"
                                 : "e.click();";
  return "(() => { const e = [...document.querySelectorAll(" + json(selector).dump() +
         ")].find((x) => x.textContent.trim() === " + json(text).dump() + " || x.getAttribute('aria-label') === " +
         json(text).dump() + "); if (!e) return false; " + fire + " return true; })()";
}

// The checkbox inside the label with this text.
std::string checkbox(const std::string& label) {
  return "[...document.querySelectorAll('main label')].find((l) => l.textContent.trim() === " + json(label).dump() +
         ")?.querySelector('input[type=checkbox]')";
}

class ClipsWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run"; }

  void SetUp() override {
    root_ = fs::temp_directory_path() / ("clips-window-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "MORVALIX_CONNECTION_FILE", "MORVALIX_INSTANCE"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::unsetenv("MORVALIX_INSTANCE");
    server_.emplace(testing::start_server(MORVALIX_SERVER_BIN, dir_));
    ::setenv("MORVALIX_CONNECTION_FILE", server_->conn_file.c_str(), 1);

    // The region picker's stand-in saves the next prepared image where it
    // is told to, as the user's pick would.
    shot_ = root_ / "shot.png";
    std::ofstream(shot_, std::ios::binary) << ::morvalix::clips::imagetest::PNG(48, 36, 3);
    const fs::path picker = root_ / "bin" / "morvalix-screenshot";
    std::ofstream(picker) << "#!/bin/sh\ncp '" << shot_.string() << "' \"$1\"\n";
    ::chmod(picker.c_str(), 0700);
  }

  void TearDown() override {
    server_.reset();
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    fs::remove_all(root_);
  }

  json listed() {
    auto r = server_->call("GET", "/v1/clips");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // xclip takes the clipboard with these bytes as a PNG.
  void copy_png(const std::string& bytes) {
    const auto file = root_ / ("copied-" + std::to_string(copies_++) + ".png");
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string cmd =
        "xclip -selection clipboard -t image/png -i '" + file.string() + "' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  testing::TempDir dir_;
  std::optional<testing::StartedServer> server_;
  fs::path root_;
  fs::path shot_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  int copies_ = 0;
};

TEST_F(ClipsWindow, CaptureSwitchesAndCollectionFailuresReachTheScreen) {
  lifecycle::Runtime rt(root_ / "bin");
  auto rows = commands::build(std::make_shared<NoExit>(), rt, std::make_shared<notify_open::Notifier>());
  for (auto& row : commands::clip_rows(root_ / "bin" / "morvalix-screenshot")) rows.push_back(std::move(row));
  auto collecting = commands::system_collection();
  auto collection = collecting.collection;
  auto clipboard = collecting.clipboard;
  for (auto& row : collecting.rows) rows.push_back(std::move(row));
  commands::Table table(std::move(rows));
  auto folders = web_folders("org.morvalix.test");
  ASSERT_TRUE(folders);
  auto saved = json::parse(server_->call("GET", "/v1/settings/clips").body);
  saved["clipboard"] = true;
  saved["screenshots"] = false;
  ASSERT_EQ(server_->call("PUT", "/v1/settings/clips", saved.dump()).status, 200);
  auto opened = Shell::open(table, *folders);
  ASSERT_TRUE(opened) << opened.error().message();
  Shell& window = **opened;
  const auto& view = window.devtools();

  // The upload as the desktop makes it, or the server out of reach.
  std::atomic<bool> unreachable{false};
  std::atomic<int> uploads{0};
  clips::Links links;
  links.reader = clipboard;
  links.emit = [&window](std::string_view name, std::string_view payload) { window.emit(name, payload); };
  links.upload = [&](const std::string& bytes, std::string_view kind) -> Result<nlohmann::ordered_json> {
    ++uploads;
    if (unreachable) return fail(clips::ErrNetwork);
    return clips::upload(bytes, kind);
  };
  links.tick = 200ms;
  collection->start(links);
  struct Stop {
    std::shared_ptr<clips::SystemClipboard> clipboard;
    std::shared_ptr<clips::Collection> collection;
    ~Stop() {
      // The test's own xclip server ends when the clipboard is taken.
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "end", -1);
      pump_until([] { return false; }, 100ms);
      clipboard->close();
      collection->stop();
    }
  } stop{clipboard, collection};

  // The desktop keeps nothing of the collection: the page hands it the
  // switches saved on the server as soon as it has read them.
  auto settings = [&] {
    auto s = collection->settings.lock();
    return s ? std::pair<bool, bool>{(*s)->clipboard, (*s)->screenshots_since.has_value()} : std::pair<bool, bool>{};
  };
  ASSERT_EQ(settings(), (std::pair<bool, bool>{false, false}));
  ASSERT_TRUE(pump_until([&] { return bridge_call(window.view(), "connection_info")["ok"] == true; }, 30s));
  EXPECT_TRUE(pump_until([&] { return settings() == std::pair<bool, bool>{true, false}; }, 10s));
  act(view, "location.hash = '#/settings'");
  ASSERT_TRUE(pump_until([&] { return act(view, click("[role=tab]", "Clips", true)) == "value true"; }, 20s));
  ASSERT_TRUE(pump_until([&] { return act(view, "document.querySelector('main')?.textContent.includes('No clips yet.')") ==
                                      "value true"; }, 20s))
      << act(view, "document.querySelector('main')?.innerText");

  // The capture button: the picker's image is a screenshot clip, in the
  // list without a reload.
  ASSERT_EQ(act(view, click("main button", "Take a screenshot")), "value true");
  ASSERT_TRUE(pump_until([&] { return act(view, "document.querySelectorAll('[data-testid=clip]').length") == "value 1"; },
                         20s))
      << act(view, "document.querySelector('main')?.innerText");
  json clips = listed();
  ASSERT_EQ(clips.size(), 1u) << clips.dump();
  EXPECT_EQ(clips[0]["kind"], "screenshot");
  EXPECT_EQ(act(view, "document.querySelector('[data-testid=clip]').dataset.clip"),
            "value " + json(clips[0]["id"]).dump());
  EXPECT_NE(act(view, "document.querySelector('[data-testid=clip]').textContent").find("screenshot · 48×36"),
            std::string::npos);

  // The screen's switches reach the desktop, and with the clipboard on a
  // copied image becomes a clip on the screen.
  const std::string copied = checkbox("Copied images");
  const std::string shots = checkbox("New screenshots");
  // Both off from the screen, then one at a time.
  for (const std::string& box : {copied, shots}) {
    if (act(view, box + ".checked") == "value true") {
      ASSERT_EQ(act(view, "(" + box + ").click(), true"), "value true");
    }
  }
  ASSERT_TRUE(pump_until([&] { return settings() == std::pair<bool, bool>{false, false}; }, 10s));
  ASSERT_EQ(act(view, "(" + copied + ").click(), true"), "value true");
  EXPECT_TRUE(pump_until([&] { return settings() == std::pair<bool, bool>{true, false}; }, 10s));
  ASSERT_EQ(act(view, "(" + shots + ").click(), true"), "value true");
  EXPECT_TRUE(pump_until([&] { return settings() == std::pair<bool, bool>{true, true}; }, 10s));
  ASSERT_EQ(act(view, "(" + shots + ").click(), true"), "value true");
  EXPECT_TRUE(pump_until([&] { return settings() == std::pair<bool, bool>{true, false}; }, 10s));
  saved = json::parse(server_->call("GET", "/v1/settings/clips").body);
  EXPECT_EQ(saved["clipboard"], true);
  EXPECT_EQ(saved["screenshots"], false);

  copy_png(::morvalix::clips::imagetest::PNG(20, 10, 5));
  EXPECT_TRUE(pump_until([&] { return act(view, "document.querySelectorAll('[data-testid=clip]').length") == "value 2"; },
                         20s))
      << act(view, "document.querySelector('main')?.innerText");
  EXPECT_NE(act(view, "document.querySelector('main ul[aria-label=Clips]').textContent").find("copied · 20×10"),
            std::string::npos);
  EXPECT_EQ(act(view, "document.fonts.ready.then(() => document.fonts.status)"), R"(value "loaded")");
  EXPECT_GT(save_screenshot(view, "desktop-clips.png"), 20u);

  // The server out of reach: a notice on whatever screen is open, from one
  // event however long the failure lasts.
  ASSERT_EQ(act(view, "window.morvalix.listen('clips-collection-error', (p) => "
                      "(window.__clipErrors = [...(window.__clipErrors ?? []), p])), true"),
            "value true");
  unreachable = true;
  act(view, "location.hash = '#/'");
  const int before = uploads;
  copy_png(::morvalix::clips::imagetest::PNG(20, 10, 6));
  // Each notice is the title with the failure as a sentence (the earlier
  // screenshot switch may have left one of its own).
  ASSERT_TRUE(pump_until([&] {
    return act(view, "[...document.querySelectorAll('li')].some((e) => e.textContent === "
                     "'Clips are not being collectedThe server could not be reached to keep the clip.')") ==
           "value true";
  }, 20s)) << act(view, "document.body.innerText");
  EXPECT_EQ(act(view, "document.querySelector('main h1')?.textContent"), R"(value "Projects")");
  save_screenshot(view, "desktop-clips-notice.png");
  // The pending image is tried again at every tick; the event is not sent again.
  ASSERT_TRUE(pump_until([&] { return uploads >= before + 4; }, 10s));
  EXPECT_EQ(act(view, "window.__clipErrors"), R"(value ["network"])");
  unreachable = false;
  EXPECT_TRUE(pump_until([&] { return listed().size() == 3u; }, 20s)) << listed().dump();
  EXPECT_EQ(act(view, "window.__clipErrors"), R"(value ["network"])");
}

}  // namespace
}  // namespace morvalix::desktop::shell
