// The projects screen of the embedded bundle with 50 projects, from the
// window's load to its list painted, beside a static page of the same 50
// rows (no script) loaded by the same web view in the same run; the ratio of
// the two (the bundle over the static page) should stay at or under 2. The
// bundle's first script is reported by its compressed size (at most 350 KB).
// It needs a display: without one it runs itself again under xvfb-run. A
// managed server binds the instance's fixed ports: run it where no other
// morvalix server is up. Each round also reads the page's own clock (when
// the projects request left and was answered, the first paint, the list on
// screen) so a slow round says where its time went.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/src/bundle/bundle.h"
#include "apps/desktop/src/commands/build.h"
#include "apps/desktop/src/connection/connection.h"
#include "apps/desktop/src/notify_open/notify_open.h"
#include "apps/desktop/src/shell/shell.h"
#include "bench/common/bound.h"
#include "common/text/text.h"
#include "tests/support/http_client.h"
#include "tests/support/programs.h"

namespace {

namespace fs = std::filesystem;
namespace desktop = morvalix::desktop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kProjects = 50;
constexpr double kMaxRatio = 2.0;
// A round this far over the static page is one of the few that move a run's
// median; the run counts them.
constexpr double kSlowRatio = 3.0;
constexpr std::size_t kMaxInitialScript = 350 * 1024;

struct NoExit : desktop::lifecycle::commands::App {
  void exit(int) override {}
};

bool pump_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (f()) return true;
    for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    g_usleep(1'000);
  }
  return f();
}

struct Eval {
  bool done = false;
  std::string json;
};

// The body of an async function in the page's main world, its result as JSON.
std::string page_eval(WebKitWebView* view, const std::string& body) {
  Eval e;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* e = static_cast<Eval*>(data);
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (v) {
          char* text = jsc_value_to_json(v, 0);
          e->json = text ? text : "null";
          g_free(text);
          g_object_unref(v);
        }
        e->done = true;
      },
      &e);
  pump_until([&] { return e.done; }, 30s);
  return e.json;
}

// The rows are in the page and two frames have been drawn since: the page's
// clock when the rows were seen, or false.
constexpr const char* kPainted = R"js(
  if (location.href === 'about:blank' || document.querySelectorAll('[data-testid=project-row]').length < 50) {
    return false;
  }
  const seen = performance.now();
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return seen;)js";

bool painted(WebKitWebView* view, std::string* seen = nullptr) {
  std::string answer = page_eval(view, kPainted);
  if (answer.empty() || answer == "false" || answer == "null") return false;
  if (seen) *seen = std::move(answer);
  return true;
}

// The bundle page's own timing, in milliseconds since its navigation began:
// the page fetched, its first script evaluated as far as the window's start
// and to its end, the connection answered, the first render begun, the
// projects request sent and answered, the first paint, the list committed,
// the rows seen by this benchmark and now (two frames later: the list is on
// screen).
constexpr const char* kPageTimes = R"js(
  const nav = performance.getEntriesByType('navigation')[0];
  const req = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/v1/projects'));
  const at = (name) => performance.getEntriesByName(name)[0]?.startTime ?? -1;
  return [nav ? nav.responseEnd : -1, at('morvalix:start'), at('morvalix:evaluated'), at('morvalix:connected'),
          at('morvalix:render'), req ? req.startTime : -1, req ? req.responseEnd : -1, at('first-contentful-paint'),
          at('morvalix:list'), seen, performance.now()];)js";

constexpr const char* kPhases[] = {"page fetched",      "window started", "script evaluated", "connection answered",
                                   "render begun",      "projects sent",  "projects answered", "first paint",
                                   "list committed",    "rows seen",      "list painted"};

