// The accessibility snapshot of a 2,000-element page through the page client
// (the document's change check before and after, the tree read, the ref lines)
// against one bare Accessibility.getFullAXTree on the same target, in the same
// run. One throwaway Chrome serves both. The same pair again on a guest of a
// stand-in desktop over the native host link, hosted by that Chrome: the
// snapshot with the admission it prepares first, against one bare
// Accessibility.getFullAXTree through the guest.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/common/browser_page.h"
#include "bench/common/ratio_reporter.h"
#include "common/chromium/chrome.h"
#include "server/internal/browser/browsertest/guest_desktop.h"
#include "server/internal/browser/page/page.h"

namespace {

using namespace std::chrono_literals;
namespace chrome = morvalix::chromium::chrome;
namespace page = morvalix::browser::page;
using morvalix::Context;

// The browser and page client behind the two direct benchmarks; the guest ones borrow the browser
// too. An empty error means setup went through. Otherwise it holds the failure, and proc or client
// may be null. The client talks over proc's connection, so proc is declared first: members are
// destroyed in reverse, and the browser outlives its client.
struct Target {
  std::unique_ptr<chrome::Process> proc;
  std::unique_ptr<page::Client> client;
  std::string error;
};

// Built on the first call and kept, so a failed setup is not tried again: each later caller sees
// the same error and skips. The benchmarks ask for it before their timing loop, which keeps the
// launch and the page load out of the measured time.
Target& target() {
  static Target t = [] {
    Target t;
    const auto exe = morvalix::bench::find_chrome(t.error);
    if (exe.empty()) return t;
    // One 60 s budget covers launch, page, attach and navigation together, not each of them.
    const Context ctx = Context::Background().with_timeout(60s);
    auto proc = chrome::Temp(ctx, exe);
    if (!proc) {
      t.error = proc.error().message();
      return t;
    }
    t.proc = std::move(*proc);
    auto p = morvalix::chromium::cdp::NewPage(ctx, t.proc->Conn());
    if (!p) {
      t.error = p.error().message();
      return t;
    }
    auto c = page::Client::Attach(ctx, t.proc->SharedConn(), *p, page::Options{.Screencast = false});
    if (!c) {
      t.error = c.error().message();
      return t;
    }
    t.client = std::move(*c);
    // A failed navigation leaves the client set, so callers must test error and not the pointer.
    if (auto nav = t.client->Navigate(ctx, morvalix::bench::big_document()); !nav) t.error = nav.error().message();
    return t;
  }();
  return t;
}

// Declared in order of dependence, so plain destruction would run client, guest, desktop, host,
// the same order main uses.
struct GuestTarget {
  std::unique_ptr<morvalix::browser::browsertest::HostRoute> host;
  std::unique_ptr<morvalix::browser::browsertest::StandInDesktop> desktop;
  std::shared_ptr<page::Guest> guest;
  std::unique_ptr<page::Client> client;
  std::string error;
};

// The operation a snapshot runs as, as the tab service prepares it.
Context snapshot_op(std::chrono::seconds limit) {
  return morvalix::browser::nativehost::WithOperation(Context::Background().with_timeout(limit), {"bench", "snapshot"});
}

GuestTarget& guest_target() {
  static GuestTarget g = [] {
    GuestTarget g;
    auto& t = target();
    if (!t.error.empty()) {
      g.error = t.error;
      return g;
    }
    g.host = std::make_unique<morvalix::browser::browsertest::HostRoute>();
    g.desktop = std::make_unique<morvalix::browser::browsertest::StandInDesktop>(g.host->addr, t.proc->SharedConn());
    const Context ctx = Context::Background().with_timeout(60s);
    auto opened = page::Guest::Open(ctx, *g.host->svc, "bench");
    if (!opened) {
      g.error = opened.error().message();
      return g;
    }
    g.guest = *opened;
    auto c = page::Client::AttachGuest(ctx, g.guest);
    if (!c) {
      g.error = c.error().message();
      return g;
    }
    g.client = std::move(*c);
    // Derived from ctx, so preparing and navigating still draw on the same 60 s. Both get the same
    // op, as Prepare readies the operation that Navigate then runs under.
    const Context op = morvalix::browser::nativehost::WithOperation(ctx, {"bench", "navigate"});
    if (auto p = g.client->Prepare(op); !p) {
      g.error = p.error().message();
      return g;
    }
    if (auto nav = g.client->Navigate(op, morvalix::bench::big_document()); !nav) g.error = nav.error().message();
    return g;
  }();
  return g;
}

void BM_GuestSnapshot(benchmark::State& state) {
  auto& g = guest_target();
  if (!g.error.empty()) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  for (auto _ : state) {
    // Each round is an operation of its own with a fresh 30 s limit. Prepare sits inside the loop,
    // so the admission counts towards the guest figure.
    const Context op = snapshot_op(30s);
    if (auto p = g.client->Prepare(op); !p) {
      state.SkipWithError(p.error().message().c_str());
      break;
    }
    auto s = g.client->Snapshot(op, {.MaxChars = page::kSnapshotMax});
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
  }
}
// Real time, because the browser does its work in another process and this thread's CPU time would
// leave out the wait for it.
BENCHMARK(BM_GuestSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_GuestBareFullAXTree(benchmark::State& state) {
  auto& g = guest_target();
  if (!g.error.empty()) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  for (auto _ : state) {
    // Goes straight to the guest, past the page client and without Prepare, so the gap to
    // BM_GuestSnapshot is the cost of those two.
    auto r = g.guest->Call(Context::Background().with_timeout(30s), "Accessibility.getFullAXTree",
                           morvalix::json::Value::object());
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->size());
  }
}
BENCHMARK(BM_GuestBareFullAXTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_Snapshot(benchmark::State& state) {
  auto& t = target();
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  // Size of the last snapshot that succeeded; it stays 0 if the first one fails.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = t.client->Snapshot(Context::Background().with_timeout(30s), {.MaxChars = page::kSnapshotMax});
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    bytes = s->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_BareFullAXTree(benchmark::State& state) {
  auto& t = target();
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  for (auto _ : state) {
    // Sent through the client that BM_Snapshot uses, so both read the same loaded page over the
    // same connection.
    auto r = t.client->Do(Context::Background().with_timeout(30s), "Accessibility.getFullAXTree");
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->size());
  }
}
BENCHMARK(BM_BareFullAXTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Times are in milliseconds, the unit both benchmarks are registered with. A snapshot of 30 ms
  // against a bare read of 20 ms prints 1.50 x; a bare time of 0 prints 0.00 instead of dividing
  // by it.
  const double ours = reporter.ms["BM_Snapshot"];
  const double bare = reporter.ms["BM_BareFullAXTree"];
  std::printf("\nsnapshot %.1f ms = %.2f x a bare Accessibility.getFullAXTree (%.1f ms); target at most 2 x\n", ours,
              bare > 0 ? ours / bare : 0.0, bare);
  const double guest = reporter.ms["BM_GuestSnapshot"];
  const double guest_bare = reporter.ms["BM_GuestBareFullAXTree"];
  std::printf("guest snapshot %.1f ms = %.2f x a bare Accessibility.getFullAXTree on the guest (%.1f ms); target at most 2 x\n",
              guest, guest_bare > 0 ? guest / guest_bare : 0.0, guest_bare);
  // The guest and its link before the browser that hosts it.
  guest_target().client.reset();
  // Resetting a null pointer does nothing, so this order also works after a setup that stopped
  // halfway.
  guest_target().guest.reset();
  guest_target().desktop.reset();
  guest_target().host.reset();
  // The page client before the browser whose link it reads.
  target().client.reset();
  // Last of all, since both the page client and the guest's desktop were given this browser's
  // connection.
  target().proc.reset();
  benchmark::Shutdown();
  return 0;
}
