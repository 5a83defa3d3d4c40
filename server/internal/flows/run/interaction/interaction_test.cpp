/*
 * Checks the geometry of direction swipes with plain frames, with no device or step involved.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "server/internal/flows/run/interaction/interaction.h"

namespace morvalix::flows::run::interaction {
namespace {

TEST(FlowInteraction, SwipeDirectionsMoveAQuarterOfTheScreenEachWay) {
  struct Case {
    std::string direction;
    match::Frame screen;
    std::optional<std::pair<flowfile::Point, flowfile::Point>> want;
  };
  const match::Frame screen{0, 0, 1280, 800};
  // The frame at 100,50 sized 400 by 200 shows that the origin counts: its centre is 300,150 and a
  // quarter of its height is 50, so "up" runs from y 200 to y 100. The last three cases expect no
  // points, for an unknown name, a zero height and a negative width.
  const Case cases[] = {
      {"up", screen, std::pair{flowfile::Point{640, 600}, flowfile::Point{640, 200}}},
      {"down", screen, std::pair{flowfile::Point{640, 200}, flowfile::Point{640, 600}}},
      {"left", screen, std::pair{flowfile::Point{960, 400}, flowfile::Point{320, 400}}},
      {"right", screen, std::pair{flowfile::Point{320, 400}, flowfile::Point{960, 400}}},
      {"up", {100, 50, 400, 200}, std::pair{flowfile::Point{300, 200}, flowfile::Point{300, 100}}},
      {"sideways", screen, std::nullopt},
      {"up", {0, 0, 1280, 0}, std::nullopt},
      {"left", {0, 0, -5, 800}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SwipePoints(c.direction, c.screen), c.want) << c.direction;
  }
}

}  // namespace
}  // namespace morvalix::flows::run::interaction
