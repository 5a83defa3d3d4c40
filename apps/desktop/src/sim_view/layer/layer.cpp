/*
 * Lays a drawing area over the page's widget in a GtkOverlay and paints the newest surface into
 * it. resolve checks where the page sits and returns a Host holding both widgets, from which
 * NativeLayer::make builds the view and connects its handlers. After that, place and draw only
 * store values and queue work; GTK calls back into on_position, which turns the stored bounds into
 * an allocation, and on_draw, which passes the stored surface to paint. Widget work belongs on the
 * loop's thread, so Host hands its last references over to the loop when it is destroyed
 * elsewhere.
 */
#include "apps/desktop/src/sim_view/layer/layer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

extern "C" {
// GObject casts an instance to its parent type by address, so the parent has to stay the first
// member.
typedef struct {
  GtkDrawingArea parent;
} HalvorekSimulatorSurfaceView;
typedef struct {
  GtkDrawingAreaClass parent;
} HalvorekSimulatorSurfaceViewClass;
// Generates the get_type function used below and expects the class_init and init functions under
// exactly this prefix.
G_DEFINE_TYPE(HalvorekSimulatorSurfaceView, halvorek_simulator_surface_view, GTK_TYPE_DRAWING_AREA)
static void halvorek_simulator_surface_view_class_init(HalvorekSimulatorSurfaceViewClass*) {}
// Without a window of its own: it draws into the overlay's, whose input
// passes through, so no window of the view can take a click.
static void halvorek_simulator_surface_view_init(HalvorekSimulatorSurfaceView* self) {
  gtk_widget_set_has_window(GTK_WIDGET(self), FALSE);
}
}

namespace morvalix::desktop::sim_view::layer {
namespace {

// The loop's thread: the owner of the default context while the loop runs,
// or, before and after, whoever may take it.
bool on_main_thread() {
  GMainContext* c = g_main_context_default();
  if (g_main_context_is_owner(c)) return true;
  // Acquiring succeeds only while no other thread owns the context. It is released at once, as
  // this is just a probe.
  if (!g_main_context_acquire(c)) return false;
  g_main_context_release(c);
  return true;
}

gboolean unref_later(gpointer object) {
  g_object_unref(object);
  // Removes the idle source after one run, so exactly one reference is dropped.
  return G_SOURCE_REMOVE;
}

// Traces the outline clockwise from the top right corner; cairo joins the arcs with straight
// edges. The radius is held to half the shorter side: 500 on a 40x80 view becomes 20.
void rounded(cairo_t* cr, double w, double h, double r) {
  r = std::clamp(r, 0.0, std::min(w, h) / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - r, r, r, -std::numbers::pi / 2, 0);
  cairo_arc(cr, w - r, h - r, r, 0, std::numbers::pi / 2);
  cairo_arc(cr, r, h - r, r, std::numbers::pi / 2, std::numbers::pi);
  cairo_arc(cr, r, r, r, std::numbers::pi, 3 * std::numbers::pi / 2);
  cairo_close_path(cr);
}

}  // namespace

GType surface_view_type() { return halvorek_simulator_surface_view_get_type(); }

Host::~Host() {
  for (gpointer object : {static_cast<gpointer>(overlay_), static_cast<gpointer>(view_)}) {
    if (on_main_thread()) {
      g_object_unref(object);
    } else {
      g_idle_add(unref_later, object);
    }
  }
}

std::expected<std::shared_ptr<Host>, Error> resolve(GtkWidget* web_view) {
  if (!on_main_thread() || web_view == nullptr) return std::unexpected(Error::unavailable());
  GtkWidget* top = gtk_widget_get_toplevel(web_view);
  GtkWidget* parent = gtk_widget_get_parent(web_view);
  // gtk_widget_get_toplevel returns the topmost ancestor even when that is no window, hence the
  // separate check.
  if (top == nullptr || !gtk_widget_is_toplevel(top) || parent == nullptr || !GTK_IS_OVERLAY(parent)) {
    return std::unexpected(Error::unavailable());
  }
  // These two references are the ones ~Host gives back.
  g_object_ref(parent);
  g_object_ref(web_view);
  return std::shared_ptr<Host>(new Host(GTK_OVERLAY(parent), web_view));
}

double angle(std::uint32_t orientation) {
  switch (orientation) {
    case 2:
      return std::numbers::pi;
    case 3:
      return -std::numbers::pi / 2;
    case 4:
      return std::numbers::pi / 2;
    default:
      return 0;
  }
}

bool sideways(std::uint32_t orientation) { return orientation == 3 || orientation == 4; }

std::expected<std::unique_ptr<NativeLayer>, Error> NativeLayer::make(std::shared_ptr<Host> host, const Mount& m) {
  if (!on_main_thread() || host == nullptr || gtk_widget_get_toplevel(host->view()) == nullptr) {
    return std::unexpected(Error::unavailable());
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(surface_view_type(), nullptr));
  // Turns the floating reference into one the layer owns. The overlay takes its own when the view
  // is added, so the view outlives a removal from the overlay.
  g_object_ref_sink(view);
  // No events of its own, no focus: the page below takes every click.
  gtk_widget_set_events(view, 0);
  gtk_widget_set_can_focus(view, FALSE);
  // From here on the destructor cleans up, including on the early return when placing fails.
  std::unique_ptr<NativeLayer> layer(new NativeLayer(std::move(host), view));
  GtkOverlay* overlay = layer->host_->overlay();
  // Connected before the view is added, so the first layout already asks for its position. The
  // handlers hold a bare pointer to the layer, which the destructor has to disconnect.
  layer->position_handler_ = g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_position), layer.get());
  g_signal_connect(view, "draw", G_CALLBACK(on_draw), layer.get());
  gtk_overlay_add_overlay(overlay, view);
  // Pass-through is a property of the overlay's child, so the view must have been added first.
  // place() below needs the parent too.
  gtk_overlay_set_overlay_pass_through(overlay, view, TRUE);
  layer->scale_ = gtk_widget_get_scale_factor(GTK_WIDGET(overlay));
  if (auto placed = layer->place(m.bounds, m.corner_radius); !placed) return std::unexpected(placed.error());
  layer->set_visible(m.visible);
  return layer;
}

