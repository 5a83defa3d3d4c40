/*
 * Formats an instant as local wall-clock text, with English names from fixed tables, so the
 * process locale plays no part. Both public functions take their fields from wall and differ only
 * in showing the year and zone.
 */
#include "common/time/wall.h"

#include <fmt/format.h>

namespace morvalix::timefmt {

using namespace std::chrono;

namespace {

constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Wall {
  std::string_view weekday, month;
  unsigned day;
  int year;
  long long hour, minute;
};

Wall wall(Time t, seconds offset) {
  // Shifted before the date is taken, so that weekday, date and hour agree: 22:30 UTC at +3h is
  // 01:30 the next day.
  const auto local = floor<seconds>(t) + offset;
  const auto date = floor<days>(local);
  const year_month_day ymd(date);
  const auto in_day = local - date;
  // c_encoding counts from Sunday as 0, matching the table, while months count from 1.
  return Wall{kWeekdays[weekday(date).c_encoding()], kMonths[static_cast<unsigned>(ymd.month()) - 1],
              static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()), duration_cast<hours>(in_day).count(),
              duration_cast<minutes>(in_day % hours(1)).count()};
}

}  // namespace

std::string wall_zone(Time t, seconds offset, std::string_view abbrev) {
  const Wall w = wall(t, offset);
  return fmt::format("{} {} {} {} {:02}:{:02} {}", w.weekday, w.day, w.month, w.year, w.hour, w.minute, abbrev);
}

std::string wall_short(Time t, seconds offset) {
  const Wall w = wall(t, offset);
  return fmt::format("{} {} {} {:02}:{:02}", w.weekday, w.day, w.month, w.hour, w.minute);
}

}  // namespace morvalix::timefmt
