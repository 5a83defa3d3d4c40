/*
 * Checks schedule validation, the search for neighbouring slots, and the date and zone steps
 * beneath them against fixed instants, so no result depends on when the tests run. Small builders
 * make a valid record, and a case then changes just the fields it is about. The larger tests walk
 * tables whose instants are written as UTC text, while the schedules are read in their own zones;
 * the gap between the two is what the figures prove. Named zones come from the machine's zone
 * database, so these tests fail where it is absent.
 */
#include "server/internal/staff/schedule/schedule.h"

#include <gtest/gtest.h>

#include <date/tz.h>

namespace morvalix::staff::schedule {
namespace {

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
// Unparsable text therefore marks the test failed and yields the zero instant, and the test runs
// on.
Time at(std::string_view text) {
  auto t = timefmt::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Time{};
}

// Instants are compared as text so that a failed check prints readable times. Whole seconds come
// out without a fraction, as the literals further down expect.
std::string text(Time t) { return timefmt::rfc3339_nano(t); }

// Also the base for weekdays, weekly and monthly cases, which need the same At and TZ. Days, Day,
// Every and Once stay at their defaults, and some cases rely on that.
Schedule daily(std::string at, std::string tz) {
  Schedule s;
  s.Kind = "daily";
  s.At = std::move(at);
  s.TZ = std::move(tz);
  return s;
}

// At stays unset, since an interval's grid starts at local midnight and validation skips At for
// this kind.
Schedule interval(std::int64_t every, std::string tz) {
  Schedule s;
  s.Kind = "interval";
  s.Every = every;
  s.TZ = std::move(tz);
  return s;
}

// Takes the record by value, so a change made for one table row never reaches the shared base it
// was built from, and the result can be written straight into an initializer.
template <class F>
Schedule with(Schedule s, F&& change) {
  change(s);
  return s;
}

TEST(ScheduleValidate, GivesTheFirstBrokenRule) {
  // Switching only Kind on this record is enough to break it for once, weekly and monthly: its
  // Once, Days and Day were never set.
  const Schedule ok = daily("09:00", "Europe/Berlin");
  struct Case {
    std::string name;
    Schedule s;
    std::string reason;  // "" when valid
  };
  const Case cases[] = {
      {"daily", ok, ""},
      {"manual ignores every other field", with(ok, [](Schedule& s) {
         // Manual is accepted before any other field is read, so three bad values at once must
         // still pass.
         s.Kind = "manual";
         s.At = "nonsense";
         s.TZ = "Nowhere/Else";
         s.Every = 7;
       }),
       ""},
      {"once needs its instant", with(ok, [](Schedule& s) { s.Kind = "once"; }), "once needs a time"},
      {"once needs no zone", with(Schedule{}, [](Schedule& s) {
         // Starts from an empty record to show that once is decided without At or TZ.
         s.Kind = "once";
         s.Once = at("2026-01-01T10:00:00Z");
       }),
       ""},
      {"every 15", interval(15, "UTC"), ""},
      {"every 45 divides a day", interval(45, "UTC"), ""},
      {"every 1440", interval(1440, "UTC"), ""},
      {"every 14", interval(14, "UTC"), "every must be at least 15 minutes and divide a day"},
      {"every 50", interval(50, "UTC"), "every must be at least 15 minutes and divide a day"},
      {"every 2880", interval(2880, "UTC"), "every must be at least 15 minutes and divide a day"},
      {"interval ignores at", with(interval(30, "UTC"), [](Schedule& s) { s.At = "late"; }), ""},
      {"interval needs a zone", interval(30, ""), "unknown time zone"},
      {"weekly without days", with(ok, [](Schedule& s) { s.Kind = "weekly"; }), "weekly needs days 0–6"},
      {"weekly day 7", with(ok, [](Schedule& s) {
         s.Kind = "weekly";
         // One bad day spoils the list even though 1 is valid.
         s.Days = {1, 7};
       }),
       "weekly needs days 0–6"},
      {"weekly day -1", with(ok, [](Schedule& s) {
         s.Kind = "weekly";
         s.Days = {-1};
       }),
       "weekly needs days 0–6"},
      {"weekly Sunday and Saturday", with(ok, [](Schedule& s) {
         s.Kind = "weekly";
         // Both ends of the range: 0 is Sunday and 6 is Saturday.
         s.Days = {0, 6};
       }),
       ""},
      {"monthly day 0", with(ok, [](Schedule& s) { s.Kind = "monthly"; }), "monthly needs a day 1–31"},
      {"monthly day 32", with(ok, [](Schedule& s) {
         s.Kind = "monthly";
         s.Day = 32;
       }),
       "monthly needs a day 1–31"},
      {"monthly day 31", with(ok, [](Schedule& s) {
         s.Kind = "monthly";
         // Valid although some months are shorter; in those the slot falls on the last day.
         s.Day = 31;
       }),
       ""},
      {"weekdays", with(ok, [](Schedule& s) { s.Kind = "weekdays"; }), ""},
      {"empty kind", with(ok, [](Schedule& s) { s.Kind = ""; }), "unknown kind"},
      {"other kind", with(ok, [](Schedule& s) { s.Kind = "hourly"; }), "unknown kind"},
      {"one hour digit", daily("9:00", "Europe/Berlin"), "at must be HH:MM"},
      {"hour 24", daily("24:00", "Europe/Berlin"), "at must be HH:MM"},
      {"minute 60", daily("09:60", "Europe/Berlin"), "at must be HH:MM"},
      {"seconds", daily("09:00:00", "Europe/Berlin"), "at must be HH:MM"},
      {"no time", daily("", "Europe/Berlin"), "at must be HH:MM"},
      {"signs are not digits", daily("+9:00", "Europe/Berlin"), "at must be HH:MM"},
      {"last minute", daily("23:59", "Europe/Berlin"), ""},
      {"first minute", daily("00:00", "UTC"), ""},
      {"the time is checked before the zone", daily("9:00", ""), "at must be HH:MM"},
      {"no zone", daily("09:00", ""), "unknown time zone"},
      {"unknown zone", daily("09:00", "Europe/Atlantis"), "unknown time zone"},
      {"a path is no zone", daily("09:00", "../../etc/passwd"), "unknown time zone"},
  };
  for (const auto& c : cases) {
    auto r = Validate(c.s);
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
      continue;
    }
    // The error is read next, so a record that wrongly passes must end the test here.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrInvalid)) << c.name;
    // Comparing the whole message pins the order of the checks: a record with both a bad time and
    // no zone must report the time.
    EXPECT_EQ(r.error().message(), "schedule_invalid: " + c.reason) << c.name;
  }
}

TEST(ScheduleSlots, NextAndPrevOfEveryKind) {
  Schedule weekdays = daily("09:00", "UTC");
  weekdays.Kind = "weekdays";
  Schedule monday_auckland = daily("09:00", "Pacific/Auckland");
  monday_auckland.Kind = "weekly";
  // Monday in Auckland's calendar, although the slot's instant is still Sunday in UTC.
  monday_auckland.Days = {1};
  Schedule monthly31 = daily("10:00", "UTC");
  monthly31.Kind = "monthly";
  // Clamped to the month's length: 30 in April, 29 in February 2024, 28 in February 2025.
  monthly31.Day = 31;
  Schedule monthly15 = monthly31;
  monthly15.Day = 15;
  struct Case {
    std::string name;
    Schedule s;
    std::string t;
    std::string next;  // "" when none
    std::string prev;
  };
  // Expected values follow from the zone's offset on that date: 09:00 in Berlin is 08:00Z in
  // winter (+01:00) and 07:00Z in summer (+02:00). In the Tokyo row 16:00Z on the 10th is already
  // 01:00 on the 11th, so that day's 00:30 slot, 15:30Z on the 10th, has passed and is the
  // previous one. A slot exactly at t counts as previous, not next.
  const Case cases[] = {
      {"daily in winter", daily("09:00", "Europe/Berlin"), "2024-01-10T12:00:00Z", "2024-01-11T08:00:00Z",
       "2024-01-10T08:00:00Z"},
      {"daily in summer", daily("09:00", "Europe/Berlin"), "2024-07-10T06:00:00Z", "2024-07-10T07:00:00Z",
       "2024-07-09T07:00:00Z"},
      {"exactly at a slot", daily("09:00", "Europe/Berlin"), "2024-01-10T08:00:00Z", "2024-01-11T08:00:00Z",
       "2024-01-10T08:00:00Z"},
      {"a nanosecond before a slot", daily("09:00", "Europe/Berlin"), "2024-01-10T07:59:59.999999999Z",
       "2024-01-10T08:00:00Z", "2024-01-09T08:00:00Z"},
      {"the local date decides, not UTC's", daily("00:30", "Asia/Tokyo"), "2024-01-10T16:00:00Z",
       "2024-01-11T15:30:00Z", "2024-01-10T15:30:00Z"},
      {"years after the zone's last listed change", daily("09:00", "Europe/Berlin"), "2030-07-10T06:00:00Z",
       "2030-07-10T07:00:00Z", "2030-07-09T07:00:00Z"},
      {"weekdays skip the weekend", weekdays, "2024-01-12T10:00:00Z", "2024-01-15T09:00:00Z", "2024-01-12T09:00:00Z"},
      {"weekdays from a Sunday", weekdays, "2024-01-14T10:00:00Z", "2024-01-15T09:00:00Z", "2024-01-12T09:00:00Z"},
      // Monday 09:00 in Auckland (+13:00) is Sunday 20:00 in UTC.
      {"weekly days are the zone's", monday_auckland, "2024-01-14T12:00:00Z", "2024-01-14T20:00:00Z",
       "2024-01-07T20:00:00Z"},
      {"monthly 31 in April", monthly31, "2024-04-15T00:00:00Z", "2024-04-30T10:00:00Z", "2024-03-31T10:00:00Z"},
      {"monthly 31 in a leap February", monthly31, "2024-02-15T00:00:00Z", "2024-02-29T10:00:00Z",
       "2024-01-31T10:00:00Z"},
      {"monthly 31 in February 2025", monthly31, "2025-02-15T00:00:00Z", "2025-02-28T10:00:00Z",
       "2025-01-31T10:00:00Z"},
      {"monthly back 30 days", monthly31, "2024-03-30T12:00:00Z", "2024-03-31T10:00:00Z", "2024-02-29T10:00:00Z"},
      {"monthly 15", monthly15, "2024-03-15T10:00:00Z", "2024-04-15T10:00:00Z", "2024-03-15T10:00:00Z"},
      {"interval", interval(60, "UTC"), "2024-01-10T10:30:00Z", "2024-01-10T11:00:00Z", "2024-01-10T10:00:00Z"},
      {"interval over midnight", interval(30, "UTC"), "2024-01-10T23:45:00Z", "2024-01-11T00:00:00Z",
       "2024-01-10T23:30:00Z"},
      {"interval grid of the zone", interval(1440, "Asia/Kolkata"), "2024-01-10T12:00:00Z", "2024-01-10T18:30:00Z",
       "2024-01-09T18:30:00Z"},
      {"a skipped wall time moves forward by the gap", daily("02:30", "Europe/Berlin"), "2024-03-31T00:00:00Z",
       "2024-03-31T01:30:00Z", "2024-03-30T01:30:00Z"},
      {"a repeated wall time is its first instant", daily("02:30", "Europe/Berlin"), "2024-10-26T23:00:00Z",
       "2024-10-27T00:30:00Z", "2024-10-26T00:30:00Z"},
      {"manual", with(daily("09:00", "UTC"), [](Schedule& s) { s.Kind = "manual"; }), "2024-01-10T12:00:00Z", "", ""},
      {"no zone", daily("09:00", ""), "2024-01-10T12:00:00Z", "", ""},
      {"unknown zone", daily("09:00", "Europe/Atlantis"), "2024-01-10T12:00:00Z", "", ""},
      {"unknown kind", with(daily("09:00", "UTC"), [](Schedule& s) { s.Kind = "hourly"; }), "2024-01-10T12:00:00Z",
       "", ""},
      {"stored with a broken time", daily("9:00", "UTC"), "2024-01-10T12:00:00Z", "", ""},
  };
  for (const auto& c : cases) {
    const Slot next = Next(c.s, at(c.t));
    const Slot prev = Prev(c.s, at(c.t));
    EXPECT_EQ(next.found, !c.next.empty()) << c.name;
    // The instant is compared only when found, because otherwise it carries no meaning for these
    // kinds.
    if (next.found) {
      EXPECT_EQ(text(next.at), text(at(c.next))) << c.name;
    }
    EXPECT_EQ(prev.found, !c.prev.empty()) << c.name;
    if (prev.found) {
      EXPECT_EQ(text(prev.at), text(at(c.prev))) << c.name;
    }
  }
}

TEST(ScheduleSlots, OnceIsItsOwnInstant) {
  Schedule s;
  s.Kind = "once";
  s.Once = at("2024-05-01T10:00:00Z");
  Slot next = Next(s, at("2024-05-01T09:59:00Z"));
  EXPECT_TRUE(next.found);
  EXPECT_EQ(next.at, s.Once);
  // At its own instant a once schedule has no next slot, since next is strictly later, yet the
  // instant is still handed back.
  next = Next(s, s.Once);
  EXPECT_FALSE(next.found);
  EXPECT_EQ(next.at, s.Once);
  EXPECT_TRUE(Prev(s, s.Once).found);
  EXPECT_EQ(Prev(s, s.Once).at, s.Once);
  EXPECT_FALSE(Prev(s, at("2024-05-01T09:59:00Z")).found);
  // An unset instant is the epoch, which lies before this t; only the explicit test for the zero
  // value keeps it from being reported as a past slot.
  EXPECT_FALSE(Prev(Schedule{.Kind = "once"}, at("2024-05-01T09:59:00Z")).found);
}

TEST(ScheduleSlots, IntervalDaysAcrossClockChanges) {
  const Schedule s = interval(30, "Europe/Berlin");
  const auto* z = location(s);
  // slotsOn looks up offsets through this pointer without testing it for null.
  ASSERT_NE(z, nullptr);
  struct Case {
    std::string name;
    // The anchor, 12:00 local time: 10:00Z under summer time, 11:00Z under winter time.
    std::string noon;
    std::size_t count;
    std::string first;
    std::string last;
  };
  // Thirty-minute steps give 48 grid times. The day of the forward change lasts 23 hours and keeps
  // 46 distinct instants; the day of the backward change lasts 25 hours but still has 48, as a
  // repeated wall time yields one slot.
  const Case cases[] = {
      // 02:00 and 02:30 do not exist and move to 03:00 and 03:30; the grid's
      // own 03:00 and 03:30 then fall on listed instants and are dropped.
      {"clock forward", "2024-03-31T10:00:00Z", 46, "2024-03-30T23:00:00Z", "2024-03-31T21:30:00Z"},
      // 02:00 and 02:30 are shown twice: each takes its first instant.
      {"clock back", "2024-10-27T11:00:00Z", 48, "2024-10-26T22:00:00Z", "2024-10-27T22:30:00Z"},
      {"ordinary day", "2024-01-10T11:00:00Z", 48, "2024-01-09T23:00:00Z", "2024-01-10T22:30:00Z"},
  };
  for (const auto& c : cases) {
    const Slots slots = slotsOn(s, z, at(c.noon));
    // Must stop on a mismatch: the checks below index by count, and count - 1 would wrap around if
    // it were 0.
    ASSERT_EQ(slots.count, c.count) << c.name;
    for (std::size_t i = 1; i < slots.count; ++i) EXPECT_LT(slots.at[i - 1], slots.at[i]) << c.name << " " << i;
    EXPECT_EQ(text(slots.at[0]), text(at(c.first))) << c.name;
    EXPECT_EQ(text(slots.at[slots.count - 1]), text(at(c.last))) << c.name;
  }
  // Index 4 would be 02:00, which the offset before the change (+01:00) turns into 01:00Z. The
  // grid's 03:00 at +02:00 is 01:00Z again and 03:30 is 01:30Z again, so index 6 is already 04:00.
  const Slots spring = slotsOn(s, z, at("2024-03-31T10:00:00Z"));
  EXPECT_EQ(text(spring.at[3]), "2024-03-31T00:30:00Z");  // 01:30 CET
  EXPECT_EQ(text(spring.at[4]), "2024-03-31T01:00:00Z");  // 02:00, read as 03:00 CEST
  EXPECT_EQ(text(spring.at[5]), "2024-03-31T01:30:00Z");  // 02:30, read as 03:30 CEST
  EXPECT_EQ(text(spring.at[6]), "2024-03-31T02:00:00Z");  // 04:00 CEST
  // Between index 5 and index 6 lie 90 minutes, because the second showing of 02:00 and 02:30 gets
  // no slot.
  const Slots autumn = slotsOn(s, z, at("2024-10-27T11:00:00Z"));
  EXPECT_EQ(text(autumn.at[4]), "2024-10-27T00:00:00Z");  // 02:00 CEST
  EXPECT_EQ(text(autumn.at[5]), "2024-10-27T00:30:00Z");  // 02:30 CEST
  EXPECT_EQ(text(autumn.at[6]), "2024-10-27T02:00:00Z");  // 03:00 CET

  // Next and Prev walk the same lists.
  const Slot after_gap = Next(s, at("2024-03-31T00:45:00Z"));
  ASSERT_TRUE(after_gap.found);
  EXPECT_EQ(text(after_gap.at), "2024-03-31T01:00:00Z");
  // 01:45Z is 02:45 on the second pass, so the latest slot is the first 02:30, 75 minutes earlier.
  const Slot in_repeat = Prev(s, at("2024-10-27T01:45:00Z"));
  ASSERT_TRUE(in_repeat.found);
  EXPECT_EQ(text(in_repeat.at), "2024-10-27T00:30:00Z");
}

TEST(ScheduleSlots, DayAnchorsAtLocalNoon) {
  const auto* z = zone("Europe/Berlin");
  ASSERT_NE(z, nullptr);
  // 00:30 on the 31st in Berlin is still the 30th in UTC.
  EXPECT_EQ(text(day(z, at("2024-03-30T23:30:00Z"), 0)), "2024-03-31T10:00:00Z");
  // Noon on the 30th is 11:00Z and noon on the 31st is 10:00Z: the step is one calendar day, here
  // 23 hours long.
  EXPECT_EQ(text(day(z, at("2024-03-30T12:00:00Z"), 1)), "2024-03-31T10:00:00Z");
  EXPECT_EQ(text(day(z, at("2024-04-01T12:00:00Z"), -2)), "2024-03-30T11:00:00Z");
  EXPECT_EQ(text(day(z, at("2024-12-31T12:00:00Z"), 1)), "2025-01-01T11:00:00Z");
}

TEST(ScheduleSlots, RunsOnJudgesTheLocalDate) {
  using namespace std::chrono;
  Schedule s = daily("09:00", "UTC");
  s.Kind = "monthly";
  // Day 30 becomes the 29th in February 2024, so the 28th does not match; in May it stays the
  // 30th, so the 31st does not.
  s.Day = 30;
  EXPECT_TRUE(runsOn(s, 2024y / February / 29d));
  EXPECT_FALSE(runsOn(s, 2024y / February / 28d));
  EXPECT_TRUE(runsOn(s, 2024y / April / 30d));
  EXPECT_FALSE(runsOn(s, 2024y / May / 31d));
  s.Kind = "weekly";
  s.Days = {0};
  EXPECT_TRUE(runsOn(s, 2024y / January / 14d));  // a Sunday
  EXPECT_FALSE(runsOn(s, 2024y / January / 15d));
  s.Kind = "interval";
  // False here does not mean an interval has no slots: slotsOn builds its grid before it would ask
  // runsOn.
  EXPECT_FALSE(runsOn(s, 2024y / January / 14d));
}

TEST(ScheduleZones, ComeFromTheSystemDatabase) {
  const auto* z = zone("Europe/Berlin");
  ASSERT_NE(z, nullptr);
  // A sys_seconds argument asks for the offset at an instant rather than at a wall-clock time.
  // Time is finer than a second, hence the floor.
  EXPECT_EQ(z->get_info(date::sys_seconds(std::chrono::floor<std::chrono::seconds>(at("2024-01-10T12:00:00Z"))
                                              .time_since_epoch()))
                .abbrev,
            "CET");
  EXPECT_EQ(z->get_info(date::sys_seconds(std::chrono::floor<std::chrono::seconds>(at("2024-07-10T12:00:00Z"))
                                              .time_since_epoch()))
                .abbrev,
            "CEST");
  EXPECT_NE(zone("UTC"), nullptr);
  EXPECT_EQ(zone(""), nullptr);
  // The library throws for an unknown name, and zone turns that into null.
  EXPECT_EQ(zone("Europe/Atlantis"), nullptr);
  Schedule manual = daily("09:00", "Europe/Berlin");
  manual.Kind = "manual";
  // Null although the record names a valid zone, which is how Next and Prev come to find nothing
  // for manual.
  EXPECT_EQ(location(manual), nullptr);
  // Pointer equality holds because both look-ups return the same entry of the loaded database.
  EXPECT_EQ(location(daily("09:00", "Europe/Berlin")), z);
}

}  // namespace
}  // namespace morvalix::staff::schedule