// The services of a home of the run's own with 50 projects, and the window.
struct Scene {
  Scene() : rt(prepare()) {
    rt.start();
    pump_until([&] { return rt.status().phase == "ready" || rt.status().phase == "error"; }, 120s);
    if (rt.status().phase != "ready") {
      failure = "services: " + rt.status().phase + " " + rt.status().error.value_or("");
      return;
    }
    auto c = desktop::connection::read();
    if (!c) {
      failure = "connection: " + c.error().message();
      return;
    }
    static_rows = "<!doctype html><html><head><meta charset=utf-8><title>Static</title></head><body><table><tbody>";
    for (int i = 1; i <= kProjects; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "project-%02d", i);
      const fs::path folder = root / "projects" / name;
      fs::create_directories(folder);
      auto r = morvalix::testing::request(c->addr, "POST", "/v1/projects",
                                          {{"Authorization", "Bearer " + c->token}, {"Content-Type", "application/json"}},
                                          json{{"path", folder.string()}, {"name", name}}.dump());
      if (r.status != 201) {
        failure = "add project: " + std::to_string(r.status) + " " + r.body;
        return;
      }
      static_rows += "<tr data-testid=project-row><td>" + morvalix::text::html_escape(name) + "</td><td>" +
                     morvalix::text::html_escape(folder.string()) + "</td><td>no repository</td></tr>";
    }
    static_rows += "</tbody></table></body></html>";
    table = std::make_unique<desktop::commands::Table>(
        desktop::commands::build(std::make_shared<NoExit>(), rt, std::make_shared<desktop::notify_open::Notifier>()));
    auto folders = desktop::shell::web_folders("org.morvalix.bench");
    auto opened = desktop::shell::Shell::open(*table, *folders);
    if (!opened) {
      failure = "window: " + opened.error().message();
      return;
    }
    shell = std::move(*opened);
    if (!pump_until([&] { return painted(shell->view()); }, 60s)) {
      failure = "the first list was not painted: " +
                page_eval(shell->view(), "return document.querySelector('main')?.textContent ?? location.href;");
    }
  }
  ~Scene() {
    shell.reset();
    rt.stop();
    fs::remove_all(root);
  }

  fs::path prepare() {
    root = fs::temp_directory_path() / ("ui-projects-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "home");
    fs::create_symlink(MORVALIX_SERVER_BIN, root / "bin" / "morvalix-server");
    fs::create_symlink(MORVALIX_RUNNER_BIN, root / "bin" / "morvalix-runner");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("MORVALIX_CONNECTION_FILE");
    ::unsetenv("MORVALIX_INSTANCE");
    return root / "bin";
  }

  // Seconds from the load's start to the painted list; each load starts
  // from an empty document, so neither page finds the other's rows.
  double load(const std::function<void()>& start) {
    webkit_web_view_load_uri(shell->view(), "about:blank");
    if (!pump_until([&] { return page_eval(shell->view(), "return location.href;") == "\"about:blank\""; }, 30s)) {
      return -1;
    }
    // The page is asked nothing until its document has committed: a script
    // sent while the load may still change processes can be lost with the
    // old one, and its answer never come.
    bool committed = false;
    const gulong handler = g_signal_connect(
        shell->view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
          if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
        }),
        &committed);
    const auto t0 = Clock::now();
    start();
    const bool seen = pump_until([&] { return committed; }, 30s);
    g_signal_handler_disconnect(shell->view(), handler);
    if (!seen || !pump_until([&] { return painted(shell->view(), &rows_seen); }, 60s)) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

  fs::path root;
  desktop::lifecycle::Runtime rt;
  std::string failure;
  std::string static_rows;
  // The page's clock when the last load's rows were first seen.
  std::string rows_seen;
  std::unique_ptr<desktop::commands::Table> table;
  std::unique_ptr<desktop::shell::Shell> shell;
};

Scene* scene = nullptr;

// The compressed size of the script the index page loads first: the one
// script file it names (its start asks for it).
std::size_t initial_script_bytes() {
  const auto& t = desktop::bundle::desktop();
  const auto* index = desktop::bundle::find(t, "/index.html");
  if (!index) return 0;
  auto html = desktop::bundle::decompress(*index);
  if (!html) return 0;
  const auto end = html->find(".js\"");
  const auto from = end == std::string::npos ? end : html->rfind("\"/assets/", end);
  if (from == std::string::npos) return 0;
  const auto* f = desktop::bundle::find(t, html->substr(from + 1, end + 3 - (from + 1)));
  return f ? f->compressed.size() : 0;
}

