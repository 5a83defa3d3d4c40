// browser_snapshot through the MCP endpoint's JSON-RPC exchange (the tool
// call's envelope, the per-call browser agent of the composition root's
// factory, the argument checks and the result's encoding) against Snapshot
// on the tab service's agent directly, for the same tab of the same run, in
// the same process and run. One pooled Chrome serves both; the page is a
// 2,000-element document. Reported: calls per second of each and the
// endpoint's share of the direct rate (target: at least 0.7).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/common/browser_page.h"
#include "bench/common/ratio_reporter.h"
#include "common/chromium/chrome.h"
#include "server/cmd/server/browser_adapters.h"
#include "server/internal/browser/browser.h"
#include "server/internal/mcp/mcp.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
namespace web = morvalix::browser;
using morvalix::Context;

// Both benchmarks share this set-up, so they read the same tab in the same Chrome. The constructor
// can stop early, leaving later members null or empty; each benchmark looks at error first and
// skips when it holds text.
struct Rig {
  morvalix::testing::TempDir dir;
  std::unique_ptr<morvalix::chromium::chrome::Pool> pool;
  std::shared_ptr<web::Service> tabs;
  std::unique_ptr<morvalix::mcp::Server> endpoint;
  morvalix::mcp::Scope scope;
  std::unique_ptr<web::Agent> agent;
  std::string tab, body, error;

  Rig() {
    if (morvalix::bench::find_chrome(error).empty()) return;
    const auto root = std::filesystem::path(dir.path) / "browser";
    pool = std::make_unique<morvalix::chromium::chrome::Pool>(
        Context::Background(), morvalix::chromium::chrome::Installation(root), web::ProjectProfiles(root));
    web::Options o;
    o.Open = web::PoolOpener(*pool);
    o.Screencast = false;
    tabs = web::Service::New(std::move(o));
    scope.RunID = "r1";
    scope.ThreadID = "t1";
    scope.ProjectID = "p1";
    scope.Access = "full";
    morvalix::mcp::Options mo;
    mo.Browser = morvalix::server::flowBrowser(tabs);
    // The run lookup finds no run for whatever token it gets; the benchmark hands its scope
    // straight to Serve instead.
    endpoint = std::make_unique<morvalix::mcp::Server>(
        std::make_shared<morvalix::mcp::RunFunc>([](std::string_view) { return std::nullopt; }), nullptr,
        std::move(mo));
    // The direct agent acts for the same scope that Serve receives, so the tab it opens below is
    // also within reach of the endpoint's own per-call agent.
    agent = std::make_unique<web::Agent>(tabs->ForAgent(morvalix::server::browserActor(scope)));
    auto t = agent->Open(Context::Background().with_timeout(60s), morvalix::bench::big_document());
    if (!t) {
      error = t.error().message();
      return;
    }
    tab = t->id;
    // The arguments mirror the options of the direct Snapshot call; change both together, or the
    // two sides no longer do equal work. The tab id is spliced in without JSON escaping.
    body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"browser_snapshot","arguments":)"
           R"({"tab_id":")" + tab + R"(","interactive_only":false,"max_chars":64000}}})";
  }
  // Tear-down runs from user to provider: the agent, then the tab service, then the pool whose
  // Chrome it opens tabs in. The null checks cover a constructor that returned before making them.
  ~Rig() {
    agent.reset();
    if (tabs) tabs->Close();
    if (pool) pool->Close();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_SnapshotThroughMCP(benchmark::State& state) {
  auto& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto a = r.endpoint->Serve(Context::Background().with_timeout(30s), r.body, r.scope);
    // A failed tool call can arrive with status 200, so the body is searched too. The key's
    // presence alone counts as failure, whatever its value.
    if (a.status != 200 || a.body.find("\"isError\"") != std::string::npos) {
      state.SkipWithError(a.body.substr(0, 200).c_str());
      break;
    }
    benchmark::DoNotOptimize(a.body.size());
  }
}
// Wall time is what counts here, since Chrome works in processes whose CPU time this thread's
// clock would miss.
BENCHMARK(BM_SnapshotThroughMCP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_SnapshotDirect(benchmark::State& state) {
  auto& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto s = r.agent->Snapshot(Context::Background().with_timeout(30s), r.tab,
                               {.InteractiveOnly = false, .MaxChars = web::page::kSnapshotMax});
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(s->size());
  }
}
BENCHMARK(BM_SnapshotDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The keys are the benchmark functions' names, so renaming one means changing it here as well.
  const double mcp = reporter.ms["BM_SnapshotThroughMCP"];
  const double direct = reporter.ms["BM_SnapshotDirect"];
  if (mcp > 0 && direct > 0) {
    // The times are milliseconds per call, so the ratio of rates is the inverse ratio of times: 25
    // ms through the endpoint and 20 ms direct give 40.0 and 50.0 calls/s, 0.80 x. A missed target
    // is only printed; the exit code stays 0.
    std::printf("\nthrough /mcp %.1f calls/s, direct %.1f calls/s: %.2f x the direct rate; target at least 0.7 x\n",
                1000 / mcp, 1000 / direct, direct / mcp);
  }
  benchmark::Shutdown();
  return 0;
}
