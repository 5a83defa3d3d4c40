/*
 * Answers a request for a device's element tree. The handler checks the parameters and the
 * optional point first, then reads the raw elements on another thread, normalizes them and, when a
 * point was given, cuts the tree down with filter(). Bad input is thus refused before the blocking
 * read starts.
 */
#include "tessdrive/src/app/accessibility_methods.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "tessdrive/src/core/accessibility_tree.h"

namespace morvalix::tessdrive::app {

namespace {

using core::HelperCode;
using core::refuse;
using nlohmann::json;

// Integers and floating-point values both pass; a string such as "0" does not. It has to run
// before zero() and before the frame is read in filter(), because both take the four fields for
// granted.
bool has_numbers(const json& frame) {
  if (!frame.is_object()) return false;
  for (const char* k : {"x", "y", "width", "height"}) {
    auto it = frame.find(k);
    if (it == frame.end() || !it->is_number()) return false;
  }
  return true;
}

// All four values must be 0: a frame at 0,0 that is 50 wide and 50 high is not zero.
bool zero(const json& frame) {
  for (const char* k : {"x", "y", "width", "height"}) {
    if (frame.at(k).get<double>() != 0) return false;
  }
  return true;
}

}  // namespace

json filter(const json& nodes, core::Point p) {
  json kept = json::array();
  for (const auto& n : nodes) {
    // Children are filtered first, because a node is also kept for a surviving descendant when its
    // own frame misses the point. A node without "children" counts as a leaf.
    json children = filter(n.value("children", json::array()), p);
    const auto it = n.find("frame");
    if (it == n.end() || !has_numbers(*it) || zero(*it)) continue;
    const auto& f = *it;
    const double x = f["x"].get<double>();
    const double y = f["y"].get<double>();
    // Half-open on both axes: with x 10 and width 20, a point at 10 is under the node and one at
    // 30 is not.
    const bool under =
        x <= p.x && p.x < x + f["width"].get<double>() && y <= p.y && p.y < y + f["height"].get<double>();
    if (children.empty() && !under) continue;
    // Copying the whole node keeps fields this code does not know; only its children are replaced.
    json copy = n;
    copy["children"] = std::move(children);
    kept.push_back(std::move(copy));
  }
  return kept;
}

MethodTable accessibility_methods(DeviceStore& store) {
  MethodTable t;
  t["accessibilityTree"] = MethodHandler{
      .serial = false,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "point"}); !ok) co_return std::unexpected(ok.error());
        auto sim = co_await store.device(params, true);
        if (!sim) co_return std::unexpected(sim.error());
        std::optional<core::Point> point;
        if (params.values.contains("point")) {
          auto p = params.point("point");
          if (!p) co_return std::unexpected(p.error());
          auto g = store.geometry(*sim);
          if (!g) co_return std::unexpected(g.error());
          // The converted pixel is not used. The call is there to refuse a point the screen does
          // not have, and filter() gets the point as it was sent.
          if (auto on = g->native_pixel(*p); !on) co_return std::unexpected(on.error());
          point = *p;
        }
        // One blocking read on a thread of its own; the layer bounds it.
        auto raw = std::make_shared<json>();
        // off_loop carries back only success or an error, so the elements travel through `raw`,
        // which the thread and this coroutine share.
        std::function<Result<void>()> read = [&store, udid = sim->udid, raw]() -> Result<void> {
          auto elements = store.accessibility_elements(udid);
          if (!elements) return std::unexpected(elements.error());
          *raw = std::move(*elements);
          return {};
        };
        auto done = co_await DeviceStore::off_loop(std::move(read));
        if (!done) {
          // A device that is not ready yet is an ordinary refusal to the client; any other failure
          // of the read is thrown.
          if (done.error().is(device::ErrNotReady)) co_return refuse(HelperCode::notReady);
          throw std::runtime_error(done.error().message());
        }
        auto nodes = core::accessibility_tree::normalize(*raw);
        if (!nodes) co_return std::unexpected(nodes.error());
        co_return json{{"nodes", point ? filter(*nodes, *point) : std::move(*nodes)}};
      },
  };
  return t;
}

}  // namespace morvalix::tessdrive::app
