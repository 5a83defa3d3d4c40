// A run loop for an io_context that serves a latency-bound exchange (a
// splice waiting for an answer that comes back within tens of
// microseconds): after each handler it keeps polling the context, without
// sleeping, for a short window before it blocks. On a virtual machine every
// sleep and wake-up costs tens of microseconds, more than the answer takes.
// A spinning thread only pays where it has a CPU to itself: once the kernel
// has preempted it while it spun, the loop stops spinning for a while, since
// its spin then delays the very processes whose answer it waits for.
// One thread runs the loop for one context; nothing here is shared.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

namespace morvalix::httpserver {

// How long the loop polls after the last handler it ran before it blocks:
// longer than a database's answer to a small query, shorter than a client's
// think time between queries is likely to be.
inline constexpr std::chrono::microseconds kPollWindow{200};
// How long the loop runs without spinning after it was preempted in a spin.
inline constexpr std::chrono::seconds kSpinRest{1};
// The loop spins only where the process may use at least this many CPUs;
// on fewer a spinning thread would take a core the others need.
inline constexpr int kSpinMinCpus = 4;

// The CPUs this process may run on (its affinity mask, which taskset and
// cgroups narrow; hardware_concurrency() ignores both). 1 when unknown.
int usable_cpus();

// How often the calling thread has been preempted so far (involuntary
// context switches).
long thread_preemptions();

struct PollingOptions {
  std::chrono::nanoseconds window = kPollWindow;
  int cpus = usable_cpus();
  // The clock that bounds the window and the rest.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Read on the loop's thread at its start and after each window.
  std::function<long()> preemptions = thread_preemptions;
};

// Runs `io` until it is stopped (io.stop()), even while it has no work: the
// loop holds its own work guard. With fewer than kSpinMinCpus CPUs, or no
// window, it simply runs the context.
void run_polling(boost::asio::io_context& io, PollingOptions options = {});

}  // namespace morvalix::httpserver
