#include "server/internal/httpapi/server/polling_run.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace morvalix::httpserver {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Posted work, a timer and work posted from another thread while the loop
// is idle all run, and io.stop() from outside ends the loop, whether it
// spins or not. The clock only bounds the spin window, so a fake one that
// moves a quarter window per reading shows where the loop spins, and that
// it goes back to blocking once a window passes without a handler.
TEST(PollingRun, RunsWorkAndTimersAndReturnsOnStop) {
  struct Case {
    const char* name;
    int cpus;
    std::chrono::microseconds window;
    bool spins;
  } cases[] = {
      {"enough cpus", 8, 200us, true},
      {"just enough cpus", kSpinMinCpus, 200us, true},
      {"too few cpus", kSpinMinCpus - 1, 200us, false},
      {"one cpu", 1, 200us, false},
      {"no window", 8, 0us, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    // Touched on the loop's thread only; read after it is joined.
    int readings = 0, since_handler = 0, most_since_handler = 0;
    auto fake = std::chrono::steady_clock::time_point{};
    PollingOptions options{.window = c.window,
                           .cpus = c.cpus,
                           .now =
                               [&] {
                                 ++readings;
                                 most_since_handler = std::max(most_since_handler, ++since_handler);
                                 fake += c.window / 4;
                                 return fake;
                               },
                           .cpu_wait = [] { return CpuWait{}; }};
    bool posted_ran = false, nested_ran = false;
    std::promise<void> fired, outside_ran;
    asio::steady_timer timer(io);
    asio::post(io, [&] {
      posted_ran = true;
      since_handler = 0;
      // Work a handler posts, as a splice's next step is.
      asio::post(io, [&] {
        nested_ran = true;
        since_handler = 0;
      });
      timer.expires_after(5ms);
      timer.async_wait([&](const boost::system::error_code& ec) {
        since_handler = 0;
        if (!ec) fired.set_value();
      });
    });
    std::thread loop([&] { run_polling(io, options); });
    ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
    // The context has nothing left to do: the loop must wait for work, not return.
    asio::post(io, [&] {
      since_handler = 0;
      outside_ran.set_value();
    });
    EXPECT_EQ(outside_ran.get_future().wait_for(10s), std::future_status::ready);
    io.stop();
    loop.join();
    EXPECT_TRUE(posted_ran);
    EXPECT_TRUE(nested_ran);
    if (c.spins) {
      EXPECT_GT(readings, 0);
      // A window is four readings: a loop that kept spinning while the
      // timer ran down would have read the clock far more often.
      EXPECT_LE(most_since_handler, 12);
    } else {
      EXPECT_EQ(readings, 0);
    }
  }
}

// A thread kept off its CPU for long while it spun stops spinning for
// kSpinRest and then tries again; one preempted only for short turns (the
// peer it woke, running on its CPU for a moment) keeps spinning. Each step
// is a handler of its own, posted once the loop went back to waiting after
// the one before (a step that came while a window still ran would only
// lengthen it); the spin windows show as readings of the thread's waits (one
// as a window starts, one as it ends).
TEST(PollingRun, LoopKeptOffItsCpuRestsFromSpinning) {
  struct Case {
    const char* name;
    // What each reading finds added since the one before.
    long runs;
    std::chrono::microseconds waited;
    int want_readings;
  } cases[] = {
      // One window after step 0, rest through steps 1 and 2, one window
      // after step 3 moved the clock past the rest, then rest again.
      {"long waits", 1, 1ms, 4},
      // A window after each of steps 0 to 4, none resting.
      {"short turns", 1, 30us, 10},
      {"many short turns", 10, 1ms, 10},
      {"never preempted", 0, 0us, 10},
      // No preemption, so no competitor: time waited alone proves nothing.
      {"waits without a preemption", 0, 1ms, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    constexpr auto kWindow = 200us;
    // Touched on the loop's thread only.
    auto fake = std::chrono::steady_clock::time_point{};
    int counted = 0;
    PollingOptions options{.window = kWindow,
                           .cpus = 8,
                           .now =
                               [&] {
                                 fake += kWindow / 4;
                                 return fake;
                               },
                           .cpu_wait =
                               [&] {
                                 ++counted;
                                 return CpuWait{counted * c.waited, counted * c.runs};
                               }};
    // The loop's waits for work, and how many there were when the latest
    // step ran.
    std::mutex mu;
    std::condition_variable cv;
    int waits = 0, steps_done = 0, waits_at_step = 0;
    options.waiting = [&] {
      std::lock_guard lock(mu);
      ++waits;
      cv.notify_all();
    };
    constexpr int kSteps = 6, kRestOver = 3;
    int at_first = -1, at_last = -1;
    auto step = [&](int i) {
      if (i == 0) at_first = counted;
      if (i == kRestOver) fake += kSpinRest;
      if (i + 1 == kSteps) at_last = counted;
      std::lock_guard lock(mu);
      steps_done = i + 1;
      waits_at_step = waits;
    };
    asio::post(io, [&] { step(0); });
    std::thread loop([&] { run_polling(io, options); });
    bool paced = true;
    for (int i = 1; i <= kSteps && paced; ++i) {
      std::unique_lock lock(mu);
      paced = cv.wait_for(lock, 10s, [&] { return steps_done == i && waits > waits_at_step; });
      EXPECT_TRUE(paced) << "the loop did not go back to waiting after step " << i - 1;
      if (paced && i < kSteps) asio::post(io, [&step, i] { step(i); });
    }
    io.stop();
    loop.join();
    EXPECT_EQ(at_first, 0);
    // A loop that never rests reads twice after every step, one that rests
    // for good only after the first.
    EXPECT_EQ(at_last, c.want_readings);
  }
}

// A steady exchange renews the window with every message, so the window
// never ends on its own: the loop still looks at its waits every kWaitCheck
// and rests once it was kept off its CPU, while short turns keep it spinning
// through the whole exchange. Messages come from another thread one at a
// time, each once the one before was handled, as a peer's next query comes
// after its answer (work a handler posts itself would run within the same
// poll). Each moves the clock by 100 us; the readings of the waits show
// where the loop spun.
TEST(PollingRun, SteadyExchangeStillRestsWhenKeptOffItsCpu) {
  struct Case {
    const char* name;
    std::chrono::microseconds waited_per_run;
    bool rests;
  } cases[] = {
      {"long waits", 3ms, true},
      {"short turns", 30us, false},
  };
  constexpr int kMessages = 6000;
  constexpr auto kPerMessage = 100us;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    // Touched on the loop's thread only.
    auto fake = std::chrono::steady_clock::time_point{};
    int readings = 0;
    PollingOptions options{.window = 200us,
                           .cpus = 8,
                           // The clock moves a little per reading too, so a
                           // window ends once the exchange does.
                           .now =
                               [&] {
                                 fake += 1us;
                                 return fake;
                               },
                           .cpu_wait =
                               [&] {
                                 ++readings;
                                 return CpuWait{readings * c.waited_per_run, readings};
                               }};
    std::atomic<int> handled{0};
    std::thread loop([&] { run_polling(io, options); });
    for (int i = 0; i < kMessages; ++i) {
      asio::post(io, [&] {
        fake += kPerMessage;
        handled.fetch_add(1);
      });
      while (handled.load() <= i) std::this_thread::yield();
    }
    io.stop();
    loop.join();
    // 600 ms of messages: spinning throughout reads every millisecond; a
    // loop that rests reads twice per kSpinRest; one that only looks when a
    // window ends reads once.
    const int checks = static_cast<int>(kMessages * kPerMessage / kWaitCheck);
    const int rests = static_cast<int>(kMessages * kPerMessage / kSpinRest) + 1;
    if (c.rests) {
      EXPECT_GE(readings, 2);
      EXPECT_LE(readings, 2 * (rests + 1));
    } else {
      EXPECT_GE(readings, checks - 10);
    }
  }
}

// The thread's own waits: two threads that share one CPU, both busy, each
// wait for the other. (Read per thread: the process's main thread, which
// only waits for them, would show nothing of it.)
TEST(PollingRun, ThreadCpuWaitCountsTheThreadsOwnWaits) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &all)) ++cpu;
  constexpr auto kBusy = 20ms;
  struct Seen {
    bool pinned = false;
    CpuWait before, after;
  } seen[2];
  std::atomic<int> ready{0};
  auto busy = [&](Seen& s) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    s.pinned = ::sched_setaffinity(0, sizeof one, &one) == 0;
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    s.before = thread_cpu_wait();
    // Busy for kBusy of the thread's own CPU time, which it gets only in
    // turns with the other.
    timespec ts{};
    auto used = [&] {
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    const auto until = used() + kBusy;
    while (used() < until) {
    }
    s.after = thread_cpu_wait();
  };
  std::thread a(busy, std::ref(seen[0])), b(busy, std::ref(seen[1]));
  a.join();
  b.join();
  for (const auto& s : seen) {
    ASSERT_TRUE(s.pinned);
    EXPECT_GT(s.after.runs, s.before.runs);
    EXPECT_GT(s.after.waited, s.before.waited);
  }
}

// The count follows the affinity mask, which taskset narrows.
TEST(PollingRun, UsableCpusFollowsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_cpus(), CPU_COUNT(&all));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  int narrowed = 0;
  // The mask of a thread of its own, so the test's other threads keep theirs.
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) narrowed = usable_cpus();
  });
  t.join();
  EXPECT_EQ(narrowed, 1);
}

}  // namespace
}  // namespace morvalix::httpserver