NativeLayer::~NativeLayer() {
  GtkOverlay* overlay = host_->overlay();
  // The window may be gone already, and its handlers with it.
  if (position_handler_ != 0 && g_signal_handler_is_connected(overlay, position_handler_)) {
    g_signal_handler_disconnect(overlay, position_handler_);
  }
  // The view may outlive this object if someone else holds a reference, and must not call back
  // into it.
  g_signal_handlers_disconnect_by_data(view_, this);
  if (gtk_widget_get_parent(view_) == GTK_WIDGET(overlay)) gtk_container_remove(GTK_CONTAINER(overlay), view_);
  g_object_unref(view_);
}

// Without a parent it fails and leaves the old values in place. The redraw is queued as well
// because a new radius alone does not change the allocation.
std::expected<void, Error> NativeLayer::place(const Bounds& bounds, double corner_radius) {
  if (gtk_widget_get_parent(view_) == nullptr) return std::unexpected(Error::unavailable());
  bounds_ = bounds;
  radius_ = corner_radius;
  gtk_widget_queue_resize(view_);
  gtk_widget_queue_draw(view_);
  return {};
}

// Keeps the surface until the next one replaces it, so later redraws, such as after showing the
// view again, need no new frame.
std::expected<void, Error> NativeLayer::draw(std::uint32_t orientation, transport::Surface surface) {
  if (!on_main_thread()) return std::unexpected(Error::unavailable());
  orientation_ = orientation;
  shown_ = std::move(surface);
  gtk_widget_queue_draw(view_);
  return {};
}

void NativeLayer::set_visible(bool visible) { gtk_widget_set_visible(view_, visible); }

gboolean NativeLayer::on_position(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation, gpointer self) {
  auto* l = static_cast<NativeLayer*>(self);
  // FALSE leaves other children of the overlay to its default placement.
  if (widget != l->view_) return FALSE;
  // The page's own origin in the overlay; y counts from its top.
  int ox = 0, oy = 0;
  (void)gtk_widget_translate_coordinates(l->host_->view(), GTK_WIDGET(overlay), 0, 0, &ox, &oy);
  allocation->x = ox + static_cast<int>(std::lround(l->bounds_.x));
  allocation->y = oy + static_cast<int>(std::lround(l->bounds_.y));
  // A width that rounds to 0, such as 0.4, becomes 1, so the allocation is never empty.
  allocation->width = std::max(1, static_cast<int>(std::lround(l->bounds_.width)));
  allocation->height = std::max(1, static_cast<int>(std::lround(l->bounds_.height)));
  return TRUE;
}

gboolean NativeLayer::on_draw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* l = static_cast<NativeLayer*>(self);
  // Before the first surface nothing is painted and the page shows through.
  if (l->shown_) {
    paint(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget), *l->shown_,
          l->orientation_, l->radius_, l->scale_);
  }
  return FALSE;
}

void paint(cairo_t* cr, double width, double height, const transport::Surface& s, std::uint32_t orientation,
           double corner_radius, int scale) {
  auto pixels = s.pixels();
  // Cairo would read past the mapping if it held fewer bytes than stride times height.
  if (s.width() == 0 || s.height() == 0 || pixels.size() < std::size_t{s.stride()} * s.height()) return;
  // The mapping is read-only and cairo only reads a source; no pixel is copied.
  cairo_surface_t* image = cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(pixels.data()), CAIRO_FORMAT_RGB24, static_cast<int>(s.width()),
      static_cast<int>(s.height()), static_cast<int>(s.stride()));
  // On failure cairo returns an error surface rather than null, and it is destroyed like any
  // other.
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return;
  }
  cairo_save(cr);
  // The clip is set before the turn and the scaling, so the radius counts in the view's units and
  // does not rotate with the picture.
  rounded(cr, width, height, corner_radius);
  cairo_clip(cr);
  // A sideways picture is measured against the swapped box: 40x80 turned into an 80x40 view
  // compares with 40x80 and fits at 1.
  const double box_w = sideways(orientation) ? height : width;
  const double box_h = sideways(orientation) ? width : height;
  const double fit = std::min(box_w / s.width(), box_h / s.height());
  // Cairo applies these steps to the picture in reverse: its centre goes to the origin, it is
  // scaled and turned there, then moved to the view's centre.
  cairo_translate(cr, width / 2, height / 2);
  // Cairo's y points down, so a counter-clockwise turn is a negative angle.
  cairo_rotate(cr, -angle(orientation));
  cairo_scale(cr, fit, fit);
  cairo_translate(cr, -static_cast<double>(s.width()) / 2, -static_cast<double>(s.height()) / 2);
  cairo_set_source_surface(cr, image, 0, 0);
  // One device pixel per surface pixel needs no filtering.
  const bool exact = std::abs(fit * scale - 1) < 1e-6;
  cairo_pattern_set_filter(cairo_get_source(cr), exact ? CAIRO_FILTER_FAST : CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
  // The image only borrows the surface's memory, so it is let go before returning.
  cairo_surface_destroy(image);
}

}  // namespace morvalix::desktop::sim_view::layer
