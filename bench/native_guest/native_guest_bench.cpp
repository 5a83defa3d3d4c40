// A guest's open to ready (the page in the engine, the widget step and the
// readiness checks on a loop thread standing in for the main one) against
// the DevTools calls an open makes, sent straight over a browser's pipe up
// to the initial page's frame, in the same run; and the main thread's round
// trip, which the readiness checks pay. 20 of each; p50s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "apps/desktop/src/native_browser/native_browser.h"
#include "apps/desktop/src/native_browser/test_support.h"
#include "bench/common/stats.h"
#include "common/chromium/chrome.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
namespace nb = morvalix::desktop::native_browser;
namespace cdp = morvalix::chromium::cdp;
namespace chrome = morvalix::chromium::chrome;
using morvalix::Context;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 20;

// The shell's steps wait for the main thread as well.
class ShellViews : public nb::test::LoopViews {
 public:
  using LoopViews::LoopViews;
  morvalix::Result<void> add_hidden(const std::string& label, int x, int y, int w, int h) override {
    auto done =
        nb::call<bool>(*this, [this, label, x, y, w, h] { return LoopViews::add_hidden(label, x, y, w, h).has_value(); });
    if (!done) return morvalix::fail(done.error());
    return {};
  }
  void close(const std::string& label) override {
    post([this, label] { LoopViews::close(label); });
  }
};

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

using morvalix::bench::ms_since;

// The engine's calls for one page, straight on the pipe: create, the paused
// session's set-up, the server's session, the window, the initial frame.
bool direct_open(cdp::Connection& conn, const std::string& agent, double& took) {
  const auto start = Clock::now();
  const auto ctx = Context::Background().with_timeout(10s);
  auto attached = conn.Subscribe("Target.attachedToTarget");
  auto created = conn.Call(ctx, "Target.createTarget",
                           {{"url", std::string(nb::engine::kInitialPage)}, {"newWindow", true}, {"width", 1280},
                            {"height", 800}});
  if (!created) return false;
  const auto target = cdp::String(*created, "targetId");
  std::string session;
  while (session.empty()) {
    auto ev = attached->Next(ctx);
    if (!ev) return false;
    if (cdp::String(ev->params["targetInfo"], "targetId") == target) session = cdp::String(ev->params, "sessionId");
  }
  for (auto [method, params] : std::initializer_list<std::pair<std::string_view, morvalix::json::Value>>{
           {"Page.enable", morvalix::json::Value::object()},
           {"Fetch.enable", {{"patterns", morvalix::json::Value::array({{{"resourceType", "Document"}}})}}},
           {"Page.addScriptToEvaluateOnNewDocument", {{"source", ""}, {"worldName", "morvalix"}}},
           {"Emulation.setUserAgentOverride", {{"userAgent", agent}}},
           {"Runtime.runIfWaitingForDebugger", morvalix::json::Value::object()},
           {"Page.getFrameTree", morvalix::json::Value::object()},
       }) {
    if (!conn.Call(ctx, method, params, session)) return false;
  }
  if (!conn.Call(ctx, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}})) return false;
  if (!conn.Call(ctx, "Browser.getWindowForTarget", {{"targetId", target}})) return false;
  took = ms_since(start);
  (void)conn.Call(ctx, "Target.closeTarget", {{"targetId", target}});
  std::this_thread::sleep_for(200ms);
  return true;
}

}  // namespace

int main() {
  const auto exe = chrome::Installation("unused").Find();
  if (exe.empty()) {
    std::fprintf(stderr, "no chromium on PATH\n");
    return 1;
  }
  morvalix::testing::TempDir tmp;
  const auto cache = std::filesystem::path(tmp.path) / "cache";
  auto engine = nb::test::make_engine(cache);
  auto views = std::make_shared<ShellViews>(cache);
  nb::Registry registry;
  nb::Peer peer;

  std::vector<double> opens, direct, trips;
  // The browser starts outside the measured opens, as the direct one does.
  if (!nb::open(Context::Background().with_timeout(60s), *engine, views, registry, peer, "ng_warm", "p1")) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  for (int i = 0; i < kRuns; ++i) {
    const std::string id = "ng_b" + std::to_string(i);
    const auto t = Clock::now();
    auto r = nb::open(Context::Background().with_timeout(30s), *engine, views, registry, peer, id, "p1");
    opens.push_back(ms_since(t));
    if (!r) {
      std::fprintf(stderr, "open: %s\n", r.error().message().c_str());
      return 1;
    }
    registry.close(id);
    while (peer.take()) {
    }
    // The closed page's end is the browser's work: not the next open's.
    std::this_thread::sleep_for(200ms);
  }

  auto proc = chrome::Temp(Context::Background().with_timeout(60s), exe);
  if (!proc) {
    std::fprintf(stderr, "chromium: %s\n", proc.error().message().c_str());
    return 1;
  }
  auto& conn = (*proc)->Conn();
  const auto ctx = Context::Background().with_timeout(10s);
  (void)conn.Call(ctx, "Browser.setDownloadBehavior", {{"behavior", "deny"}});
  (void)conn.Call(ctx, "Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  auto version = conn.Call(ctx, "Browser.getVersion");
  const std::string agent = version ? cdp::String(*version, "userAgent") : "";
  for (int i = 0; i < kRuns; ++i) {
    double took = 0;
    if (!direct_open(conn, agent, took)) {
      std::fprintf(stderr, "direct open failed\n");
      return 1;
    }
    direct.push_back(took);
  }
  for (int i = 0; i < kRuns; ++i) {
    const auto t = Clock::now();
    (void)nb::call<bool>(*views, [] { return true; });
    trips.push_back(ms_since(t));
  }
  const double o50 = p50(opens), d50 = p50(direct), t50 = p50(trips);
  const double bound = d50 + 20.0 + 1.5 * t50;
  std::printf("open to ready p50 %.1f ms; direct calls p50 %.1f ms; main-thread round trip p50 %.3f ms\n", o50, d50,
              t50);
  std::printf("target: open p50 at most %.1f ms (direct + 20 ms + 1.5 x round trip): %s\n", bound,
              o50 <= bound ? "met" : "NOT met");
  registry.close_all();
  (*proc)->Close();
  engine->close();
  return 0;
}
