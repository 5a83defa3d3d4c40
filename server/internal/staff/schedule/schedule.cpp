#include "server/internal/staff/schedule/schedule.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include <date/tz.h>

namespace morvalix::staff::schedule {

namespace {

namespace chr = std::chrono;

Error invalid(std::string_view reason) {
  return Error(ErrInvalid).with_message(std::string(ErrInvalid.text) + ": " + std::string(reason));
}

// "HH:MM" with two-digit hours 00-23 and minutes 00-59, as minutes of the day.
std::optional<chr::minutes> clock(std::string_view at) {
  if (at.size() != 5 || at[2] != ':') return std::nullopt;
  for (std::size_t i : {0, 1, 3, 4}) {
    if (at[i] < '0' || at[i] > '9') return std::nullopt;
  }
  const int h = (at[0] - '0') * 10 + (at[1] - '0');
  const int m = (at[3] - '0') * 10 + (at[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return chr::minutes(h * 60 + m);
}

Result<void> validateKind(const Schedule& s) {
  if (s.Kind == kDaily || s.Kind == kWeekdays) return {};
  if (s.Kind == kWeekly) {
    const bool ok = !s.Days.empty() && std::ranges::all_of(s.Days, [](std::int64_t d) { return d >= 0 && d <= 6; });
    if (!ok) return fail(invalid("weekly needs days 0–6"));
    return {};
  }
  if (s.Kind == kMonthly) {
    if (s.Day < 1 || s.Day > 31) return fail(invalid("monthly needs a day 1–31"));
    return {};
  }
  if (s.Kind == kInterval) {
    if (s.Every < kMinEvery || kDayMinutes % s.Every != 0) {
      return fail(invalid("every must be at least 15 minutes and divide a day"));
    }
    return {};
  }
  return fail(invalid("unknown kind"));
}

// A wall-clock time of the zone, held as the time since the epoch that the
// same figures would be in UTC.
using Wall = chr::sys_seconds;

// The calendar date, in the zone, on which the instant falls.
chr::sys_days localDate(const date::time_zone* z, Time t) {
  const auto info = z->get_info(chr::floor<chr::seconds>(t));
  return chr::floor<chr::days>(Wall(chr::floor<chr::seconds>(t).time_since_epoch() + info.offset));
}

// The instant of a wall-clock time of the zone. A time the clock skipped
// moves forward by the gap (the offset in force before it applies); a time
// it shows twice is its first instant.
Time instant(const date::time_zone* z, Wall w) {
  const auto info = z->get_info(date::local_seconds(w.time_since_epoch()));
  return Time(w.time_since_epoch() - info.first.offset);
}

void push(Slots& out, Time t) {
  if (out.count > 0 && t <= out.at[out.count - 1]) return;
  out.at[out.count++] = t;
}

// An interval day: one grid time every `every` minutes from midnight.
void intervalSlots(Slots& out, const date::time_zone* z, chr::sys_days date, chr::minutes every) {
  const Wall start(date);
  const Wall end(date + chr::days(1));
  // Most days keep one offset from midnight to midnight: then every grid
  // time is that far from its instant and one look-up serves the day.
  const auto first = z->get_info(date::local_seconds(start.time_since_epoch()));
  const auto last = z->get_info(date::local_seconds(end.time_since_epoch()));
  const bool steady = first.result == date::local_info::unique && last.result == date::local_info::unique &&
                      first.first.begin == last.first.begin;
  for (chr::minutes m{0}; m < chr::days(1); m += every) {
    const Wall w = start + m;
    push(out, steady ? Time(w.time_since_epoch() - first.first.offset) : instant(z, w));
  }
}

}  // namespace

Result<void> Validate(const Schedule& s) {
  if (s.Kind == kManual) return {};
  if (s.Kind == kOnce) {
    if (s.Once == Time{}) return fail(invalid("once needs a time"));
    return {};
  }
  if (auto r = validateKind(s); !r) return r;
  if (s.Kind != kInterval && !clock(s.At)) return fail(invalid("at must be HH:MM"));
  if (s.TZ.empty() || zone(s.TZ) == nullptr) return fail(invalid("unknown time zone"));
  return {};
}

const date::time_zone* zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    // An unknown name, or no zone database on this machine.
    return nullptr;
  }
}

const date::time_zone* location(const Schedule& s) {
  if (s.Kind.empty() || s.Kind == kManual) return nullptr;
  return zone(s.TZ);
}

Time day(const date::time_zone* z, Time t, int k) {
  return instant(z, Wall(localDate(z, t) + chr::days(k)) + chr::hours(12));
}

bool runsOn(const Schedule& s, chr::year_month_day date) {
  if (s.Kind == kDaily) return true;
  const chr::weekday wd{chr::sys_days(date)};
  if (s.Kind == kWeekdays) return wd != chr::Saturday && wd != chr::Sunday;
  if (s.Kind == kWeekly) return std::ranges::find(s.Days, std::int64_t(wd.c_encoding())) != s.Days.end();
  if (s.Kind == kMonthly) {
    const unsigned last = static_cast<unsigned>(chr::year_month_day_last(date.year(), date.month() / chr::last).day());
    const std::int64_t want = std::min<std::int64_t>(s.Day, last);
    return static_cast<unsigned>(date.day()) == want;
  }
  return false;
}

Slots slotsOn(const Schedule& s, const date::time_zone* z, Time anchor) {
  Slots out;
  const chr::sys_days date = localDate(z, anchor);
  if (s.Kind == kInterval) {
    if (s.Every >= kMinEvery) intervalSlots(out, z, date, chr::minutes(s.Every));
    return out;
  }
  if (!runsOn(s, chr::year_month_day(date))) return out;
  // A stored record may carry a time that no longer validates: no slot.
  if (auto at = clock(s.At)) push(out, instant(z, Wall(date) + *at));
  return out;
}

Slot Next(const Schedule& s, Time t) {
  if (s.Kind == kOnce) return {s.Once, s.Once > t};
  const date::time_zone* z = location(s);
  if (z == nullptr) return {};
  for (int k = 0; k < kNextDays; ++k) {
    const Slots slots = slotsOn(s, z, day(z, t, k));
    for (std::size_t i = 0; i < slots.count; ++i) {
      if (slots.at[i] > t) return {slots.at[i], true};
    }
  }
  return {};
}

Slot Prev(const Schedule& s, Time t) {
  if (s.Kind == kOnce) return {s.Once, s.Once != Time{} && s.Once <= t};
  const date::time_zone* z = location(s);
  if (z == nullptr) return {};
  for (int k = 0; k < kPrevDays; ++k) {
    const Slots slots = slotsOn(s, z, day(z, t, -k));
    for (std::size_t i = slots.count; i > 0; --i) {
      if (slots.at[i - 1] <= t) return {slots.at[i - 1], true};
    }
  }
  return {};
}

}  // namespace morvalix::staff::schedule
