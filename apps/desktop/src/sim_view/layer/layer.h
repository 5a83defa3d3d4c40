// The surface view of one simulator screen over the page: a drawing area
// laid in the window's overlay above the web view, at the page's rectangle,
// with rounded corners, showing the newest surface straight from its
// mapping, turned to the device's orientation and fitted. It takes no input:
// clicks reach the page below. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "apps/desktop/src/sim_view/store/store.h"
#include "apps/desktop/src/sim_view/transport/surface.h"
#include "apps/desktop/src/sim_view/types/types.h"

namespace morvalix::desktop::sim_view::layer {

inline constexpr const char* kTypeName = "HalvorekSimulatorSurfaceView";

// The surface view's type, registered on first use.
GType surface_view_type();

// The page's web view and the overlay that holds it. Its references are
// dropped on the main thread, whichever thread lets go last.
class Host {
 public:
  ~Host();
  GtkOverlay* overlay() const { return overlay_; }
  GtkWidget* view() const { return view_; }

 private:
  friend std::expected<std::shared_ptr<Host>, Error> resolve(GtkWidget* web_view);
  Host(GtkOverlay* overlay, GtkWidget* view) : overlay_(overlay), view_(view) {}
  GtkOverlay* overlay_;
  GtkWidget* view_;
};

// The host of the web view: it must be in a toplevel window and held by an
// overlay. sim_view_unavailable otherwise, or off the main thread.
std::expected<std::shared_ptr<Host>, Error> resolve(GtkWidget* web_view);

// The layer in degrees of rotation the orientation code asks: 1 portrait 0,
// 2 upside down 180, 3 landscape right -90, 4 landscape left +90 (counter-
// clockwise positive); any other code as portrait.
double angle(std::uint32_t orientation);
// Whether the code turns the picture on its side.
bool sideways(std::uint32_t orientation);

// Paints the surface into cr, a view of that size: clipped to the rounded
// rectangle, turned to the orientation and fitted without distortion,
// centred. `scale` is the view's device scale.
void paint(cairo_t* cr, double width, double height, const transport::Surface& surface, std::uint32_t orientation,
           double corner_radius, int scale);

class NativeLayer : public Layer {
 public:
  // The view laid over the host, placed, shown when `visible`.
  static std::expected<std::unique_ptr<NativeLayer>, Error> make(std::shared_ptr<Host> host, const Mount& m);
  ~NativeLayer() override;

  std::expected<void, Error> place(const Bounds& bounds, double corner_radius) override;
  std::expected<void, Error> draw(std::uint32_t orientation, transport::Surface surface) override;
  void set_visible(bool visible) override;

  GtkWidget* widget() const { return view_; }

 private:
  NativeLayer(std::shared_ptr<Host> host, GtkWidget* view) : host_(std::move(host)), view_(view) {}
  static gboolean on_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self);

  std::shared_ptr<Host> host_;
  GtkWidget* view_;
  gulong position_handler_ = 0;
  Bounds bounds_;
  double radius_ = 0;
  std::uint32_t orientation_ = 1;
  std::optional<transport::Surface> shown_;
  int scale_ = 1;
};

}  // namespace morvalix::desktop::sim_view::layer
