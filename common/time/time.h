// Time texts. The database and the wire use UTC with six fraction digits and a
// trailing Z, so text order is time order; a few records use RFC 3339 with
// trailing zeros dropped, or a fixed 0/3/6/9 fraction digits.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::timefmt {

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

Time now();

// "2026-12-17T05:57:39.123456Z"
std::string utc_micro(Time t);
// RFC 3339 in UTC with the fraction's trailing zeros dropped (no fraction when zero).
std::string rfc3339_nano(Time t);
// RFC 3339 in UTC with exactly `digits` fraction digits (0, 3, 6 or 9).
std::string utc_fixed(Time t, int digits);
// RFC 3339 in UTC with the offset "+00:00" instead of "Z" and as few of 0, 3,
// 6 or 9 fraction digits as show every non-zero one: "2026-12-17T05:57:39+00:00",
// "2026-12-17T05:57:39.120+00:00".
std::string utc_offset_text(Time t);

// Parses RFC 3339 (any fraction length up to 9 digits, "Z" or a numeric offset).
// Times outside 1678-2261 fail: the clock counts nanoseconds in 64 bits.
Result<Time> parse_rfc3339(std::string_view s);
// Whether s is RFC 3339, for any year from 0000 to 9999.
bool is_rfc3339(std::string_view s);

// Go's duration text: "1.5s", "250ms", "2m0s", "0s".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace morvalix::timefmt
