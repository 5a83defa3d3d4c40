#include "common/context/context.h"
#include "common/context/wait.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace morvalix {
namespace {

using namespace std::chrono_literals;

TEST(Context, DeadlinesCancellationAndValues) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.deadline().has_value());

  Context past = bg.with_timeout(-1ms);
  ASSERT_TRUE(past.err().has_value());
  EXPECT_TRUE(past.err()->is(ErrDeadlineExceeded));
  // A child keeps the earlier deadline of its parent.
  Context child = past.with_timeout(1h);
  EXPECT_TRUE(child.err()->is(ErrDeadlineExceeded));

  auto [cctx, cancel] = bg.with_cancel();
  Context grandchild = cctx.with_timeout(1h);
  EXPECT_FALSE(grandchild.done());
  cancel();
  cancel();  // idempotent
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_TRUE(grandchild.err()->is(ErrCanceled));
  EXPECT_FALSE(bg.done());

  std::stop_source stop;
  Context stoppable = bg.with_stop(stop.get_token());
  EXPECT_FALSE(stoppable.done());
  stop.request_stop();
  EXPECT_TRUE(stoppable.err()->is(ErrCanceled));

  static const int key = 0;
  Context with = bg.with_value(&key, std::make_shared<int>(7)).with_timeout(1h);
  ASSERT_NE(with.value(&key), nullptr);
  EXPECT_EQ(*std::static_pointer_cast<const int>(with.value(&key)), 7);
  EXPECT_EQ(bg.value(&key), nullptr);

  // A loop's tick ends as soon as its context's stop token is stopped or its
  // deadline passes, well before the once-a-second look at the context.
  using Clock = std::chrono::steady_clock;
  auto slept = [](const Context& ctx, std::chrono::milliseconds d) {
    const auto from = Clock::now();
    const bool whole = SleepFor(ctx, {}, d);
    return std::pair{whole, Clock::now() - from};
  };
  EXPECT_TRUE(slept(bg, 20ms).first);
  EXPECT_FALSE(slept(stoppable, 1h).first);
  std::stop_source later;
  Context deep = bg.with_stop(later.get_token()).with_timeout(1h).with_value(&key, nullptr);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    later.request_stop();
  });
  auto [whole, took] = slept(deep, 1h);
  stopper.join();
  EXPECT_FALSE(whole);
  EXPECT_LT(took, 900ms);
  auto [in_time, waited] = slept(bg.with_timeout(50ms), 1h);
  EXPECT_FALSE(in_time);
  EXPECT_LT(waited, 900ms);
}

// A detached child outlives whatever ended its parent (a cancel, a stop, a
// passed deadline) but still sees the parent's values, and its own limit and
// cancellation work as on any context.
TEST(Context, WithoutCancelKeepsValuesAndDropsTheParentsEnd) {
  static const int key = 0;
  std::stop_source stop;
  auto [cancelled, cancel] = Context::Background()
                                 .with_value(&key, std::make_shared<int>(3))
                                 .with_stop(stop.get_token())
                                 .with_timeout(1h)
                                 .with_cancel();
  Context expired = cancelled.with_timeout(-1ms);
  cancel();
  stop.request_stop();
  ASSERT_TRUE(expired.done());

  for (const Context& parent : {cancelled, expired}) {
    Context free = parent.without_cancel();
    EXPECT_FALSE(free.done());
    EXPECT_FALSE(free.deadline().has_value());
    ASSERT_NE(free.value(&key), nullptr);
    EXPECT_EQ(*std::static_pointer_cast<const int>(free.value(&key)), 3);
    // Its waits run their whole time: the parent's stopped token no longer wakes them.
    EXPECT_TRUE(SleepFor(free, {}, 20ms));

    Context limited = free.with_timeout(30ms);
    EXPECT_FALSE(limited.done());
    EXPECT_FALSE(SleepFor(limited, {}, 1h));
    EXPECT_TRUE(limited.err()->is(ErrDeadlineExceeded));
    auto [own, own_cancel] = free.with_cancel();
    own_cancel();
    EXPECT_TRUE(own.err()->is(ErrCanceled));
    EXPECT_FALSE(free.done());
  }
}

TEST(Context, ACancelCauseIsKeptByTheFirstCallAndSeenByDescendants) {
  static constexpr Sentinel kStopped{"stopped on purpose"};
  auto [ctx, cancel] = Context::Background().with_cancel_cause();
  Context child = ctx.with_timeout(1h);
  EXPECT_FALSE(ctx.cause());
  cancel(Error(kStopped));
  cancel(Error("a later cause"));
  // err() still reads as a plain cancellation; cause() says why.
  ASSERT_TRUE(ctx.err() && ctx.err()->is(ErrCanceled));
  for (const Context& c : {ctx, child}) {
    ASSERT_TRUE(c.cause());
    EXPECT_TRUE(c.cause()->is(kStopped));
  }
  EXPECT_FALSE(ctx.without_cancel().cause());

  struct Case {
    const char* name;
    std::function<Context()> make;
    const Sentinel* want;
  };
  const std::vector<Case> cases{
      {"cancelled without a cause",
       [] {
         auto [c, f] = Context::Background().with_cancel_cause();
         f(std::nullopt);
         return c;
       },
       &ErrCanceled},
      {"a plain cancel",
       [] {
         auto [c, f] = Context::Background().with_cancel();
         f();
         return c;
       },
       &ErrCanceled},
      {"a passed deadline", [] { return Context::Background().with_timeout(-1ms); }, &ErrDeadlineExceeded},
      {"a deadline under a live cause context",
       [] { return Context::Background().with_cancel_cause().first.with_timeout(-1ms); }, &ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.make().cause();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->is(*c.want)) << got->message();
  }
}

// A wait for a lock-guarded condition ends the moment its context's stop
// token stops, and answers true when the condition came first.
TEST(Context, AWaitEndsWithItsContextOrItsCondition) {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable_any cv;
  bool free = false;

  std::stop_source gone;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    gone.request_stop();
  });
  const auto from = Clock::now();
  bool got = true;
  {
    ContextWait wait(Context().with_stop(gone.get_token()).with_timeout(1h), mu, cv);
    std::unique_lock lock(mu);
    got = wait.until(lock, [&] { return free; });
  }
  stopper.join();
  EXPECT_FALSE(got);
  EXPECT_LT(Clock::now() - from, 900ms);

  std::thread freer([&] {
    std::this_thread::sleep_for(20ms);
    std::lock_guard l(mu);
    free = true;
    cv.notify_all();
  });
  {
    ContextWait wait(Context().with_timeout(1h), mu, cv);
    std::unique_lock lock(mu);
    got = wait.until(lock, [&] { return free; });
  }
  freer.join();
  EXPECT_TRUE(got);

  // A cancel function has no signal to wait on: it is seen at the next look.
  auto [cancelled, cancel] = Context().with_cancel();
  cancel();
  ContextWait wait(cancelled, mu, cv);
  std::unique_lock lock(mu);
  free = false;
  EXPECT_FALSE(wait.until(lock, [&] { return free; }));
}

}  // namespace
}  // namespace morvalix
