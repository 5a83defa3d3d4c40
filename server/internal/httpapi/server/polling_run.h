// A run loop for an io_context that serves a latency-bound exchange (a
// splice waiting for an answer that comes back within tens of
// microseconds): after each handler it keeps polling the context, without
// sleeping, for a short window before it blocks. On a virtual machine every
// sleep and wake-up costs tens of microseconds, more than the answer takes.
// A spinning thread only pays where it has a CPU to itself, so the loop
// watches how long the kernel kept it off its CPU while it spun. Being
// preempted alone says little: the peer it wakes with a write is often
// placed on its CPU (the scheduler expects a writer to go to sleep), runs
// there for a few microseconds and sleeps again, and that peer is the one
// whose answer the spin waits for. A thread kept waiting longer than that
// shares its CPU with work that wants it for itself, and there the spin
// delays the very processes it waits for: the loop stops spinning for a
// while. One thread runs the loop for one context; nothing here is shared.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

namespace morvalix::httpserver {

// How long the loop polls after the last handler it ran before it blocks:
// longer than a database's answer to a small query, shorter than a client's
// think time between queries is likely to be.
inline constexpr std::chrono::microseconds kPollWindow{200};
// How long the loop runs without spinning once it was kept off its CPU in a
// spin; it then tries a window again, so a passing burst of work on the
// machine costs the spin no more than that.
inline constexpr std::chrono::milliseconds kSpinRest{250};
// A spin that was preempted and waited longer than this for its CPU on
// average was displaced by work that holds a CPU for itself (a compiler, a
// busy server), not by a peer handling one message: a peer that answers runs
// for tens of microseconds, a CPU-bound task for its full time slice
// (milliseconds).
inline constexpr std::chrono::microseconds kLongWait{200};
// How often a spin that handlers keep renewing looks at its waits, so a
// steady exchange still notices when the machine fills up.
inline constexpr std::chrono::milliseconds kWaitCheck{1};
// The loop spins only where the process may use at least this many CPUs;
// on fewer a spinning thread would take a core the others need.
inline constexpr int kSpinMinCpus = 4;

// The CPUs this process may run on (its affinity mask, which taskset and
// cgroups narrow; hardware_concurrency() ignores both). 1 when unknown.
int usable_cpus();

// How long a thread has waited, runnable, for a CPU so far, and how often it
// was put on one (each time after a wait, short or long). A thread that does
// not sleep, as a spinning one, is put on a CPU again only after it was
// preempted.
struct CpuWait {
  std::chrono::nanoseconds waited{0};
  long runs = 0;
};

// The calling thread's, from the scheduler's statistics. Where the kernel
// keeps none, the count of preemptions (involuntary context switches) with
// each one taken as a long wait, so the loop rests after any.
CpuWait thread_cpu_wait();

struct PollingOptions {
  std::chrono::nanoseconds window = kPollWindow;
  int cpus = usable_cpus();
  // The clock that bounds the window and the rest.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Read on the loop's thread when a window starts, when it ends, and every
  // kWaitCheck within one.
  std::function<CpuWait()> cpu_wait = thread_cpu_wait;
  // Called on the loop's thread each time it is done spinning (or resting)
  // and goes back to waiting for work, so a test can pace its steps by the
  // loop rather than by the clock. None in the server.
  std::function<void()> waiting;
};

// Runs `io` until it is stopped (io.stop()), even while it has no work: the
// loop holds its own work guard. With fewer than kSpinMinCpus CPUs, or no
// window, it simply runs the context.
void run_polling(boost::asio::io_context& io, PollingOptions options = {});

}  // namespace morvalix::httpserver
