// A guest's DevTools call through `cdp` of its Guest (policy, the gate's
// admission and the send in one step on a GLib main loop, the answer routed
// back) against the same call sent straight on the guest's server session
// over the pipe, same guest, same run; and the main loop's round trip (a
// closure posted with g_idle_add_full and waited for), which the call pays
// once. Calls come from a worker thread; the program's main thread runs the
// loop. 500 of each after a warm-up; p50s.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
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
namespace chrome = morvalix::chromium::chrome;
using morvalix::Context;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 500;
constexpr int kWarm = 20;

gboolean run_work(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

bool on_main(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_work, new std::function<void()>(std::move(work)), drop_work);
  return true;
}

// The window's layer with the program's main loop as its main thread.
class LoopViews : public nb::Views {
 public:
  explicit LoopViews(std::filesystem::path cache) : cache_(std::move(cache)) {}
  std::optional<std::filesystem::path> cache() override { return cache_; }
  bool window_exists() override { return true; }
  morvalix::Result<void> add_hidden(const std::string&, int, int, int, int) override { return {}; }
  std::uint64_t handle(const std::string&) override { return 1; }
  void close(const std::string&) override {}
  bool attached(const std::string&) override { return true; }
  bool post(std::function<void()> work) override { return on_main(std::move(work)); }

 private:
  std::filesystem::path cache_;
};

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

using morvalix::bench::ms_since;

int measure(nb::engine::Engine& engine, const std::shared_ptr<LoopViews>& views) {
  nb::Registry registry;
  nb::Peer peer;
  if (auto r = nb::open(Context::Background().with_timeout(60s), engine, views, registry, peer, "ng_bench", "p1"); !r) {
    std::fprintf(stderr, "open: %s\n", r.error().message().c_str());
    return 1;
  }
  auto guest = *registry.get("ng_bench");
  auto token = guest->prepare(Context::Background().with_timeout(6s), "r1", "act", false);
  if (!token) {
    std::fprintf(stderr, "prepare: %s\n", token.error().message().c_str());
    return 1;
  }
  const nb::Cdp call{"Runtime.evaluate", {{"expression", "1"}}, (*token)["admission"].get<std::string>()};
  std::vector<double> through, direct, trips;
  for (int i = 0; i < kWarm + kRuns; ++i) {
    auto t = Clock::now();
    auto a = guest->cdp(call);
    const double a_ms = ms_since(t);
    t = Clock::now();
    auto b = guest->page->call(Context::Background().with_timeout(8s), call.method, call.params);
    const double b_ms = ms_since(t);
    t = Clock::now();
    std::promise<void> ran;
    on_main([&ran] { ran.set_value(); });
    ran.get_future().wait();
    const double t_ms = ms_since(t);
    if (!a || !b) {
      std::fprintf(stderr, "call: %s\n", (!a ? a.error() : b.error()).message().c_str());
      return 1;
    }
    if (i < kWarm) continue;
    through.push_back(a_ms);
    direct.push_back(b_ms);
    trips.push_back(t_ms);
  }
  const double c50 = p50(through), d50 = p50(direct), t50 = p50(trips);
  const double bound = d50 + 1.5 * t50;
  std::printf("cdp of Guest p50 %.3f ms; direct call p50 %.3f ms; main-loop round trip p50 %.3f ms\n", c50, d50, t50);
  std::printf("target: cdp p50 at most %.3f ms (direct + 1.5 x round trip): %s\n", bound,
              c50 <= bound ? "met" : "NOT met");
  registry.close_all();
  return 0;
}

}  // namespace

int main() {
  if (chrome::Installation("unused").Find().empty()) {
    std::fprintf(stderr, "no chromium on PATH\n");
    return 1;
  }
  morvalix::testing::TempDir tmp;
  auto engine = nb::test::make_engine(std::filesystem::path(tmp.path) / "cache");
  auto views = std::make_shared<LoopViews>(std::filesystem::path(tmp.path) / "cache");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int rc = 1;
  std::thread worker([&] {
    rc = measure(*engine, views);
    on_main([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  engine->close();
  return rc;
}
