// A guest's DevTools call through `cdp` of its Guest (policy, the gate's
// admission and the send in one step on a GLib main loop, the answer routed
// back) against the same call sent straight on the guest's server session
// over the pipe, same guest, same run; and the main loop's round trip (a
// closure posted with g_idle_add_full and waited for), which the call pays
// once. Calls come from a worker thread; the program's main thread runs the
// loop. The three alternate, so a slow spell of the machine falls on all;
// each round's ratio is cdp's p50 over direct's p50 + 1.5 round trips, and
// the status is 1 when their median passes 1. The arguments: rounds (7) and
// calls of each kind a round (200), after a warm-up of 20.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "apps/desktop/src/native_browser/native_browser.h"
#include "apps/desktop/src/native_browser/test_support.h"
#include "bench/common/bound.h"
#include "bench/common/stats.h"
#include "common/chromium/chrome.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
namespace nb = morvalix::desktop::native_browser;
namespace chrome = morvalix::chromium::chrome;
using morvalix::Context;
using Clock = std::chrono::steady_clock;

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

int measure(nb::engine::Engine& engine, const std::shared_ptr<LoopViews>& views, int rounds, int per_round) {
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
    registry.close_all();
    return 1;
  }
  const nb::Cdp call{"Runtime.evaluate", {{"expression", "1"}}, (*token)["admission"].get<std::string>()};
  std::vector<double> ratios, through50, direct50, trip50;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> through, direct, trips;
    for (int i = 0; i < (r == 0 ? kWarm : 0) + per_round; ++i) {
      // Every other turn the direct call goes first, so neither side always
      // follows the same one.
      morvalix::Result<morvalix::json::Value> a = morvalix::json::Value(), b = morvalix::json::Value();
      double a_ms = 0, b_ms = 0;
      const auto through_guest = [&] {
        const auto t = Clock::now();
        a = guest->cdp(call);
        a_ms = ms_since(t);
      };
      const auto straight = [&] {
        const auto t = Clock::now();
        b = guest->page->call(Context::Background().with_timeout(8s), call.method, call.params);
        b_ms = ms_since(t);
      };
      i % 2 == 0 ? through_guest() : straight();
      i % 2 == 0 ? straight() : through_guest();
      const auto t = Clock::now();
      std::promise<void> ran;
      on_main([&ran] { ran.set_value(); });
      ran.get_future().wait();
      const double t_ms = ms_since(t);
      if (!a || !b) {
        std::fprintf(stderr, "call: %s\n", (!a ? a.error() : b.error()).message().c_str());
        registry.close_all();
        return 1;
      }
      if (r == 0 && i < kWarm) continue;
      through.push_back(a_ms);
      direct.push_back(b_ms);
      trips.push_back(t_ms);
    }
    const double c50 = p50(through), d50 = p50(direct), t50 = p50(trips);
    through50.push_back(c50);
    direct50.push_back(d50);
    trip50.push_back(t50);
    ratios.push_back(c50 / (d50 + 1.5 * t50));
  }
  registry.close_all();
  using morvalix::bench::median;
  std::printf("cdp of Guest p50 %.3f ms; direct call p50 %.3f ms; main-loop round trip p50 %.3f ms (medians)\n",
              median(through50), median(direct50), median(trip50));
  return morvalix::bench::Bound{"cdp p50 <= direct call p50 + 1.5 x main-loop round trip p50", 1.0}.report(ratios);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int per_round = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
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
    rc = measure(*engine, views, rounds, per_round);
    on_main([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  engine->close();
  return rc;
}
