// Berlin's summer time, for tests that check schedules in that zone.
#pragma once

#include <chrono>

#include "common/time/time.h"

namespace morvalix::e2e {

// Whether Berlin keeps summer time at t: from 01:00 UTC on the last Sunday
// of March to 01:00 UTC on the last Sunday of October.
inline bool berlin_summer(timefmt::Time t) {
  using namespace std::chrono;
  const year y = year_month_day(floor<days>(t)).year();
  auto last_sunday = [y](month m) {
    const sys_days last{y / m / std::chrono::last};
    return last - (weekday(last) - Sunday);
  };
  return t >= last_sunday(March) + 1h && t < last_sunday(October) + 1h;
}

}  // namespace morvalix::e2e
