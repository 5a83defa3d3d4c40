// A terminal's output drawn by the window: `cat` of a 64 MiB file in a
// terminal of the terminals screen (the embedded bundle's xterm.js pane, fed
// by the page's channel), timed until the line after it is on the screen,
// beside the channel-only rate of the same `cat` through a session into a
// view that drains every event (bench/terminal_output), the two in turn,
// round by round. The bound: the drawn rate is at least 0.5 x the
// channel-only one (the median of the rounds' ratios); the exit status is 1
// when it breaks. It needs a display: run it under
// tests/support/desktop_session.sh. Its argument: the number of rounds (5).
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/src/commands/build.h"
#include "apps/desktop/src/lifecycle/process/child.h"
#include "apps/desktop/src/shell/shell.h"
#include "apps/desktop/src/terminal/registry.h"
#include "apps/desktop/src/terminal/session.h"
#include "bench/common/bound.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

namespace fs = std::filesystem;
namespace shell = morvalix::desktop::shell;
namespace term = morvalix::desktop::terminal;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t kFileSize = 64 * 1024 * 1024;

struct Scratch {
  Scratch() {
    path = fs::temp_directory_path() / ("terminal-render-bench-" + std::to_string(::getpid()));
    std::ofstream out(path, std::ios::binary);
    const std::string line = "terminal output benchmark line with some text 0123456789 abcdefghijklmnopqrstuvwxyz\n";
    for (std::size_t n = 0; n < kFileSize; n += line.size()) out << line;
  }
  ~Scratch() { fs::remove(path); }
  fs::path path;
};

struct Drain : term::EventSink {
  bool send(const term::Event& e) override {
    if (e.kind == term::Event::Kind::output) {
      bytes += e.data.size();
    } else if (e.kind == term::Event::Kind::exit) {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }
    return true;
  }
  std::size_t bytes = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The channel-only path: the session's reader into a view that keeps up.
double channel_seconds(const fs::path& file) {
  term::Start plan{{"cat", file.string()}, morvalix::desktop::lifecycle::process::own_environment()};
  auto drain = std::make_shared<Drain>();
  const auto t0 = Clock::now();
  auto s = term::Session::start("t_BENCH", "/bin/cat", plan, "/", {80, 24}, [] { return Clock::now(); });
  if (!s) {
    std::fprintf(stderr, "session: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  (*s)->attach(drain);
  {
    std::unique_lock lock(drain->mu);
    drain->cv.wait(lock, [&] { return drain->done; });
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  (*s)->join();
  return took;
}

struct NoExit : morvalix::desktop::lifecycle::commands::App {
  void exit(int) override {}
};

// Runs the page's script (the body of an async function) and turns the
// loop, unthrottled, until its answer (JSON text) came.
std::string page_eval(WebKitWebView* view, const std::string& body) {
  struct Done {
    bool done = false;
    std::string json;
  } d;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* d = static_cast<Done*>(data);
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (v) {
          char* text = jsc_value_to_json(v, 0);
          d->json = text ? text : "null";
          g_free(text);
          g_object_unref(v);
        }
        d->done = true;
      },
      &d);
  while (!d.done) g_main_context_iteration(nullptr, TRUE);
  return d.json;
}

// Turns the loop as the desktop's own does (waiting in it, not beside it)
// for the pause.
void pump_for(std::chrono::milliseconds pause) {
  bool over = false;
  g_timeout_add(static_cast<guint>(pause.count()),
                [](gpointer p) {
                  *static_cast<bool*>(p) = true;
                  return G_SOURCE_REMOVE;
                },
                &over);
  while (!over) g_main_context_iteration(nullptr, TRUE);
}

// Asks again every 20 ms until the page answers `want`, at most `limit`.
bool until_page(WebKitWebView* view, const std::string& body, const std::string& want, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (page_eval(view, body) == want) return true;
    pump_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The window, its registry and a server with one project, open on a
// terminal of the terminals screen.
struct Window {
  Window() {
    ::setenv("HOME", home.path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path + "/cache").c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    server = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir);
    ::setenv("MORVALIX_CONNECTION_FILE", server.conn_file.c_str(), 1);
    fs::create_directories(dir.path + "/proj");
    auto created = server.call("POST", "/v1/projects", json{{"path", dir.path + "/proj"}, {"name", "proj"}}.dump());
    if (created.status != 201) fail("project: " + created.body);
    project = json::parse(created.body).at("id");
    table = std::make_unique<morvalix::desktop::commands::Table>(morvalix::desktop::commands::build(
        std::make_shared<NoExit>(), rt, std::make_shared<morvalix::desktop::notify_open::Notifier>(), registry));
    auto folders = shell::web_folders("org.morvalix.bench");
    if (!folders) fail("web folders");
    auto opened = shell::Shell::open(*table, *folders);
    if (!opened) fail(opened.error().message());
    window = std::move(*opened);
    view = window->view();
    const std::string drawn = "return !!window.__morvalix && !!document.querySelector('main h1');";
    if (!until_page(view, drawn, "true", std::chrono::seconds(60))) fail("the page never drew");
    page_eval(view, "localStorage.setItem('morvalix.project', " + json(project).dump() +
                        "); location.hash = '#/terminal'; window.__old = true;");
    webkit_web_view_reload(view);
    if (!until_page(view, "return !window.__old && !!document.querySelector('nav[aria-label=Terminals]');", "true",
                    std::chrono::seconds(60))) {
      fail("no terminals screen");
    }
  }
  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "terminal_render: %s\n", why.c_str());
    std::exit(1);
  }
  // A new terminal from the screen's button; its id.
  std::string open_terminal() {
    const std::string before = page_eval(view, "return document.querySelector('[data-terminal-pane]')?.dataset.terminalPane ?? '';");
    page_eval(view, "[...document.querySelectorAll('main button')].find((b) => b.textContent.trim() === 'New terminal').click();");
    const std::string ask = "const id = document.querySelector('[data-terminal-pane][data-viewer=page]')?.dataset.terminalPane ?? '';"
                            "return id && id !== " + json(json::parse(before)).dump() + " ? 'new' : 'not yet';";
    if (!until_page(view, ask, "\"new\"", std::chrono::seconds(30))) fail("no terminal pane");
    return json::parse(page_eval(view, "return document.querySelector('[data-terminal-pane][data-viewer=page]').dataset.terminalPane;"));
  }

