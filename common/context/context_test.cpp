#include "common/context/context.h"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace morvalix
