/*
 * Checks the link loop by giving it lambdas for load, attempt and stop_work, so no network is used
 * and the test decides which round fails. Back-off is measured from the times at which load is
 * called, since each round starts with a load. The stop is requested from inside load, which lets
 * the loop run to its end within run_io.
 */
#include "apps/runner/src/transport/connection.h"

#include <gtest/gtest.h>

#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/outbox.h"
#include "apps/runner/src/transport/shutdown.h"

namespace morvalix::runner::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LinkLoop, BackoffSequence) {
  std::vector<long> got;
  std::chrono::milliseconds d = 500ms;
  for (int i = 0; i < 7; ++i) {
    got.push_back(d.count());
    d = next_delay(d, 5000ms);
  }
  EXPECT_EQ(got, (std::vector<long>{500, 1000, 2000, 4000, 5000, 5000, 5000}));
  // Here d equals max, so it is returned before any doubling.
  EXPECT_EQ(next_delay(std::chrono::milliseconds::max(), std::chrono::milliseconds::max()), std::chrono::milliseconds::max());
}

TEST(LinkLoop, WaitsRetriesAndStops) {
  testing::LogCapture log;
  config::LinkSettings s;
  s.backoff_first = 20ms;
  s.backoff_max = 400ms;
  auto outbox = std::make_shared<Outbox>();
  auto stop = Shutdown::manual();
  std::vector<Clock::time_point> loads;
  int attempts = 0;
  bool work_stopped = false;
  LinkDeps deps;
  deps.load = [&]() -> config::ConfigResult<config::Connection> {
    loads.push_back(Clock::now());
    // Failed loads share the delay with failed attempts, so the first attempt to fail after these
    // three waits 160 ms, not 20.
    if (loads.size() <= 3) {
      return std::unexpected(config::ConfigError{config::ConfigError::Kind::read, "connection file /x: No such file or directory"});
    }
    // The loop has already checked for a stop in this round, so it goes on with the connection;
    // the race with the attempt, or the wait after it, ends the loop and no eighth load follows.
    if (loads.size() == 7) stop->request();
    return config::Connection{"127.0.0.1:1", std::string(64, 'a')};
  };
  deps.attempt = [&](const config::Connection&) -> asio::awaitable<AttemptEnd> {
    ++attempts;
    // Two failed attempts, then a session that connects and ends.
    if (attempts <= 2) co_return AttemptEnd{false, "websocket: Connection refused"};
    co_return AttemptEnd{true, std::nullopt};
  };
  deps.outbox = outbox;
  deps.shutdown = stop;
  deps.stop_work = [&](Clock::time_point deadline) -> asio::awaitable<void> {
    // The deadline is six seconds from the start of the shutdown sequence, so more than five
    // remain unless this call is held up for a second.
    EXPECT_GT(deadline, Clock::now() + 5s);
    work_stopped = true;
    co_return;
  };
  testing::run_io(run(s, deps));

  ASSERT_EQ(loads.size(), 7u);
  // The time from load number i to the next one: gap(1) lies between the first and second loads.
  auto gap = [&](int i) { return std::chrono::duration_cast<std::chrono::milliseconds>(loads[i] - loads[i - 1]); };
  // waiting 20, 40, 80, failed attempts 160, 320, then a session that had
  // connected: back to the first delay. Without the reset the last wait
  // would be the 400 ms cap; the margin below it is for a loaded machine.
  EXPECT_GE(gap(1), 20ms);
  EXPECT_GE(gap(2), 40ms);
  EXPECT_GE(gap(3), 80ms);
  EXPECT_GE(gap(4), 160ms);
  EXPECT_GE(gap(5), 320ms);
  EXPECT_GE(gap(6), 20ms);
  EXPECT_LT(gap(6), 300ms);
  EXPECT_EQ(log.count("runner: waiting for server (connection file /x: No such file or directory)"), 3u);
  EXPECT_EQ(log.count("runner: websocket: Connection refused"), 2u);
  EXPECT_TRUE(outbox->closed());
  EXPECT_TRUE(work_stopped);
}

TEST(LinkLoop, StopDuringBackoffEndsAtOnce) {
  testing::LogCapture log;
  config::LinkSettings s;
  // Far longer than the 2 s bound below, so the test passes only if the stop cuts this wait short.
  s.backoff_first = 10s;
  auto outbox = std::make_shared<Outbox>();
  auto stop = Shutdown::manual();
  LinkDeps deps;
  deps.load = [&]() -> config::ConfigResult<config::Connection> {
    // Requested after the loop's own check, so the failure is still logged once before the wait
    // ends early.
    stop->request();
    return std::unexpected(config::ConfigError{config::ConfigError::Kind::code, "instance_invalid"});
  };
  // Not reached, because load fails in the only round.
  deps.attempt = [](const config::Connection&) -> asio::awaitable<AttemptEnd> { co_return AttemptEnd{}; };
  deps.outbox = outbox;
  deps.shutdown = stop;
  const auto start = Clock::now();
  testing::run_io(run(s, deps));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(log.count("runner: waiting for server (instance_invalid)"), 1u);
  EXPECT_TRUE(outbox->closed());
}

}  // namespace
}  // namespace morvalix::runner::transport
