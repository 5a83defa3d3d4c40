// A 20-step flow run through the flow routes' POST .../flows/run (the flow
// service: its checks, a save and an event after every step, the final save)
// against the same flow run by the run loop alone with the same driver on
// the same tab, without saves or events, in the same run. The service's
// share is what it adds around the loop.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/common/browser_page.h"
#include "bench/common/ratio_reporter.h"
#include "common/chromium/chrome.h"
#include "server/internal/browser/browser.h"
#include "server/internal/flows/flowfile/format/format.h"
#include "server/internal/flows/run/run.h"
#include "server/internal/flows/service/service.h"
#include "server/internal/flows/web/browser_agent.h"
#include "server/internal/flows/web/web.h"
#include "server/internal/httpapi/flowapi/flowapi.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"
#include "tests/support/recording_writer.h"

namespace {

using namespace std::chrono_literals;
namespace browser = morvalix::browser;
namespace web = morvalix::flows::web;
namespace service = morvalix::flows::service;
namespace chrome = morvalix::chromium::chrome;
namespace stdfs = std::filesystem;
using morvalix::Context;
using morvalix::Result;

// A page of ten buttons, each writing its own text when tapped.
constexpr const char* kPage =
    "data:text/html,<!doctype html><title>Steps</title><body><p id='out'>ready</p>"
    "<script>for(let i=0;i<10;i++){const b=document.createElement('button');b.textContent='Step '+i;"
    "b.onclick=()=>{document.getElementById('out').textContent='done '+i};document.body.appendChild(b)}</script>";

// launch, nine taps each followed by its text, and a last look: 20 steps.
std::string flow_text() {
  // One launch, nine pairs and a closing not_see make 1 + 18 + 1 = 20 steps. kPage goes into a
  // double-quoted YAML string as it is, which works because it holds no double quote and no
  // backslash.
  std::string text = std::string("version: 1\nname: Twenty\napp:\n  web: \"") + kPage + "\"\nsteps:\n  - launch: {}\n";
  // Each button writes a text of its own, so "see: done 3" cannot be met by what the tap before it
  // left behind.
  for (int i = 0; i < 9; ++i) {
    text += "  - tap: Step " + std::to_string(i) + "\n";
    text += "  - see: done " + std::to_string(i) + "\n";
  }
  return text + "  - not_see: Error\n";
}

// What both benchmarks share: rig() fills it once and main takes it down. A non-empty error means
// the setup stopped part way, with the members after that point still empty.
struct Rig {
  stdfs::path root;
  std::unique_ptr<chrome::Pool> pool;
  std::shared_ptr<browser::Service> svc;
  std::shared_ptr<web::BrowserAgent> agent;
  std::shared_ptr<web::Driver> driver;
  std::unique_ptr<morvalix::store::db::DB> db;
  std::unique_ptr<morvalix::flows::history::Store> history;
  std::shared_ptr<service::Service> flows;
  morvalix::http::Mux mux;
  std::unique_ptr<morvalix::flows::flowfile::Parser> parser;
  std::atomic<int> events{0};
  std::string error;
};

// r is built first and then filled in place by the initializer of made, since the atomic member
// keeps a Rig from being moved. The initializer runs once, so a failed setup is not tried again.
// The Driver, Emit and scope callbacks call rig() themselves and must not run before the
// initializer has returned, as a static may not be re-entered while it is being set up.
Rig& rig() {
  static Rig r;
  static bool made = [] {
    if (morvalix::bench::find_chrome(r.error).empty()) return false;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/flow_service_bench.XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      r.error = "no temporary folder";
      return false;
    }
    r.root = dir;
    stdfs::create_directories(r.root / "project" / ".halvorek" / "tests");
    std::ofstream(r.root / "project" / ".halvorek" / "tests" / "twenty.yaml") << flow_text();

    morvalix::store::db::Config cfg;
    cfg.DatabasePath = (r.root / "db.sqlite").string();
    cfg.CodeMigrations = morvalix::store::db::sqliteschema::codemig::Routines();
    auto db = morvalix::store::db::DB::Open(Context::Background(), cfg);
    if (!db) {
      r.error = db.error().message();
      return false;
    }
    r.db = std::move(*db);
    // Project p1 is the one named in the URL that BM_ServiceRoute posts to, and its path is the
    // folder from which BM_LoopAlone loads the same file.
    if (auto e = r.db->Exec(Context::Background(), "INSERT INTO projects(id, name, path) VALUES ('p1', 'one', $1)",
                            {(r.root / "project").string()});
        !e) {
      r.error = e.error().message();
      return false;
    }
    r.history = std::make_unique<morvalix::flows::history::Store>(*r.db, r.root / "flows");

    r.pool = std::make_unique<chrome::Pool>(Context::Background(), chrome::Installation(r.root / "browser"),
                                            browser::ProjectProfiles(r.root / "browser"));
    browser::Options o;
    o.Open = browser::PoolOpener(*r.pool);
    o.Emit = [](std::string_view, const browser::Payload&) {};
    r.svc = browser::Service::New(std::move(o));
    browser::model::Actor actor{.Ephemeral = true, .ProjectID = "p1", .RunID = "r1",
                                .Owner = browser::model::Owner{.kind = "user", .thread_id = "t1"}};
    r.agent = std::make_shared<web::BrowserAgent>(r.svc->ForAgentUsing(actor, browser::PoolOpener(*r.pool)));
    auto opened = web::Open(Context::Background().with_timeout(60s), web::Options{r.agent, {}});
    if (opened.error) {
      r.error = opened.error->message();
      return false;
    }
    r.driver = opened.driver;

    service::Options so;
    // Plain pointers: the Rig keeps ownership of both, so they have to outlive the service's use
    // of them.
    so.DB = r.db.get();
    so.History = r.history.get();
    // The same driver and tab for both sides.
    so.Driver = [](const Context&, const morvalix::runs::Scope&) {
      // Each call wraps the rig's one open driver in a new WebDriver, as BM_LoopAlone does, so the
      // route's time does not include opening a tab.
      return service::Made{std::make_shared<service::WebDriver>(rig().driver), std::nullopt};
    };
    // The events are encoded as the server's emitter would.
    so.Emit = [](const morvalix::flows::history::Run& run) {
      benchmark::DoNotOptimize(morvalix::flows::history::encode(run).size());
      ++rig().events;
    };
    auto svc = service::Service::New(std::move(so));
    if (!svc) {
      r.error = svc.error().message();
      return false;
    }
    r.flows = std::shared_ptr<service::Service>(std::move(*svc));
    morvalix::httpapi::flowapi::Routes(
        r.mux, {r.flows, [](const Context& c, const std::string& p, const std::string& t) {
                  return morvalix::httpapi::flowapi::UserScope(c, *rig().db, *rig().flows, p, t);
                }});
    // Only BM_LoopAlone uses this parser; building it here keeps that work out of the timed loop.
    auto parser = morvalix::flows::flowfile::NewParser(morvalix::flows::flowfile::format::Schema());
    if (!parser) {
      r.error = parser.error().message();
      return false;
    }
    r.parser = std::make_unique<morvalix::flows::flowfile::Parser>(std::move(*parser));
    return true;
  }();
  (void)made;
  return r;
}

