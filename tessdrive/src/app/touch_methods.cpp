/*
 * Turns calls about screen points into timed touch events and sends them through the device store.
 * The tap, path and swipe handlers each reduce their parameters to a list of native points and a
 * duration, which gesture plays as one stroke. The touch handler sends a single event per call and
 * keeps the finger's state in the store between calls; while that state holds a point, gesture
 * refuses to start. After a failed send both routes send a lift, clear the state and answer
 * hidUnavailable. The store is held by reference and must outlive the table.
 */
#include "tessdrive/src/app/touch_methods.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalix::tessdrive::app {

namespace {

using core::HelperCode;
using core::Point;
using core::refuse;
using device::HIDEvent;
using nlohmann::json;

constexpr double kTapSeconds = 0.02;
constexpr double kStrokeSeconds = 0.3;
constexpr std::size_t kMinPathPoints = 2;
// Equal to what the longest swipe produces: 30 s at 60 steps a second is 1800 steps, hence 1801
// points.
constexpr std::size_t kMaxPathPoints = 1801;
constexpr double kSwipeStepsPerSecond = 60;

// A caller's screen point as the native point the events carry.
core::RPCResult<Point> native(const core::ScreenGeometry& g, Point screen) {
  // Rotation and the bounds check happen in native_pixel; dividing by the scale brings its pixels
  // back to points. At scale 3 on a 390 × 844 screen turned to landscape left, (10, 20) is pixel
  // (60, 2502) and comes out as (20, 834).
  auto px = g.native_pixel(screen);
  if (!px) return std::unexpected(px.error());
  return Point{px->x / g.scale(), px->y / g.scale()};
}

// The parameters' "x" and "y" as the native point on the device they name.
core::RPCResult<Point> native_point(DeviceStore& store, const core::Parameters& params) {
  auto x = params.number("x");
  if (!x) return std::unexpected(x.error());
  auto y = params.number("y");
  if (!y) return std::unexpected(y.error());
  auto udid = params.udid();
  if (!udid) return std::unexpected(udid.error());
  auto g = store.geometry(*udid);
  if (!g) return std::unexpected(g.error());
  return native(*g, Point{*x, *y});
}

// One stroke through `points` in `seconds`: a down at the first, a down at
// each next one d/k later, an up at the last. The pauses are timers of the
// main loop, each due at its own offset from the first down so that the
// steps do not drift by the time each send takes; a long stroke holds up nothing but
// its lane. After a failed send the finger is lifted at the last point and
// the device is taken to hold no touch. The answer is the method's.
asio::awaitable<core::RPCResult<json>> gesture(DeviceStore& store, std::shared_ptr<device::Session> session,
                                               const std::string& udid, std::vector<Point> points,
                                               double seconds) {
  // Used only before the first await. The session can go away during a send or a pause, so the
  // failure path looks the state up again instead of keeping this pointer.
  auto* held = store.touch(udid);
  if (held == nullptr) co_return refuse(HelperCode::notAttached);
  // A held point means a "touch" down is still waiting for its up, and a stroke would cut into it.
  // The empty check also protects back() and the unsigned size() - 1 below.
  if (held->point || points.empty()) co_return refuse(HelperCode::invalidParams);
  const Point last = points.back();
  // k counts the gaps, one fewer than the points. A single point has no gap, so its step is set to
  // 0 rather than divided by zero.
  const std::size_t k = points.size() - 1;
  const double step = k == 0 ? 0 : seconds / static_cast<double>(k);
  auto ex = co_await asio::this_coro::executor;
  // The steps are timed from the first down's arrival.
  std::chrono::steady_clock::time_point start;
  bool sent = true;
  for (std::size_t i = 0; i <= k && sent; ++i) {
    if (i > 0) {
      // With 19 points in 0.3 s the step is 1/60 s, so point 9 is due 0.15 s after start however
      // long the sends before it took.
      asio::steady_timer pause(ex, start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(step * static_cast<double>(i))));
      co_await pause.async_wait(asio::use_awaitable);
    }
    std::vector<HIDEvent> run;
    run.push_back(HIDEvent::touch_down(points[i].x, points[i].y));
    // The up travels in the same send as the last down, so no failure between two sends can leave
    // the finger down at the end. A tap therefore makes two sends: a down, then a down with an up.
    if (i == k) run.push_back(HIDEvent::touch_up(last.x, last.y));
    sent = static_cast<bool>(co_await store.send(session, std::move(run)));
    // Set once the first send has finished and first read when i is 1, so the time that send took
    // does not shorten the first pause.
    if (i == 0) start = std::chrono::steady_clock::now();
  }
  if (sent) co_return json{{"ok", true}};
  // The lift goes out even if the very first down failed, and its own result is ignored because
  // the answer is a failure either way.
  std::vector<HIDEvent> lift(1, HIDEvent::touch_up(last.x, last.y));
  (void)co_await store.send(session, std::move(lift));
  if (auto* t = store.touch(udid)) *t = core::TouchState{};
  co_return refuse(HelperCode::hidUnavailable);
}

}  // namespace

