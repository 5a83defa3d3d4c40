/*
 * Drives the link as one coroutine: load a connection, run an attempt, wait, and go round again. A
 * failed load and a failed attempt double the same delay, while an attempt that had connected
 * resets it. The attempt and the waits are each raced against the shutdown signal, and every way
 * out of the loop leads to closing the outbox before the remaining work is ended.
 */
#include "apps/runner/src/transport/connection.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/outbox.h"
#include "apps/runner/src/transport/shutdown.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::transport {

namespace asio = boost::asio;

std::chrono::milliseconds next_delay(std::chrono::milliseconds d, std::chrono::milliseconds max) {
  // Comparing with half of max avoids a doubling that could overflow: with max 5000, 2000 becomes
  // 4000, but 4000 is above 2500 and becomes 5000.
  if (d >= max || d.count() > max.count() / 2) return max;
  return d * 2;
}

namespace {

// True when the stop came first.
asio::awaitable<bool> wait_or_stop(const Shutdown& s, std::chrono::milliseconds d) {
  auto stopping = s.signal();
  auto waiting = sleep_for(d);
  co_return co_await first(std::move(stopping), std::move(waiting));
}

asio::awaitable<void> shutdown_sequence(LinkDeps& deps) {
  // Closing first: nothing queued from now on reaches the server.
  deps.outbox->close();
  const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  // With an empty stop_work, closing the outbox is the whole sequence.
  if (deps.stop_work) co_await deps.stop_work(deadline);
}

}  // namespace

asio::awaitable<void> run(const config::LinkSettings& settings, LinkDeps deps) {
  auto delay = settings.backoff_first;
  while (!deps.shutdown->requested()) {
    auto conn = deps.load();
    if (!conn) {
      runlog::line("waiting for server (" + conn.error().text() + ")");
      const bool stopped = co_await wait_or_stop(*deps.shutdown, delay);
      if (stopped) break;
      delay = next_delay(delay, settings.backoff_max);
      continue;
    }
    std::optional<AttemptEnd> attempted;
    auto stopping = deps.shutdown->signal();
    auto attempting = into(attempted, deps.attempt(*conn));
    const bool stop_came = co_await first(std::move(stopping), std::move(attempting));
    if (stop_came) break;
    // The stop did not win the race, so the attempt finished and attempted holds its result.
    const AttemptEnd end = std::move(*attempted);
    if (end.error) runlog::line(*end.error);
    if (end.connected) {
      // A session that had connected is followed by the first delay again.
      delay = settings.backoff_first;
      const bool stopped = co_await wait_or_stop(*deps.shutdown, delay);
      if (stopped) break;
      continue;
    }
    const bool stopped = co_await wait_or_stop(*deps.shutdown, delay);
    if (stopped) break;
    delay = next_delay(delay, settings.backoff_max);
  }
  co_await shutdown_sequence(deps);
}

}  // namespace morvalix::runner::transport
