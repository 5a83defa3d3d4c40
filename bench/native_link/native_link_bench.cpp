// Runtime.evaluate("1") on one guest page through the desktop's native host
// link (the server's nativehost service on a real loopback listener, the
// WebSocket, the desktop's session, job and dispatch, the page's DevTools
// pipe) against the same call sent straight on the guest's session over the
// pipe, in the same run; then a control round trip over the same link (a
// main-thread step with no browser work), last since it voids admissions.
// Run under a display (xvfb-run): the guests are Chromium pages. Target: the
// link's p50 at most the direct p50 + 1.5 x the control p50.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "apps/desktop/src/native_browser/link/link.h"
#include "apps/desktop/src/native_browser/test_support.h"
#include "bench/common/stats.h"
#include "server/internal/browser/nativehost/nativehost.h"
#include "server/internal/httpapi/server/server.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
namespace nb = morvalix::desktop::native_browser;
namespace nh = morvalix::browser::nativehost;
using morvalix::Context;
using Clock = std::chrono::steady_clock;

// One guest, one live link and one admission, shared by the three benchmarks. The constructor
// stops at the first step that fails and leaves its message in error, so an empty error means
// conn, guest and admitted are all set.
struct Rig {
  std::string error;
  morvalix::testing::TempDir tmp;
  morvalix::httpserver::Network net;
  morvalix::http::Mux mux;
  std::shared_ptr<nh::Service> svc = nh::Service::New();
  std::unique_ptr<morvalix::httpserver::Server> server;
  std::unique_ptr<morvalix::httpserver::Listener> listener;
  std::thread serving;
  std::shared_ptr<nb::engine::Engine> engine;
  std::shared_ptr<nb::test::LoopViews> views;
  nb::Registry registry;
  std::unique_ptr<nb::link::Link> link;
  std::shared_ptr<nh::Connection> conn;
  std::shared_ptr<nb::Guest> guest;
  // Prepared once, then passed to each linked call, so the cost of admission stays out of the
  // samples.
  Context admitted;

  Rig() {
    // Port 0 lets the system pick a free port; the link later gets the real one from
    // listener->address().
    auto l = morvalix::httpserver::listenLoopback(net, "127.0.0.1:0");
    if (!l) {
      error = l.error().message();
      return;
    }
    listener = std::move(*l);
    // The handler holds its own shared_ptr copy, so the service lives as long as the mux can route
    // to it.
    mux.handle("GET /v1/browser/native-host",
               [s = svc](morvalix::http::ResponseWriter& w, morvalix::http::Request& r) { s->ServeHTTP(w, r); });
    server = std::make_unique<morvalix::httpserver::Server>(net, mux.handler());
    serving = std::thread([this] { (void)server->serve(*listener); });

    engine = nb::test::make_engine(std::filesystem::path(tmp.path) / "cache");
    views = std::make_shared<nb::test::LoopViews>(std::filesystem::path(tmp.path) / "cache");
    // The guest's operations as the gate answers them; DevTools calls go to
    // the page as they are.
    nb::link::Actions actions;
    actions.prepare = [](const Context&, const std::shared_ptr<nb::Guest>&, const nb::link::Prepare&) {
      return morvalix::Result<morvalix::json::Value>(
          morvalix::json::Value{{"admission", "bench"}, {"changed", false}, {"generation", 1}});
    };
    auto revision = std::make_shared<std::atomic<int>>(0);
    // Runs one increment through the views and waits for its result: the first call answers
    // revision 1, the second 2. The counter is shared because the lambda may be copied, and atomic
    // because it is touched from another thread's step.
    actions.control = [revision, v = views](const Context& ctx, const std::shared_ptr<nb::Guest>&,
                                            const nb::link::Control&) -> morvalix::Result<morvalix::json::Value> {
      auto r = nb::call<int>(*v, ctx, [revision] { return ++*revision; });
      if (!r) return morvalix::fail(r.error());
      return morvalix::json::Value{{"revision", *r}};
    };
    // The same page->call as BM_Direct makes, so the two differ by the link alone.
    actions.cdp = [](const Context& ctx, const std::shared_ptr<nb::Guest>& g, const nb::link::Cdp& c) {
      return g->page->call(ctx, c.method, c.params);
    };
    nb::link::Options opts;
    const std::string addr = listener->address();
    opts.ready = [] { return true; };
    opts.read = [addr]() -> morvalix::Result<morvalix::desktop::connection::Connection> {
      return morvalix::desktop::connection::Connection{addr, std::string(64, 'a')};
    };
    link = std::make_unique<nb::link::Link>(nb::link::Deps{engine, views, registry, actions}, opts,
                                            std::make_shared<std::atomic<bool>>(false));
    // The link connects in its own time, so Open is retried every 200 ms. The 20 s limit is
    // checked between attempts; each attempt has its own 60 s deadline. The last failure stays in
    // error if none succeeds.
    for (auto until = Clock::now() + 20s; Clock::now() < until && !conn;) {
      auto c = svc->Open(Context::Background().with_timeout(60s), "bench");
      if (c) {
        conn = *c;
      } else {
        error = c.error().message();
        std::this_thread::sleep_for(200ms);
      }
    }
    if (!conn) return;
    // Drops what earlier attempts left, or a working rig would be skipped.
    error.clear();
    // Looks up the very guest the connection was given, so both paths evaluate on one page.
    auto g = registry.get(conn->NativeGuestID());
    if (!g) {
      error = "guest not registered";
      return;
    }
    guest = *g;
    auto p = conn->Prepare(nh::WithOperation(Context::Background(), {"bench-run", "evaluate"}), false);
    if (!p) {
      error = p.error().message();
      return;
    }
    admitted = p->first;
  }
  // Users go before what they use: connection, guest and link, then the guests' registry and the
  // engine. The server must be shut down before the join, which otherwise waits on serve.
  ~Rig() {
    conn.reset();
    guest.reset();
    link.reset();
    registry.close_all();
    engine->close();
    svc->Close();
    server->shutdown(1s);
    if (serving.joinable()) serving.join();
  }
};

