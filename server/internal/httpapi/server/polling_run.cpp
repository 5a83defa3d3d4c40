#include "server/internal/httpapi/server/polling_run.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>

#include <cstdio>

namespace morvalix::httpserver {

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

namespace {

// The thread's schedstat file, opened once: the loop reads it every
// millisecond while it spins, and /proc/thread-self names the thread that
// opened it.
struct SchedStat {
  int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  ~SchedStat() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

CpuWait thread_cpu_wait() {
  thread_local SchedStat stat;
  if (stat.fd >= 0) {
    // "<time on a CPU> <time waiting for one> <times put on one>", in ns.
    char buf[96];
    const ssize_t n = ::pread(stat.fd, buf, sizeof buf - 1, 0);
    unsigned long long ran = 0, waited = 0, runs = 0;
    if (n > 0) {
      buf[n] = '\0';
      if (std::sscanf(buf, "%llu %llu %llu", &ran, &waited, &runs) == 3) {
        return {std::chrono::nanoseconds(static_cast<long long>(waited)), static_cast<long>(runs)};
      }
    }
  }
  rusage u{};
  if (::getrusage(RUSAGE_THREAD, &u) != 0) return {};
  return {u.ru_nivcsw * std::chrono::nanoseconds(kSpinRest), u.ru_nivcsw};
}

namespace {

// Whether the thread, between two readings taken while it spun, waited for
// its CPU longer per preemption than a peer's short turn takes.
bool displaced(const CpuWait& before, const CpuWait& after) {
  const long runs = after.runs - before.runs;
  return runs > 0 && after.waited - before.waited > runs * std::chrono::nanoseconds(kLongWait);
}

}  // namespace

void run_polling(boost::asio::io_context& io, PollingOptions options) {
  auto guard = boost::asio::make_work_guard(io);
  if (options.cpus < kSpinMinCpus || options.window <= std::chrono::nanoseconds::zero()) {
    io.run();
    return;
  }
  auto rest_until = std::chrono::steady_clock::time_point::min();
  // run_one() returns 0 only once the context is stopped.
  for (;;) {
    if (options.waiting) options.waiting();
    if (io.run_one() == 0) return;
    auto t = options.now();
    if (t < rest_until) continue;
    // Read after the wake-up: how long the thread took to get its CPU back
    // from a sleep is not a wait the spin caused.
    CpuWait seen = options.cpu_wait();
    auto checked = t;
    auto until = t + options.window;
    // poll() runs the reactor without blocking, so an answer that arrives
    // meanwhile is handled here at once instead of after a wake-up.
    for (;;) {
      const bool ran = io.poll() > 0;
      if (!ran && io.stopped()) return;
      t = options.now();
      if (ran) until = t + options.window;
      const bool over = t >= until;
      if (over || t - checked >= kWaitCheck) {
        const CpuWait now = options.cpu_wait();
        if (displaced(seen, now)) {
          rest_until = t + kSpinRest;
          break;
        }
        seen = now;
        checked = t;
      }
      if (over) break;
    }
  }
}

}  // namespace morvalix::httpserver
