/*
 * Polls for a connected runner, then hands the threads with pending captures to the capture side
 * one by one; if no runner appears or the context ends, nothing is captured.
 */
#include "server/internal/memory/suggest/backlog/backlog.h"

#include "common/log/log.h"

namespace morvalix::memory::suggest::backlog {

void Sweep(const Context& ctx, Store& store, Capture& capture, Sleep sleep, std::function<timefmt::Time()> now) {
  if (!sleep) {
    sleep = [](const Context& c, std::chrono::steady_clock::duration d) { return SleepFor(c, {}, d); };
  }
  bool connected = false;
  for (int check = 0; check < kChecks && !connected; ++check) {
    connected = !capture.Providers().empty();
    if (connected) break;
    if (!sleep(ctx, kCheckEvery)) return;
  }
  if (!connected || ctx.done()) return;
  std::vector<std::string> threads;
  if (auto pending = store.PendingCaptureThreads(ctx, now() - kLookBack, kThreads); pending) {
    threads = std::move(*pending);
  } else {
    // A failed read is just logged; threads stays empty and the loop below does nothing.
    log::warn("memory capture backlog", {{"err", pending.error()}});
  }
  for (const auto& t : threads) capture.AfterRun(t);
}

}  // namespace morvalix::memory::suggest::backlog
