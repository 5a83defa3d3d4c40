// The commands that touch the screen: tap, long_press, type and swipe. A
// selector target is waited for until it is there and enabled; a direction
// swipes a quarter of the screen each way from its centre.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "server/internal/flows/match/match.h"
#include "server/internal/flows/run/command/command.h"

namespace morvalix::flows::run::interaction {

command::Outcome Tap(const command::Context& c);
command::Outcome LongPress(const command::Context& c);
// Taps the field's centre, then types the text.
command::Outcome Type(const command::Context& c);
command::Outcome Swipe(const command::Context& c);

// The two points of a swipe in direction ("up", "down", "left", "right")
// over screen: from a quarter of its height (or width) on one side of the
// centre to a quarter on the other. None for another name or a screen
// without area.
std::optional<std::pair<flowfile::Point, flowfile::Point>> SwipePoints(std::string_view direction, const match::Frame& screen);

}  // namespace morvalix::flows::run::interaction
