#include "server/internal/httpapi/server/polling_run.h"

#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>

namespace morvalix::httpserver {

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

long thread_preemptions() {
  rusage u{};
  if (::getrusage(RUSAGE_THREAD, &u) != 0) return 0;
  return u.ru_nivcsw;
}

void run_polling(boost::asio::io_context& io, PollingOptions options) {
  auto guard = boost::asio::make_work_guard(io);
  if (options.cpus < kSpinMinCpus || options.window <= std::chrono::nanoseconds::zero()) {
    io.run();
    return;
  }
  long preempted = options.preemptions();
  auto rest_until = std::chrono::steady_clock::time_point::min();
  // run_one() returns 0 only once the context is stopped.
  while (io.run_one() > 0) {
    if (options.now() < rest_until) continue;
    // poll() runs the reactor without blocking, so an answer that arrives
    // meanwhile is handled here at once instead of after a wake-up.
    auto until = options.now() + options.window;
    for (;;) {
      if (io.poll() > 0) {
        until = options.now() + options.window;
        continue;
      }
      if (io.stopped()) return;
      if (options.now() >= until) break;
    }
    // Preempted while it spun: other work wants this CPU, which on a busy
    // machine includes the peer whose answer the spin waits for.
    if (const long p = options.preemptions(); p != preempted) {
      preempted = p;
      rest_until = options.now() + kSpinRest;
    }
  }
}

}  // namespace morvalix::httpserver
