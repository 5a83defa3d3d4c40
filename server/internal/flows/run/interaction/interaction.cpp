/*
 * Carries out the touching commands in the same shape: decode the argument, find the point or
 * points, then call the device, stopping at the first error. Tap and LongPress share one path
 * through the context's Target, while Type does its own wait because its selector sits inside a
 * larger argument. Swipe takes either a direction, measured on the screen's root frame, or two
 * given points.
 */
#include "server/internal/flows/run/interaction/interaction.h"

namespace morvalix::flows::run::interaction {

namespace {

// The argument of a swipe between two points.
struct Between {
  flowfile::Point from;
  flowfile::Point to;
};

Result<void> read_json(const json::Ordered& v, Between& out) {
  // Both ends are required, so a swipe with only one of them is refused instead of starting or
  // ending at 0,0.
  if (!v.is_object() || !v.contains("from") || !v.contains("to")) return fail(std::string("swipe: from and to"));
  if (auto r = flowfile::read_json(v.at("from"), out.from); !r) return r;
  return flowfile::read_json(v.at("to"), out.to);
}

command::Outcome press(const command::Context& c, bool long_press) {
  auto at = c.Target();
  if (!at) return command::Outcome::Failed(at.error());
  auto r = long_press ? c.device->LongPress(c.ctx, *at) : c.device->Tap(c.ctx, *at);
  if (!r) return command::Outcome::Failed(r.error());
  return {};
}

}  // namespace

std::optional<std::pair<flowfile::Point, flowfile::Point>> SwipePoints(std::string_view direction, const match::Frame& screen) {
  // Written as a negated test so that a size that is not a number is refused along with zero and
  // negative ones.
  if (!(screen.w > 0 && screen.h > 0)) return std::nullopt;
  // The swipe starts at centre plus offset and ends at centre minus offset, with y growing
  // downwards. On a 1280 by 800 screen "up" gives an offset of 0,200, so the finger goes from
  // 640,600 to 640,200.
  flowfile::Point offset;
  if (direction == "up") {
    offset = {0, screen.h * 0.25};
  } else if (direction == "down") {
    offset = {0, -screen.h * 0.25};
  } else if (direction == "left") {
    offset = {screen.w * 0.25, 0};
  } else if (direction == "right") {
    offset = {-screen.w * 0.25, 0};
  } else {
    return std::nullopt;
  }
  const flowfile::Point centre = screen.Center();
  return std::pair{flowfile::Point{centre.x + offset.x, centre.y + offset.y},
                   flowfile::Point{centre.x - offset.x, centre.y - offset.y}};
}

command::Outcome Tap(const command::Context& c) { return press(c, false); }

command::Outcome LongPress(const command::Context& c) { return press(c, true); }

command::Outcome Type(const command::Context& c) {
  flowfile::Type input;
  if (auto r = c.step.Decode(input); !r) return command::Outcome::Failed(r.error());
  auto field = c.wait(input.into, {.absent = false, .enabled = true, .code = command::ErrElementNotFound.text});
  if (!field) return command::Outcome::Failed(field.error());
  // Type takes no target, so the tap on the field has to come first.
  if (auto r = c.device->Tap(c.ctx, field->frame.Center()); !r) return command::Outcome::Failed(r.error());
  if (auto r = c.device->Type(c.ctx, input.text); !r) return command::Outcome::Failed(r.error());
  return {};
}

command::Outcome Swipe(const command::Context& c) {
  json::Ordered arg;
  if (auto r = c.step.Decode(arg); !r) return command::Outcome::Failed(r.error());
  if (arg.is_string()) {
    // The tree is read once, without waiting, because only the root's frame is needed.
    auto root = c.device->Tree(c.ctx);
    if (!root) return command::Outcome::Failed(root.error());
    // A read can succeed and still hold no tree, so the pointer is tested before its frame is
    // used.
    if (!*root) return command::Outcome::Failed(c.step.position_error(command::ErrDriverError));
    auto points = SwipePoints(arg.get_ref<const std::string&>(), (*root)->frame);
    if (!points) return command::Outcome::Failed(c.step.position_error(command::ErrDriverError));
    if (auto r = c.device->Swipe(c.ctx, points->first, points->second); !r) return command::Outcome::Failed(r.error());
    return {};
  }
  Between between;
  if (auto r = c.step.Decode(between); !r) return command::Outcome::Failed(r.error());
  if (auto r = c.device->Swipe(c.ctx, between.from, between.to); !r) return command::Outcome::Failed(r.error());
  return {};
}

}  // namespace morvalix::flows::run::interaction