using morvalix::bench::median;

// Per round: bundle over static, and the bundle page's own timing.
std::vector<double> ratios;
std::vector<std::vector<double>> phases(std::size(kPhases));

void BM_ProjectsScreenAgainstStaticRows(benchmark::State& state) {
  if (!scene->failure.empty()) {
    state.SkipWithError(scene->failure.c_str());
    return;
  }
  WebKitWebView* view = scene->shell->view();
  std::vector<double> bundle, plain;
  int round = 0;
  for (auto _ : state) {
    // Alternated in one view, and in turn which goes first, so a slower
    // moment of the machine falls on both.
    double b = -1, s = -1;
    std::string times;
    const auto load_bundle = [&] {
      b = scene->load([&] { webkit_web_view_load_uri(view, "morvalix://localhost/#/projects"); });
      if (b >= 0) times = page_eval(view, "const seen = " + scene->rows_seen + ";" + kPageTimes);
    };
    const auto load_static = [&] {
      s = scene->load(
          [&] { webkit_web_view_load_html(view, scene->static_rows.c_str(), "morvalix://localhost/static.html"); });
    };
    if (round++ % 2 == 0) {
      load_bundle();
      load_static();
    } else {
      load_static();
      load_bundle();
    }
    if (b < 0 || s < 0) {
      state.SkipWithError("the list was not painted");
      return;
    }
    bundle.push_back(b);
    plain.push_back(s);
    ratios.push_back(b / s);
    const json t = json::parse(times, nullptr, false);
    for (std::size_t i = 0; i < phases.size() && t.is_array() && i < t.size(); ++i) {
      if (t[i].is_number()) phases[i].push_back(t[i].get<double>());
    }
    // A run's median is moved by its few slowest rounds: each round's own
    // figures say which they were and where on the page's clock they ended.
    const auto at = [&](std::size_t i) {
      return t.is_array() && i < t.size() && t[i].is_number() ? t[i].get<double>() : -1.0;
    };
    std::fprintf(stderr,
                 "round %2d: bundle %6.1f ms, static %5.1f ms, ratio %5.2f; "
                 "first paint %5.1f, rows seen %5.1f, painted %5.1f\n",
                 round, b * 1000, s * 1000, b / s, at(7), at(9), at(10));
    state.SetIterationTime(b);
  }
  state.counters["bundle_ms"] = median(bundle) * 1000;
  state.counters["static_ms"] = median(plain) * 1000;
  state.counters["ratio"] = median(bundle) / median(plain);
  state.counters["initial_script_kb"] = static_cast<double>(initial_script_bytes()) / 1024.0;
}
BENCHMARK(BM_ProjectsScreenAgainstStaticRows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("MORVALIX_BENCH_XVFB")) {
    ::setenv("MORVALIX_BENCH_XVFB", "1", 1);
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                               const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("xvfb-run", args.data());
    std::perror("xvfb-run");
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench_ui_projects: no display\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Scene s;
  scene = &s;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  scene = nullptr;
  std::printf("the bundle page's own clock, median ms since its navigation began:\n");
  for (std::size_t i = 0; i < phases.size(); ++i) std::printf("  %-22s %7.1f\n", kPhases[i], median(phases[i]));
  const auto slow = std::count_if(ratios.begin(), ratios.end(), [](double r) { return r > kSlowRatio; });
  std::printf("rounds over %.0f x the static page: %td of %zu\n", kSlowRatio, slow, ratios.size());
  const std::size_t script = initial_script_bytes();
  const bool small = script > 0 && script <= kMaxInitialScript;
  std::printf("initial script: %.1f KB compressed (at most %zu KB): %s\n", static_cast<double>(script) / 1024.0,
              kMaxInitialScript / 1024, small ? "held" : "FAILED");
  const morvalix::bench::Bound bound{"projects screen <= 2 x a static page of the same 50 rows, in the same view and run",
                                     kMaxRatio};
  const int held = bound.report(ratios);
  return small ? held : 1;
}