void BM_ServiceRoute(benchmark::State& state) {
  auto& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  for (auto _ : state) {
    morvalix::testing::RecordingWriter w;
    auto req = morvalix::testing::make_request("POST", "/v1/projects/p1/flows/run",
                                               R"({"path":".halvorek/tests/twenty.yaml","platform":"web"})");
    // The request goes straight into the mux, so no socket or network time to the server is in the
    // figure.
    r.mux.serve(w, req);
    if (w.status != 200 || w.body.find("\"status\":\"passed\"") == std::string::npos) {
      state.SkipWithError(("the route answered " + std::to_string(w.status) + " " + w.body.substr(0, 300)).c_str());
      break;
    }
  }
}
// Wall time, because the run waits on the browser, and the CPU time of this thread would leave
// that out.
BENCHMARK(BM_ServiceRoute)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_LoopAlone(benchmark::State& state) {
  auto& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  for (auto _ : state) {
    morvalix::flows::source::Input in{.path = ".halvorek/tests/twenty.yaml", .yaml = {}, .platform = "web",
                                      .env = {}, .device_id = {}};
    auto src = morvalix::flows::source::Load(Context::Background(), (r.root / "project").string(), in);
    if (!src) {
      state.SkipWithError(src.error().message().c_str());
      break;
    }
    // Built anew for each iteration, because it is moved into New. progress returns success at
    // once, so it adds no save or event.
    morvalix::flows::run::Config config;
    config.parser = r.parser.get();
    config.driver = std::make_shared<service::WebDriver>(r.driver);
    config.progress = [](const morvalix::flows::report::Flow&) -> Result<void> { return {}; };
    morvalix::flows::run::Request req{.fs = src->fs, .file = src->file, .platform = "web", .env = {}, .record = true};
    auto f = morvalix::flows::run::New(std::move(config)).Run(Context::Background().with_timeout(60s), req);
    // Closed only after Run, which is given src->fs, and before the status check, so that a failed
    // run closes it too.
    src->Close();
    if (f.status != "passed") {
      state.SkipWithError(("the loop ended " + f.status + " " + f.code).c_str());
      break;
    }
  }
}
BENCHMARK(BM_LoopAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

// A main of its own, since the ratio needs the times of both benchmarks and the shared rig has to
// be taken down after them. The target is only printed: the exit code is 0 whatever the ratio.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.ms["BM_ServiceRoute"];
  const double bare = reporter.ms["BM_LoopAlone"];
  // Speed is the inverse of time: a loop of 700 ms against a route of 1,000 ms prints 0.70 x.
  // Without a route time it prints 0.00 rather than dividing by zero.
  std::printf("\nroute %.1f ms, loop alone %.1f ms: the route runs at %.2f x the loop's speed; target at least 0.7 x\n",
              ours, bare, ours > 0 ? bare / ours : 0.0);
  auto& r = rig();
  // The rig is static and would otherwise live on past main. Its references to the flow service,
  // driver and agent go first, then the tab service, the pool and the database are closed, and the
  // folder goes last, because the browser and database files lie in it. The null checks cover a
  // setup that ended early.
  r.flows.reset();
  r.driver.reset();
  r.agent.reset();
  if (r.svc) r.svc->Close();
  if (r.pool) r.pool->Close();
  if (r.db) r.db->Close();
  std::error_code ec;
  if (!r.root.empty()) stdfs::remove_all(r.root, ec);
  benchmark::Shutdown();
  return 0;
}
