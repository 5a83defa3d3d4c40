/*
 * Moves, sizes, shows or hides a guest's widget in the window's layer and fetches stills of its
 * page. Both operations first look the guest up and require it to be live, passing on the
 * registry's or the guest's own error. Placement changes the widget first, then tells the browser
 * the new size, and shows the widget last.
 */
#include "apps/desktop/src/native_browser/place/place.h"

#include <fmt/format.h>

#include <cmath>

#include "apps/desktop/src/webview_devtools/chromium.h"

namespace morvalix::desktop::native_browser::place {

namespace {

bool offset(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxOffset; }
// Zero is refused here, though a tiny positive size such as 0.3 passes and is raised to one pixel
// when placed.
bool extent(double v) { return std::isfinite(v) && v > 0 && v <= kMaxSize; }

Result<std::shared_ptr<Guest>> live_guest(const Registry& registry, const std::string& id) {
  auto g = registry.get(id);
  if (!g) return fail(g.error());
  if (auto l = (*g)->live(); !l) return fail(l.error());
  return *g;
}

}  // namespace

bool valid(const Bounds& b) { return offset(b.x) && offset(b.y) && extent(b.width) && extent(b.height); }

void Window::attach(std::shared_ptr<Layer> layer) {
  std::lock_guard lock(mu_);
  layer_ = std::move(layer);
}

void Window::detach() {
  std::lock_guard lock(mu_);
  layer_.reset();
}

std::shared_ptr<Layer> Window::layer() const {
  std::lock_guard lock(mu_);
  // Returns a shared reference, so a layer in use stays alive if detach() runs meanwhile.
  return layer_;
}

Result<void> place(const Registry& registry, const Window& window, const std::string& id,
                   const std::optional<Bounds>& bounds) {
  auto g = live_guest(registry, id);
  if (!g) return fail(g.error());
  auto layer = window.layer();
  if (!bounds) {
    if (!layer || !layer->hide(id)) return fail(Error(ErrPlaceFailed));
    return {};
  }
  if (!valid(*bounds)) return fail(Error(ErrInvalid));
  const int x = static_cast<int>(std::lround(bounds->x));
  const int y = static_cast<int>(std::lround(bounds->y));
  const int width = static_cast<int>(std::lround(bounds->width));
  const int height = static_cast<int>(std::lround(bounds->height));
  if (!layer || !layer->move(id, x, y)) return fail(Error(ErrPlaceFailed));
  // Rounding can turn a valid size into zero: 0.3 rounds to 0 and is placed as 1.
  if (!layer->size(id, std::max(width, 1), std::max(height, 1))) return fail(Error(ErrPlaceFailed));
  (*g)->set_bounds(fmt::format("{},{},{},{}", bounds->x, bounds->y, bounds->width, bounds->height));
  // Not waited for: the page lays out at the shown size when it gets there.
  // The headless window's bounds hold more than its viewport, so the
  // viewport is set to the area as well.
  if (auto& page = (*g)->page) {
    const int w = std::max(width, 1), h = std::max(height, 1);
    // The window's bounds are set only if its id is known; the viewport is set either way.
    if (auto win = page->state().window) {
      page->browser_send("Browser.setWindowBounds", {{"windowId", *win}, {"bounds", {{"width", w}, {"height", h}}}});
    }
    // A scale factor of 0 leaves the device's own scale in force.
    page->engine_send("Emulation.setDeviceMetricsOverride",
                      {{"width", w}, {"height", h}, {"deviceScaleFactor", 0}, {"mobile", false}});
  }
  // Shown last, so the widget appears already at its new place and size.
  if (!layer->show(id)) return fail(Error(ErrPlaceFailed));
  return {};
}

Result<std::string> still_answer(const json::Value& answer) {
  auto data = answer.is_object() ? answer.find("data") : answer.end();
  if (!answer.is_object() || data == answer.end() || !data->is_string()) return fail(Error(ErrScreenshotFailed));
  const auto& text = data->get_ref<const std::string&>();
  // The limit applies to the base64 text without the prefix: 12,582,912 characters hold about 9
  // MiB of JPEG.
  if (text.size() > kMaxStill) return fail(Error(ErrScreenshotFailed));
  std::string out(kStillPrefix);
  out += text;
  return out;
}

Result<std::string> still(const Registry& registry, const std::string& id) {
  auto g = live_guest(registry, id);
  if (!g) return fail(g.error());
  auto answer = webview_devtools::request(
      (*g)->engine_devtools(), "Page.captureScreenshot",
      json::Value{{"format", "jpeg"}, {"quality", 80}, {"captureBeyondViewport", false}});
  // A failed request keeps its own error; an answer without usable data becomes
  // ErrScreenshotFailed in still_answer().
  if (!answer) return fail(answer.error());
  return still_answer(*answer);
}

}  // namespace morvalix::desktop::native_browser::place
