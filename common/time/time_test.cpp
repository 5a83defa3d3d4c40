/*
 * Pins the exact texts of the time, duration and wall-clock functions against fixed instants, most
 * of them around one moment in December 2025. Expected strings are written out in full, so a
 * change of rounding, padding or zone mark shows up as a plain text difference. The parser is
 * checked both by reading back what the writers produce and by texts it must refuse.
 */
#include "common/time/time.h"
#include "common/time/wall.h"

#include <gtest/gtest.h>

namespace morvalix::timefmt {
namespace {

using namespace std::chrono;

Time at(long long ns_since_epoch) { return Time(nanoseconds(ns_since_epoch)); }

TEST(TimeText, Forms) {
  const Time t = at(1765950000123456789LL);  // 2025-12-17T05:40:00.123456789Z
  EXPECT_EQ(utc_micro(t), "2025-12-17T05:40:00.123456Z");
  EXPECT_EQ(rfc3339_nano(t), "2025-12-17T05:40:00.123456789Z");
  EXPECT_EQ(utc_fixed(t, 0), "2025-12-17T05:40:00Z");
  EXPECT_EQ(utc_fixed(t, 3), "2025-12-17T05:40:00.123Z");
  EXPECT_EQ(utc_fixed(t, 9), "2025-12-17T05:40:00.123456789Z");
  EXPECT_EQ(rfc3339_nano(at(1765950000120000000LL)), "2025-12-17T05:40:00.12Z");
  EXPECT_EQ(rfc3339_nano(at(1765950000000000000LL)), "2025-12-17T05:40:00Z");
  EXPECT_EQ(utc_micro(at(0)), "1970-01-01T00:00:00.000000Z");
  // Before the epoch the seconds round down and the fraction stays positive.
  EXPECT_EQ(utc_fixed(at(-1), 9), "1969-12-31T23:59:59.999999999Z");
  // More than nine digits are asked for, but a nanosecond clock has no more to show.
  EXPECT_EQ(utc_fixed(t, 12), "2025-12-17T05:40:00.123456789Z");
}

// Each row sits at an edge of the choice between 0, 3, 6 and 9 digits. A lone 100 ms must still
// show three digits, and a single microsecond or nanosecond must widen the fraction to its whole
// group.
TEST(TimeText, OffsetFormShowsWholeGroupsOfFractionDigits) {
  struct Case {
    long long ns;
    const char* want;
  } cases[] = {
      {1765950000000000000LL, "2025-12-17T05:40:00+00:00"},
      {1765950000100000000LL, "2025-12-17T05:40:00.100+00:00"},
      {1765950000123000000LL, "2025-12-17T05:40:00.123+00:00"},
      {1765950000123400000LL, "2025-12-17T05:40:00.123400+00:00"},
      {1765950000000001000LL, "2025-12-17T05:40:00.000001+00:00"},
      {1765950000123456789LL, "2025-12-17T05:40:00.123456789+00:00"},
      {1765950000000000001LL, "2025-12-17T05:40:00.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_offset_text(at(c.ns)), c.want) << c.ns;
  EXPECT_EQ(*parse_rfc3339(utc_offset_text(at(1765950000123456789LL))), at(1765950000123456789LL));
}

TEST(TimeText, ParseRoundTripsAndOffsets) {
  const Time t = at(1765950000123456789LL);
  EXPECT_EQ(*parse_rfc3339(rfc3339_nano(t)), t);
  // The same instant written two hours east of UTC, which fails if the offset is added instead of
  // subtracted.
  EXPECT_EQ(*parse_rfc3339("2025-12-17T07:40:00.123456789+02:00"), t);
  EXPECT_EQ(*parse_rfc3339("2025-12-17T05:40:00Z"), at(1765950000000000000LL));
  // In turn: empty, a date alone, no zone, month 13, a dot without digits, and text after the end.
  for (const char* bad : {"", "2025-12-17", "2025-12-17T05:40:00", "2025-13-17T05:40:00Z", "2025-12-17T05:40:00.Z",
                          "2025-12-17T05:40:00Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
  }
  // The zero time of other programs is valid text but off this clock.
  EXPECT_TRUE(is_rfc3339("0001-01-01T00:00:00Z"));
  // The failure must come from the range check and not from the syntax, so the message is looked
  // at as well.
  auto far = parse_rfc3339("0001-01-01T00:00:00Z");
  ASSERT_FALSE(far.has_value());
  EXPECT_NE(far.error().message().find("out of range"), std::string::npos);
  // Near the upper end, but still about a hundred days inside the day limit.
  EXPECT_TRUE(parse_rfc3339("2261-12-31T23:59:59Z").has_value());
}

TEST(DurationText, GoForms) {
  EXPECT_EQ(duration_text(0ns), "0s");
  EXPECT_EQ(duration_text(250ms), "250ms");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(2min), "2m0s");
  // The zero minutes stay between the hours and the seconds.
  EXPECT_EQ(duration_text(1h + 30s), "1h0m30s");
  EXPECT_EQ(duration_text(1500ns), "1.5µs");
  EXPECT_EQ(duration_text(-5s), "-5s");
}

TEST(TimeText, WallClockLayouts) {
  struct Case {
    std::string_view at;
    seconds offset;
    std::string_view abbrev, full, brief;
  };
  const Case cases[] = {
      {"2024-03-05T08:00:00Z", 1h, "CET", "Tue 5 Mar 2024 09:00 CET", "Tue 5 Mar 09:00"},
      // The offset moves the date: late UTC evening is the next local day.
      {"2024-03-05T22:30:59Z", 3h, "+03", "Wed 6 Mar 2024 01:30 +03", "Wed 6 Mar 01:30"},
      {"2024-12-31T23:59:00Z", -5h, "EST", "Tue 31 Dec 2024 18:59 EST", "Tue 31 Dec 18:59"},
      {"2025-06-01T00:05:00Z", 0s, "UTC", "Sun 1 Jun 2025 00:05 UTC", "Sun 1 Jun 00:05"},
  };
  // The zone abbreviation is only printed; the offset alone moves the clock.
  for (const auto& c : cases) {
    const Time t = *parse_rfc3339(c.at);
    EXPECT_EQ(wall_zone(t, c.offset, c.abbrev), c.full) << c.at;
    EXPECT_EQ(wall_short(t, c.offset), c.brief) << c.at;
  }
}

}  // namespace
}  // namespace morvalix::timefmt
