#include "server/internal/staff/service.h"

#include <gtest/gtest.h>

#include "server/internal/staff/rules.h"

namespace morvalix::staff {
namespace {

using namespace std::chrono_literals;

timefmt::Time at(std::string_view text) {
  auto t = timefmt::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : timefmt::Time{};
}

schedule::Schedule daily(std::string tz = "Europe/Berlin") {
  schedule::Schedule s;
  s.Kind = "daily";
  s.At = "09:00";
  s.TZ = std::move(tz);
  return s;
}

struct Fixture {
  Fixture() : clock(std::make_shared<TestClock>(at("2026-03-25T12:00:00Z"))), service(Options{.Clock = clock}) {}
  std::shared_ptr<TestClock> clock;
  Service service;
};

TEST(StaffService, OptionsGetTheirDefaults) {
  Service s(Options{});
  EXPECT_EQ(s.options().MaxActive, 2);
  ASSERT_TRUE(s.options().Clock);
  EXPECT_LT(std::chrono::abs(s.options().Clock->Now() - timefmt::now()), 5s);
  Service given(Options{.MaxActive = 5});
  EXPECT_EQ(given.options().MaxActive, 5);
}

TEST(StaffService, PreviewListsTheNextSlotsPlusTheOffset) {
  Fixture f;
  // Berlin's clock goes forward on 29 March: 09:00 is 08:00Z before, 07:00Z after.
  auto plain = f.service.PreviewSchedule("", 4, daily());
  ASSERT_TRUE(plain) << plain.error().message();
  std::vector<std::string> got;
  for (auto t : *plain) got.push_back(timefmt::rfc3339_nano(t));
  EXPECT_EQ(got, (std::vector<std::string>{"2026-03-26T08:00:00Z", "2026-03-27T08:00:00Z", "2026-03-28T08:00:00Z",
                                           "2026-03-29T07:00:00Z"}));

  auto offset = f.service.PreviewSchedule("r1", 4, daily());
  ASSERT_TRUE(offset);
  ASSERT_EQ(offset->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*offset)[i], (*plain)[i] + OffsetFor("r1"));
}

TEST(StaffService, PreviewCountsAreClamped) {
  Fixture f;
  struct Case {
    int count;
    std::size_t want;
  };
  for (const auto& c : {Case{0, 1}, Case{-3, 1}, Case{1, 1}, Case{7, 7}, Case{10, 10}, Case{20, 10}}) {
    auto r = f.service.PreviewSchedule("", c.count, daily("UTC"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), c.want) << c.count;
    for (std::size_t i = 1; i < r->size(); ++i) EXPECT_EQ((*r)[i] - (*r)[i - 1], 24h) << c.count;
  }
}

TEST(StaffService, PreviewStopsWhenTheScheduleEnds) {
  Fixture f;
  schedule::Schedule manual;
  manual.Kind = "manual";
  schedule::Schedule once;
  once.Kind = "once";
  once.Once = at("2026-03-25T11:59:59Z");
  for (const auto& s : {manual, once}) {
    auto r = f.service.PreviewSchedule("r1", 4, s);
    ASSERT_TRUE(r) << s.Kind;
    EXPECT_TRUE(r->empty()) << s.Kind;
  }
  once.Once = at("2026-03-25T12:00:01Z");
  auto r = f.service.PreviewSchedule("", 4, once);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<timefmt::Time>{once.Once});

  // Slots strictly after now: at a slot's own instant the next one comes first.
  f.clock->Advance(24h - 4h);  // 2026-03-26T08:00:00Z
  auto next = f.service.PreviewSchedule("", 1, daily());
  ASSERT_TRUE(next);
  EXPECT_EQ(timefmt::rfc3339_nano(next->at(0)), "2026-03-27T08:00:00Z");
}

TEST(StaffService, PreviewRefusesAnInvalidSchedule) {
  Fixture f;
  auto r = f.service.PreviewSchedule("", 4, daily(""));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInvalid));
  EXPECT_TRUE(r.error().is(schedule::ErrInvalid));
  EXPECT_EQ(r.error().message(), "staff_invalid: schedule_invalid: unknown time zone");
}

TEST(StaffService, TestClockFiresTimersAsItMoves) {
  TestClock clock(at("2026-01-01T00:00:00Z"));
  std::vector<std::string> fired;
  clock.AfterFunc(2min, [&] { fired.push_back("late " + timefmt::rfc3339_nano(clock.Now())); });
  clock.AfterFunc(1min, [&] { fired.push_back("early " + timefmt::rfc3339_nano(clock.Now())); });
  auto stopped = clock.AfterFunc(90s, [&] { fired.push_back("stopped"); });
  EXPECT_TRUE(stopped->Stop());
  clock.Advance(1min);
  EXPECT_EQ(fired, std::vector<std::string>{"early 2026-01-01T00:01:00Z"});
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(5min);
  EXPECT_EQ(fired, (std::vector<std::string>{"early 2026-01-01T00:01:00Z", "late 2026-01-01T00:02:00Z"}));
  EXPECT_EQ(timefmt::rfc3339_nano(clock.Now()), "2026-01-01T00:06:00Z");
}

}  // namespace
}  // namespace morvalix::staff
