// Runtime.evaluate("1") round trips through the DevTools proxy (a WebSocket
// client on a real loopback listener, the session's filter, the id rewrite
// on the shared pipe and back) against the same call on a pipe connection
// directly, in the same run. Each side has a throwaway Chrome with one blank
// page. Reported: round trips per second of each and the proxy's share of
// the direct rate (target: at least 0.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "bench/common/browser_page.h"
#include "bench/common/ratio_reporter.h"
#include "server/internal/browser/browsertest/devtools_client.h"
#include "server/internal/browser/sessions/sessions.h"
#include "server/internal/httpapi/server/server.h"

namespace {

using namespace std::chrono_literals;
namespace web = morvalix::browser;
namespace httpserver = morvalix::httpserver;
using morvalix::Context;
using morvalix::browser::browsertest::DevToolsClient;

// Both sides of the comparison, set up together. An empty error means both are ready; after a
// failure the members of the later steps are still null, which is why the destructor tests them
// before use.
struct Rig {
  std::string error;
  // The proxy's side.
  httpserver::Network net;
  morvalix::http::Mux mux;
  std::shared_ptr<web::Service> tabs;
  std::shared_ptr<web::sessions::Service> sessions;
  std::unique_ptr<httpserver::Server> server;
  std::unique_ptr<httpserver::Listener> listener;
  // Runs serve() on the server and listener above, so it must be joined before they are destroyed;
  // destroying a thread that is still joinable ends the program.
  std::thread serving;
  std::unique_ptr<DevToolsClient> client;
  std::string client_session;
  // The direct side.
  std::unique_ptr<morvalix::chromium::chrome::Process> direct;
  std::string direct_session;

  // Sets up the direct Chrome first, then the listener, services, route and serving thread, and
  // last the client that dials in. One 60 s limit covers the launch of the direct Chrome and its
  // page.
  Rig() {
    const std::string exe = morvalix::bench::find_chrome(error);
    if (exe.empty()) return;
    const Context ctx = Context::Background().with_timeout(60s);
    auto p = morvalix::chromium::chrome::Temp(ctx, exe);
    if (!p) {
      error = p.error().message();
      return;
    }
    direct = std::move(*p);
    auto page = morvalix::chromium::cdp::NewPage(ctx, direct->Conn());
    if (!page) {
      error = page.error().message();
      return;
    }
    // Calls on the pipe name this session, so that they reach the page and not the browser itself.
    direct_session = page->session;

    // Port 0 lets the system choose a free port; the real address is read back below for the
    // sessions service.
    auto l = httpserver::listenLoopback(net, "127.0.0.1:0");
    if (!l) {
      error = l.error().message();
      return;
    }
    listener = std::move(*l);
    tabs = web::Service::New(web::Options{});
    web::sessions::Options o;
    o.Addr = listener->address();
    // Captures exe by value, because the service keeps this callback after the constructor's local
    // is gone. It gives the proxy's side a Chrome separate from the direct one.
    o.Launch = [exe](const Context& c) { return morvalix::chromium::chrome::Temp(c, exe); };
    o.Tabs = tabs;
    sessions = web::sessions::Service::New(Context::Background(), std::move(o));
    mux.handle("GET /v1/browser/cdp/{session}",
               [s = sessions](morvalix::http::ResponseWriter& w, morvalix::http::Request& r) { s->ServeHTTP(w, r); });
    server = std::make_unique<httpserver::Server>(net, mux.handler());
    // Serving needs its own thread, as this one goes on to dial the same server.
    serving = std::thread([this] { (void)server->serve(*listener); });
    auto grant = sessions->StartSession("bench", "p1", "t1", "bench");
    auto dialed = DevToolsClient::Dial(grant->CDP, grant->Token);
    if (!dialed.client) {
      error = "dial the proxy: " + std::to_string(dialed.status) + " " + dialed.body;
      return;
    }
    client = std::move(dialed.client);
    // The client hands back the whole reply, so a refused command still arrives as a value, only
    // without "result". Both conditions are therefore tested.
    auto created = client->Call("Target.createTarget", {{"url", "about:blank"}});
    if (!created || !created->contains("result")) {
      error = "create target through the proxy";
      return;
    }
    // With flatten set, the page's messages travel on the same socket, marked with the session id
    // kept below.
    auto attached = client->Call("Target.attachToTarget",
                                 {{"targetId", (*created)["result"]["targetId"]}, {"flatten", true}});
    if (!attached || !attached->contains("result")) {
      error = "attach through the proxy";
      return;
    }
    client_session = (*attached)["result"].value("sessionId", "");
  }
  // Takes the proxy's side down from the outside in: the client, the services behind it, then the
  // server. The shutdown has to come before the join, because it is what lets serve() return and
  // the thread end.
  ~Rig() {
    client.reset();
    if (sessions) sessions->Close();
    if (tabs) tabs->Close();
    if (server) server->shutdown(1s);
    if (serving.joinable()) serving.join();
    if (direct) direct->Close();
  }
};

// Holds the rig by pointer so that main can destroy it at a chosen moment, leaving only an empty
// pointer for static destruction.
std::unique_ptr<Rig>& held() {
  static std::unique_ptr<Rig> r;
  return r;
}
// Builds the rig on first use, before any timing. A failed rig is kept with its error, so the
// second benchmark skips without launching again.
Rig& rig() {
  if (!held()) held() = std::make_unique<Rig>();
  return *held();
}

// Shared by both benchmarks, so the browser is asked for the same work on either road.
const morvalix::json::Value kOne = {{"expression", "1"}, {"returnByValue", true}};

void BM_EvaluateThroughProxy(benchmark::State& state) {
  auto& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto got = r.client->Call("Runtime.evaluate", kOne, r.client_session);
    if (!got || !got->contains("result")) {
      state.SkipWithError(got ? got->dump().c_str() : got.error().message().c_str());
      break;
    }
  }
}
// Repeats for at least 2 s, since single round trips are short and vary. The microsecond unit is
// what main's 1e6 relies on.
BENCHMARK(BM_EvaluateThroughProxy)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_EvaluateOnPipe(benchmark::State& state) {
  auto& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  for (auto _ : state) {
    // Only a failed call is tested here, while the proxy's side must also look for "result" in the
    // raw reply.
    auto got = r.direct->Conn().Call(Context::Background().with_timeout(15s), "Runtime.evaluate", kOne,
                                     r.direct_session);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_EvaluateOnPipe)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // GetAdjustedRealTime is in the benchmark's unit: microseconds here.
  const double proxy = reporter.ms["BM_EvaluateThroughProxy"];
  const double pipe = reporter.ms["BM_EvaluateOnPipe"];
  // Without both times there is no ratio, so nothing is printed. Rates are the inverse of times,
  // so the share is pipe / proxy: 250 us through the proxy and 150 us on the pipe give 4000/s and
  // 6667/s, or 0.60 x.
  if (proxy > 0 && pipe > 0) {
    std::printf("\nthrough the proxy %.0f round trips/s, on the pipe %.0f/s: %.2f x the direct rate; target at least "
                "0.5 x\n",
                1e6 / proxy, 1e6 / pipe, pipe / proxy);
  }
  // The sessions and both Chromes end before the program's statics go.
  held().reset();
  benchmark::Shutdown();
  return 0;
}
