// paint: a guest's page shown in its widget. While the widget is mapped the
// engine's session streams the page as JPEG frames at the widget's size in
// device pixels; each frame is acknowledged as it arrives (so the page never
// waits on the window), decoded on a thread of its own once its header
// shows a sane size, and only the newest is kept and drawn, scaled, with
// cairo. Unmapped, the stream stops.
// Threads: frames arrive on the pipe's I/O thread, decode on the painter's
// worker, and reach the widget on the main thread; nothing there waits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/desktop/src/native_browser/engine/engine.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;

namespace morvalix::desktop::native_browser::paint {

inline constexpr std::int64_t kMaxPixels = std::int64_t{1} << 24;
inline constexpr int kQuality = 80;

// What the page said of one frame: the viewport in CSS pixels.
struct Metadata {
  double device_width = 0;
  double device_height = 0;
  double offset_top = 0;
  double page_scale = 1;
};

// A point of an area of the given size as the page's CSS point, by the
// frame's metadata (the area's own size before any frame came).
std::pair<double, double> to_page(double x, double y, int width, int height, const Metadata& m);

// The JPEG, decoded: none when its header is unreadable, it holds more than
// kMaxPixels, or it does not decode. The size is read before any pixel is.
GdkPixbuf* decode(std::string_view jpeg);

// The params of Page.startScreencast for an area of width × height logical
// pixels at the window's scale.
json::Value screencast(int width, int height, int scale);

class Painter;

// What the painter has shown so far; any thread.
struct Counts {
  std::uint64_t arrived = 0;
  std::uint64_t decoded = 0;
  std::uint64_t painted = 0;
};

// Main thread: the area paints the page from now on; it ends with the area.
std::shared_ptr<Painter> attach(GtkWidget* area, std::shared_ptr<engine::Guest> page);
// The painter of an area attach() was given, or null.
std::shared_ptr<Painter> of(GtkWidget* area);
Metadata metadata(const Painter& p);
Counts counts(const Painter& p);

}  // namespace morvalix::desktop::native_browser::paint
