// Wall-clock texts of an instant in a zone whose offset from UTC at that
// instant is `offset` (the caller resolves the zone): "Tue 5 Mar 2024 09:00 CET"
// with the zone's abbreviation, and the short "Tue 5 Mar 09:00".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/time/time.h"

namespace morvalix::timefmt {

std::string wall_zone(Time t, std::chrono::seconds offset, std::string_view abbrev);
std::string wall_short(Time t, std::chrono::seconds offset);

}  // namespace morvalix::timefmt
