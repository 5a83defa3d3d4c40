// place: the interface lays an agent's guest over an area of its own layout
// (or hides it again) and fetches a still of its page. Placement moves the
// guest's widget in the window's layer and sizes the guest's browser window
// to it, so the page lays out at the size it is shown; it never reloads the
// page and leaves the guest's gate alone (the gate sees the new bounds on
// its own). The still comes from the engine's session, viewport only.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apps/desktop/src/native_browser/native_browser.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::desktop::native_browser::place {

inline constexpr Sentinel ErrInvalid{"invalid_request"};
inline constexpr Sentinel ErrPlaceFailed{"browser_native_place_failed"};
inline constexpr Sentinel ErrScreenshotFailed{"browser_native_screenshot_failed"};
inline constexpr double kMaxOffset = 32768;
inline constexpr double kMaxSize = 16384;
inline constexpr std::size_t kMaxStill = 12'582'912;
inline constexpr std::string_view kStillPrefix = "data:image/jpeg;base64,";

// Logical pixels of the window's content area.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// x and y finite within ±32768; width and height finite in (0, 16384].
bool valid(const Bounds& b);

// The window's layer as placement steps through it; main thread only.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual Result<void> hide(const std::string& label) = 0;
  virtual Result<void> move(const std::string& label, int x, int y) = 0;
  virtual Result<void> size(const std::string& label, int width, int height) = 0;
  virtual Result<void> show(const std::string& label) = 0;
};

// The layer, bound once the window exists: until then (and after detach)
// every placement fails at its first step.
class Window {
 public:
  void attach(std::shared_ptr<Layer> layer);
  void detach();
  std::shared_ptr<Layer> layer() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Layer> layer_;
};

// Main thread. Hidden without bounds; else moved, sized and shown, the first
// failing step ending it with "browser_native_place_failed" (the steps
// before it stay done).
Result<void> place(const Registry& registry, const Window& window, const std::string& id,
                   const std::optional<Bounds>& bounds);

// A DevTools answer of Page.captureScreenshot as the still's text.
Result<std::string> still_answer(const json::Value& answer);
// Not on the main thread: waits for the page's answer (at most 30 s).
Result<std::string> still(const Registry& registry, const std::string& id);

}  // namespace morvalix::desktop::native_browser::place
