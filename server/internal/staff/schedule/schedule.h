// Routine schedules: whether a schedule record is usable, and the slots it
// gives around any instant, read as wall-clock times of its IANA zone
// through the system's zone database.
//
// Pure functions of the record and the instant they are given: no state,
// no clock, no lock; any thread may call them. The zone database loads once,
// on first use, under the date library's own guard.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/staffstore/records.h"

namespace date {
class time_zone;
}

namespace morvalix::staff::schedule {

using Schedule = store::staffstore::Schedule;
using Time = timefmt::Time;

inline constexpr Sentinel ErrInvalid{"schedule_invalid"};

// The kinds a schedule may have.
inline constexpr std::string_view kManual = "manual";
inline constexpr std::string_view kOnce = "once";
inline constexpr std::string_view kInterval = "interval";
inline constexpr std::string_view kDaily = "daily";
inline constexpr std::string_view kWeekdays = "weekdays";
inline constexpr std::string_view kWeekly = "weekly";
inline constexpr std::string_view kMonthly = "monthly";

// The shortest interval, in minutes, and the minutes of a day it must divide.
inline constexpr std::int64_t kMinEvery = 15;
inline constexpr std::int64_t kDayMinutes = 1440;
// The most slots one day can hold.
inline constexpr std::size_t kMaxSlotsPerDay = kDayMinutes / kMinEvery;
// How far Next looks forward and Prev back, in days (today included):
// a monthly slot always lies within either window.
inline constexpr int kNextDays = 400;
inline constexpr int kPrevDays = 41;

// The record's first broken rule as ErrInvalid ("schedule_invalid: <reason>").
Result<void> Validate(const Schedule& s);

// An answer of Next or Prev. `at` means something only when found, except
// for a "once" schedule, whose instant always comes back.
struct Slot {
  Time at{};
  bool found = false;
};

// The first slot strictly after t.
Slot Next(const Schedule& s, Time t);
// The latest slot at or before t.
Slot Prev(const Schedule& s, Time t);

// ---- the steps Next and Prev are made of ----

// The named zone, or null when the zone database does not know it.
const date::time_zone* zone(std::string_view name);
// The schedule's zone: null for "manual", the empty kind, and an empty or
// unknown name.
const date::time_zone* location(const Schedule& s);

// 12:00 local time on t's calendar date in the zone, plus k days. Whole-day
// steps taken from noon stay on the right date across clock changes.
Time day(const date::time_zone* z, Time t, int k);

// The slots on the anchor's local date in the zone, strictly ascending.
struct Slots {
  std::array<Time, kMaxSlotsPerDay> at{};
  std::size_t count = 0;
};
Slots slotsOn(const Schedule& s, const date::time_zone* z, Time anchor);

// Whether the kind runs on a local calendar date.
bool runsOn(const Schedule& s, std::chrono::year_month_day date);

}  // namespace morvalix::staff::schedule