MethodTable touch_methods(DeviceStore& store) {
  MethodTable t;
  t["tap"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "x", "y", "duration"}); !ok) co_return std::unexpected(ok.error());
        auto session = co_await store.session(params);
        if (!session) co_return std::unexpected(session.error());
        // Comes after the session lookup, so a call for a device that is not attached gets that
        // error even when its point is bad too.
        auto at = native_point(store, params);
        if (!at) co_return std::unexpected(at.error());
        auto duration = params.number("duration", kTapSeconds, 0.001, 5);
        if (!duration) co_return std::unexpected(duration.error());
        auto udid = params.udid();
        if (!udid) co_return std::unexpected(udid.error());
        // The same point twice makes one gap of the full duration, which is how long the finger
        // stays down.
        std::vector<Point> points(2, *at);
        co_return co_await gesture(store, *session, *udid, std::move(points), *duration);
      },
  };
  t["touch"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "x", "y", "phase"}); !ok) co_return std::unexpected(ok.error());
        auto name = params.string("phase");
        if (!name) co_return std::unexpected(name.error());
        // Read before the session is looked up, so an unknown phase is invalidParams whether or
        // not a device is attached.
        const auto phase = core::touch_phase(*name);
        if (!phase) co_return refuse(HelperCode::invalidParams);
        auto session = co_await store.session(params);
        if (!session) co_return std::unexpected(session.error());
        auto at = native_point(store, params);
        if (!at) co_return std::unexpected(at.error());
        auto udid = params.udid();
        if (!udid) co_return std::unexpected(udid.error());
        auto* held = store.touch(*udid);
        if (held == nullptr) co_return refuse(HelperCode::notAttached);
        // The phase is tried on a copy: apply refuses an order such as a move with no finger down,
        // and the stored state changes only after the event has been sent.
        core::TouchState next = *held;
        if (auto ok = next.apply(*phase, *at); !ok) co_return std::unexpected(ok.error());
        const Point p = *at;
        // A move has no event of its own; it is sent as another down at the new point.
        std::vector<HIDEvent> event(1, *phase == core::TouchPhase::up ? HIDEvent::touch_up(p.x, p.y)
                                                                      : HIDEvent::touch_down(p.x, p.y));
        if (auto sent = co_await store.send(*session, std::move(event)); !sent) {
          // Lifts at the point of the failed event, not where the finger was last held, and does
          // so even if that event was itself an up.
          std::vector<HIDEvent> lift(1, HIDEvent::touch_up(p.x, p.y));
          (void)co_await store.send(*session, std::move(lift));
          if (auto* t = store.touch(*udid)) *t = core::TouchState{};
          co_return refuse(HelperCode::hidUnavailable);
        }
        // Looked up again: the session may have gone while the event was out.
        if (auto* t = store.touch(*udid)) *t = next;
        co_return json{{"ok", true}};
      },
  };
  t["touchPath"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "points", "duration"}); !ok) co_return std::unexpected(ok.error());
        auto list = params.values.find("points");
        if (list == params.values.end() || !list->is_array() || list->size() < kMinPathPoints ||
            list->size() > kMaxPathPoints) {
          co_return refuse(HelperCode::invalidParams);
        }
        // Shape is checked for the whole list before the session lookup; the loop further down
        // relies on it when it wraps each entry as Parameters.
        for (const auto& entry : *list) {
          if (!entry.is_object()) co_return refuse(HelperCode::invalidParams);
        }
        auto session = co_await store.session(params);
        if (!session) co_return std::unexpected(session.error());
        auto udid = params.udid();
        if (!udid) co_return std::unexpected(udid.error());
        auto g = store.geometry(*udid);
        if (!g) co_return std::unexpected(g.error());
        std::vector<Point> points;
        points.reserve(list->size());
        for (const auto& entry : *list) {
          const core::Parameters p(entry);
          if (auto ok = p.only({"x", "y"}); !ok) co_return refuse(HelperCode::invalidParams);
          auto x = p.number("x");
          auto y = p.number("y");
          if (!x || !y) co_return refuse(HelperCode::invalidParams);
          // All points are converted before anything is sent, so a bad last point leaves the
          // screen untouched. The error from native is replaced by invalidParams.
          auto at = native(*g, Point{*x, *y});
          if (!at) co_return refuse(HelperCode::invalidParams);
          points.push_back(*at);
        }
        // The time is divided evenly among the gaps whatever their length, so widely spaced points
        // make a faster finger.
        auto duration = params.number("duration", kStrokeSeconds, 0.001, 30);
        if (!duration) co_return std::unexpected(duration.error());
        co_return co_await gesture(store, *session, *udid, std::move(points), *duration);
      },
  };
  t["swipe"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "from", "to", "duration"}); !ok) co_return std::unexpected(ok.error());
        auto session = co_await store.session(params);
        if (!session) co_return std::unexpected(session.error());
        auto udid = params.udid();
        if (!udid) co_return std::unexpected(udid.error());
        auto g = store.geometry(*udid);
        if (!g) co_return std::unexpected(g.error());
        auto from_screen = params.point("from");
        if (!from_screen) co_return std::unexpected(from_screen.error());
        auto from = native(*g, *from_screen);
        if (!from) co_return std::unexpected(from.error());
        auto to_screen = params.point("to");
        if (!to_screen) co_return std::unexpected(to_screen.error());
        auto to = native(*g, *to_screen);
        if (!to) co_return std::unexpected(to.error());
        auto duration = params.number("duration", kStrokeSeconds, 0.001, 30);
        if (!duration) co_return std::unexpected(duration.error());
        // The default 0.3 s gives 18 steps and 19 points; 0.001 s gives 0.06, rounded up to 1. At
        // least one step is needed because n divides below.
        const auto n = static_cast<std::size_t>(std::max(1.0, std::ceil(*duration * kSwipeStepsPerSecond)));
        std::vector<Point> points;
        points.reserve(n + 1);
        for (std::size_t i = 0; i <= n; ++i) {
          // The points lie on a straight line at equal distances: from x 0 to 180 in 18 steps,
          // each is 10 further on.
          const double f = static_cast<double>(i) / static_cast<double>(n);
          points.push_back(Point{f * (to->x - from->x) + from->x, f * (to->y - from->y) + from->y});
        }
        co_return co_await gesture(store, *session, *udid, std::move(points), *duration);
      },
  };
  return t;
}

}  // namespace morvalix::tessdrive::app
