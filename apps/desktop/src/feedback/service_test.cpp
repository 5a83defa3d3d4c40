/*
 * Runs submit against an outbox in a temporary directory and a scripted sender, with the time
 * passed in as a number so that waits come out exact. Each request takes the next scripted answer
 * and adds to s.sent, which shows whether a call reached the sender at all.
 */
#include "apps/desktop/src/feedback/service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "apps/desktop/src/feedback/test_support.h"
#include "tests/support/process.h"

namespace morvalix::desktop::feedback {
namespace {

constexpr std::int64_t kNow = 1000;

using test::report;
using test::Script;

// The order of the members matters: outbox builds its path from dir, so dir must be initialised
// first, and it is destroyed last.
struct Box {
  testing::TempDir dir;
  Outbox outbox{std::filesystem::path(dir.path) / kOutboxFile, {}, {}};
};

TEST(FeedbackSubmit, SentQueuedOrRefused) {
  Box b;
  Script s;
  s.answers = {std::string("f-1")};
  EXPECT_EQ(submit(b.outbox, "o#d", report("  one "), s.sender(), kNow), (Delivery{"sent", "f-1"}));
  EXPECT_EQ(s.sent, (std::vector<std::string>{"one"}));
  EXPECT_EQ((Delivery{"sent", "f-1"}).json(), R"({"phase":"sent","id":"f-1"})");

  // Offline: queued; a second report waits behind it without a request.
  s.answers = {refuse(kNetwork)};
  EXPECT_EQ(submit(b.outbox, "o#d", report("two"), s.sender(), kNow), (Delivery{"queued", std::nullopt}));
  EXPECT_EQ(submit(b.outbox, "o#d", report("three"), s.sender(), kNow), (Delivery{"queued", std::nullopt}));
  EXPECT_EQ((Delivery{"queued", std::nullopt}).json(), R"({"phase":"queued","id":null})");
  // Three submissions but two requests: "one" and "two" reached the sender, "three" did not.
  EXPECT_EQ(s.sent.size(), 2u);
  ASSERT_EQ(b.outbox.items.size(), 2u);
  EXPECT_EQ(b.outbox.items[0].body["description"], "two");
  // Another sender is not held back by them.
  s.answers = {std::string("f-9")};
  EXPECT_EQ(submit(b.outbox, "p#e", report("theirs"), s.sender(), kNow), (Delivery{"sent", "f-9"}));

  // Refusals are answered and nothing is kept.
  s.answers = {refuse(kInvalidOrigin), refuse(kOperationFailed)};
  EXPECT_EQ(submit(b.outbox, "q#f", report("x"), s.sender(), kNow).error().code, kInvalidOrigin);
  EXPECT_EQ(submit(b.outbox, "q#f", report("x"), s.sender(), kNow).error().code, kOperationFailed);
  // The blank description fails in validation, before any request. Both scripted answers are used
  // up by now, so a request would have succeeded with a made-up id.
  EXPECT_EQ(submit(b.outbox, "q#f", report(" "), s.sender(), kNow).error().code, kInvalidFeedback);
  EXPECT_EQ(b.outbox.items.size(), 2u);
}

TEST(FeedbackSubmit, ARateLimitHoldsTheSenderUntilItsTime) {
  Box b;
  Script s;
  s.answers = {refuse(kRateLimited, 120)};
  EXPECT_EQ(submit(b.outbox, "o#d", report("x"), s.sender(), kNow).error(), (Failure{"RATE_LIMITED", 120}));
  // A wait of 120 set at 1000 ends at 1120, which leaves 115 at 1005.
  EXPECT_EQ(submit(b.outbox, "o#d", report("x"), s.sender(), kNow + 5).error(), (Failure{"RATE_LIMITED", 115}));
  EXPECT_EQ(s.sent.size(), 1u);
  EXPECT_TRUE(b.outbox.items.empty());
  // The deadline is on disk: a fresh load still holds it.
  auto again = Outbox::load(b.outbox.path, kNow + 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ready("o#d", kNow + 119).error(), (Failure{"RATE_LIMITED", 1}));
  s.answers = {std::string("f-3")};
  // At 1120 exactly the wait is over, one second after the last refusal.
  EXPECT_EQ(submit(b.outbox, "o#d", report("x"), s.sender(), kNow + 120), (Delivery{"sent", "f-3"}));
}

}  // namespace
}  // namespace morvalix::desktop::feedback
