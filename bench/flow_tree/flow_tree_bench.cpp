// The web driver's UI tree of a 3,000-element page (the three DevTools reads
// and their assembly) against the same three reads alone, on the same tab of
// the tab service, in the same run. Both go through the agent's WithPage, so
// the difference is what the driver adds: the assembly of the tree.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/common/browser_page.h"
#include "bench/common/ratio_reporter.h"
#include "common/chromium/chrome.h"
#include "server/internal/browser/browser.h"
#include "server/internal/flows/web/browser_agent.h"
#include "server/internal/flows/web/web.h"

namespace {

using namespace std::chrono_literals;
namespace browser = morvalix::browser;
namespace web = morvalix::flows::web;
namespace chrome = morvalix::chromium::chrome;
using morvalix::Context;
using morvalix::Result;

// 600 rows of a heading, a text, a link, a field and a button.
std::string page_3000() {
  // Five elements in each of 600 rows make 3,000, with the section wrappers on top. The link
  // target is written %23 because a bare # would start the URL's fragment and cut the page off
  // there.
  std::string html = "data:text/html,<!doctype html><title>Big</title><body>";
  for (int i = 0; i < 600; ++i) {
    const auto n = std::to_string(i);
    html += "<section><h3>Row " + n + "</h3><p>Text of row " + n + "</p><a href='%23r" + n + "'>Link " + n +
            "</a><input id='f" + n + "' aria-label='Field " + n + "'><button data-testid='b" + n + "'>Do " + n +
            "</button></section>";
  }
  return html;
}

// Counts the node itself and all below it: a leaf gives 1, whether its children are absent or an
// empty list.
std::size_t count(const morvalix::flows::match::Node& n) {
  std::size_t total = 1;
  if (n.children) {
    for (const auto& c : *n.children) total += count(c);
  }
  return total;
}

struct Rig {
  std::filesystem::path root;
  std::unique_ptr<chrome::Pool> pool;
  std::shared_ptr<browser::Service> svc;
  std::shared_ptr<web::BrowserAgent> agent;
  std::shared_ptr<web::Driver> driver;
  std::string error;
};

// The static takes over the Rig the lambda returns. Should that be a move, the pool keeps its
// address behind the unique_ptr, which matters to the openers made from it. An early return hands
// back what was built so far.
Rig& rig() {
  static Rig r = [] {
    Rig r;
    if (morvalix::bench::find_chrome(r.error).empty()) return r;
    char dir[] = "/tmp/flow_tree_bench.XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      r.error = "no temporary folder";
      return r;
    }
    r.root = dir;
    r.pool = std::make_unique<chrome::Pool>(Context::Background(), chrome::Installation(r.root),
                                            browser::ProjectProfiles(r.root));
    browser::Options o;
    o.Open = browser::PoolOpener(*r.pool);
    o.Emit = [](std::string_view, const browser::Payload&) {};
    r.svc = browser::Service::New(std::move(o));
    browser::model::Actor actor{.Ephemeral = true, .ProjectID = "bench", .RunID = "r1",
                                .Owner = browser::model::Owner{.kind = "thread", .thread_id = "t1"}};
    r.agent = std::make_shared<web::BrowserAgent>(r.svc->ForAgentUsing(actor, browser::PoolOpener(*r.pool)));
    const Context ctx = Context::Background().with_timeout(60s);
    auto opened = web::Open(ctx, web::Options{r.agent, {}});
    if (opened.error) {
      r.error = opened.error->message();
      return r;
    }
    r.driver = opened.driver;
    // The page is loaded once, here, so neither benchmark times the navigation. On failure the
    // open browser stays in r for main to close.
    if (auto nav = r.driver->OpenURL(ctx, page_3000()); !nav) r.error = nav.error().message();
    return r;
  }();
  return r;
}

void BM_Tree(benchmark::State& state) {
  auto& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto t = r.driver->Tree(Context::Background().with_timeout(30s));
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      break;
    }
    // Overwritten in each iteration, so the counter reports the size of the last tree.
    nodes = count(**t);
  }
  state.counters["elements"] = static_cast<double>(nodes);
}
BENCHMARK(BM_Tree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_ThreeReads(benchmark::State& state) {
  auto& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  for (auto _ : state) {
    // Same agent, tab and 30 s limit as BM_Tree. An error from one read ends the callback before
    // the next read is sent.
    auto done = r.agent->WithPage(
        Context::Background().with_timeout(30s), r.driver->Tab(), "snapshot",
        [](const Context& c, browser::page::Client& p) -> Result<void> {
          auto m = p.Do(c, "Page.getLayoutMetrics");
          if (!m) return morvalix::fail(m.error());
          // Only visibility is asked for, since each further style would enlarge the snapshot.
          auto s = p.Do(c, "DOMSnapshot.captureSnapshot",
                        {{"computedStyles", morvalix::json::Value::array({"visibility"})}});
          if (!s) return morvalix::fail(s.error());
          // The snapshot keeps its texts in strings and refers to them by index: a frameId of 3
          // stands for strings[3]. The accessibility read needs that frame's id, so it has to come
          // after the snapshot.
          const auto& strings = (*s)["strings"];
          const auto& doc = (*s)["documents"][0];
          auto a = p.Do(c, "Accessibility.getFullAXTree", {{"frameId", strings[doc["frameId"].get<int>()]}});
          if (!a) return morvalix::fail(a.error());
          benchmark::DoNotOptimize(a->size());
          return {};
        });
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
  }
}
// Same unit, wall clock and iteration count as BM_Tree, so that main compares like with like.
BENCHMARK(BM_ThreeReads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.ms["BM_Tree"];
  const double bare = reporter.ms["BM_ThreeReads"];
  // Here a lower ratio is better: 150 ms against 100 ms prints 1.50 x. With no time for the reads
  // it prints 0.00 instead of dividing by zero. The target is printed, not enforced.
  std::printf("\ntree %.1f ms = %.2f x the three DevTools reads alone (%.1f ms); target at most 1.5 x\n", ours,
              bare > 0 ? ours / bare : 0.0, bare);
  auto& r = rig();
  // The driver and agent are let go before the service and pool beneath them are closed, and the
  // folder goes last, since the browser was set up inside it. After a setup that ended early some
  // of these are null or root is empty, hence the checks.
  r.driver.reset();
  r.agent.reset();
  if (r.svc) r.svc->Close();
  if (r.pool) r.pool->Close();
  std::error_code ec;
  if (!r.root.empty()) std::filesystem::remove_all(r.root, ec);
  benchmark::Shutdown();
  return 0;
}
