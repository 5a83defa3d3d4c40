#include "server/internal/httpapi/server/polling_run.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <future>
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
                           .preemptions = [] { return 0L; }};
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

// A thread preempted while it spun stops spinning for kSpinRest and then
// tries again. Each step is a handler of its own, a few milliseconds after
// the one before, so the loop has mostly gone back to blocking in between;
// the spin windows show as readings of the preemption count (one at the
// start, one after each window).
TEST(PollingRun, PreemptedLoopRestsFromSpinning) {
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
                         // Preempted in every window.
                         .preemptions = [&] { return static_cast<long>(++counted); }};
  asio::steady_timer timer(io);
  constexpr int kSteps = 6, kRestOver = 3;
  std::promise<int> at_first, at_last;
  std::function<void(int)> step = [&](int i) {
    if (i == 0) at_first.set_value(counted);
    if (i == kRestOver) fake += kSpinRest;
    if (i + 1 == kSteps) {
      at_last.set_value(counted);
      return;
    }
    timer.expires_after(2ms);
    timer.async_wait([&, i](const boost::system::error_code& ec) {
      if (!ec) step(i + 1);
    });
  };
  asio::post(io, [&] { step(0); });
  std::thread loop([&] { run_polling(io, options); });
  auto first = at_first.get_future();
  auto last = at_last.get_future();
  ASSERT_EQ(last.wait_for(10s), std::future_status::ready);
  io.stop();
  loop.join();
  EXPECT_EQ(first.get(), 1);
  // One window after step 0, rest through steps 1 and 2 (a step that comes
  // while a window still runs only lengthens it), one window after step 3
  // moved the clock past the rest, then rest again: a loop that never rests
  // reads it after every step, one that never comes back only once.
  EXPECT_EQ(last.get(), 3);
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