  morvalix::testing::TempDir home;
  morvalix::testing::TempDir dir;
  morvalix::testing::StartedServer server;
  std::string project;
  morvalix::desktop::lifecycle::Runtime rt{fs::path(home.path) / "bin"};
  std::shared_ptr<term::Registry> registry = std::make_shared<term::Registry>(term::Config{.shell = "/bin/sh"});
  std::unique_ptr<morvalix::desktop::commands::Table> table;
  std::unique_ptr<shell::Shell> window;
  WebKitWebView* view = nullptr;
};

// The seconds from typing the command to its end mark on the screen; less
// than zero when the mark was not drawn within kDrawLimit.
constexpr std::chrono::seconds kDrawLimit{120};
double drawn_seconds(Window& w, const fs::path& file, int round) {
  const std::string id = w.open_terminal();
  // Let the pane fit and the prompt settle before the clock starts: a
  // user's "$ " or root's "# " at the end of the drawn rows.
  until_page(w.view,
             "return /[$#]\\s*$/.test(document.querySelector('[data-terminal-pane] .xterm-rows')?.textContent ?? '');",
             "true", std::chrono::seconds(10));
  const std::string mark = "drawn-" + std::to_string(round);
  // MORVALIX_CHANNEL_TRACE names a folder: the page's marks of each round
  // go there as JSON (the desktop's own lines go to stderr).
  const char* trace = std::getenv("MORVALIX_CHANNEL_TRACE");
  if (trace) page_eval(w.view, "window.__morvalixTrace = [];");
  const auto t0 = Clock::now();
  if (!w.registry->write(id, "cat " + file.string() + "; echo " + mark.substr(0, 5) + "\"" + mark.substr(5) + "\"\r")) {
    Window::fail("write");
  }
  const std::string seen = "return document.querySelector('[data-terminal-pane][data-viewer=page] .xterm-rows')"
                           "?.textContent.includes(" + json(mark).dump() + ") ?? false;";
  const bool drawn = until_page(w.view, seen, "true", kDrawLimit);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  if (trace) {
    std::ofstream(fs::path(trace) / ("page-" + std::to_string(round) + ".json"))
        << page_eval(w.view, "const t = window.__morvalixTrace; delete window.__morvalixTrace; return t;");
  }
  (void)w.registry->kill(id);
  return drawn ? took : -1;
}

int run(int rounds) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "terminal_render: no display: run under tests/support/desktop_session.sh\n");
    return 1;
  }
  // Static: a failure's exit still removes the file.
  static Scratch scratch;
  static Window window;
  std::vector<double> ratios, channel_rates, drawn_rates;
  const double mib = static_cast<double>(kFileSize) / (1024 * 1024);
  for (int round = 1; round <= rounds; ++round) {
    const double channel = channel_seconds(scratch.path);
    const double drawn = drawn_seconds(window, scratch.path, round);
    if (drawn < 0) Window::fail("the pane never drew the end of the output");
    channel_rates.push_back(mib / channel);
    drawn_rates.push_back(mib / drawn);
    ratios.push_back(channel / drawn);
  }
  std::printf("cat of %.0f MiB: channel only %.1f MiB/s, drawn %.1f MiB/s (medians)\n", mib,
              morvalix::bench::median(channel_rates), morvalix::bench::median(drawn_rates));
  return morvalix::bench::Bound{"drawn rate >= 0.5 x channel-only rate", 0.5, false}.report(ratios);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  return run(rounds);
}