// Built on the first call, which each benchmark makes before its timed loop, so setup is not
// measured. A failed setup is not tried again: all three skip with the same message.
Rig& rig() {
  static Rig r;
  return r;
}

const morvalix::json::Value kParams = {{"expression", "1"}};

// Samples each call by itself, since percentiles can't be had from the library's mean. The first
// failed call ends the run.
template <class F>
void timed(benchmark::State& state, F call) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!call()) {
      state.SkipWithError("call failed");
      return;
    }
    // The elapsed time is taken before push_back, so growing the vector doesn't count towards it.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.counters["p50_us"] = morvalix::bench::percentile(us, 0.5);
  state.counters["p95_us"] = morvalix::bench::percentile(us, 0.95);
}

// Carries the medians out of the benchmarks to main's verdict.
std::map<std::string, double> p50;

void BM_Direct(benchmark::State& state) {
  auto& r = rig();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  timed(state, [&] {
    return r.guest->page->call(Context::Background().with_timeout(10s), "Runtime.evaluate", kParams).has_value();
  });
  p50["direct"] = state.counters["p50_us"];
}

void BM_Link(benchmark::State& state) {
  auto& r = rig();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  timed(state, [&] { return r.conn->Do(r.admitted, "Runtime.evaluate", &kParams).has_value(); });
  p50["link"] = state.counters["p50_us"];
}

// Runs on a plain context, as a control call needs no admission.
void BM_Control(benchmark::State& state) {
  auto& r = rig();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  timed(state, [&] { return r.conn->Control(Context::Background(), "take").has_value(); });
  p50["control"] = state.counters["p50_us"];
}

// Benchmarks run in the order registered, so BM_Control must stay last: the linked calls need the
// admission it voids. Real time is used because the work happens on other threads and in other
// processes.
BENCHMARK(BM_Direct)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_Link)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_Control)->Iterations(2000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // A filter that leaves one out gives no verdict.
  if (p50.size() == 3) {
    // With direct at 200 us and control at 100 us, the link may take up to 350 us.
    const double bound = p50["direct"] + 1.5 * p50["control"];
    std::printf("link p50 %.1f us; direct p50 %.1f us + 1.5 x control p50 %.1f us = %.1f us: %s\n", p50["link"],
                p50["direct"], p50["control"], bound, p50["link"] <= bound ? "within" : "OVER");
  }
  benchmark::Shutdown();
  return 0;
}
