/*
 * Takes a screenshot into a file, through the desktop portal where one answers and otherwise
 * through an overlay of its own. run asks by_portal first and turns to by_overlay only when that
 * returns nothing; a cancel or a failure from the portal is final. The portal path waits in a main
 * loop for a D-Bus signal and copies the file it names. The overlay path freezes the screen in a
 * pixbuf, lets the user drag a rectangle over it and saves that part as PNG.
 */
#include "apps/desktop/src/screenshot/screenshot.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace morvalix::desktop::screenshot {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenshotIface = "org.freedesktop.portal.Screenshot";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
// Bounds the version probe only; the Screenshot call and the wait for its answer have no limit, as
// the user may take any time.
constexpr int kProbeTimeoutMs = 5000;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

std::string text_of(GError* e) { return e ? e->message : "unknown error"; }

Result failed(std::string message) { return {Outcome::failed, "morvalix-screenshot: " + std::move(message)}; }

// One portal request: the Response signal of its request object, caught on
// the path the portal will use (subscribed before the call, so an answer
// that comes at once is not missed) or on the one it answered with.
struct Request {
  // bus and loop are borrowed and must outlive the request, whose destructor still uses bus.
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  guint subscription = 0;
  std::optional<guint32> response;
  Variant results;

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer self) {
    auto* r = static_cast<Request*>(self);
    // The first answer stands; a later signal changes nothing.
    if (r->response) return;
    guint32 code = 2;
    GVariant* results = nullptr;
    // "@a{sv}" hands out a reference of its own, which results takes over below.
    g_variant_get(params, "(u@a{sv})", &code, &results);
    r->response = code;
    r->results.reset(results);
    g_main_loop_quit(r->loop);
  }

  // Keeps one subscription at a time, with 0 for none. The callback gets this as a plain pointer,
  // so the request must stay where it is while subscribed.
  void follow(const std::string& path) {
    if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    subscription = g_dbus_connection_signal_subscribe(bus, kPortalName, kRequestIface, "Response", path.c_str(),
                                                      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, this,
                                                      nullptr);
  }
  ~Request() {
    if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
  }
};

}  // namespace

// Empty only before the screenshot is asked for: no session bus, or no usable answer to the probe.
// After that each outcome is a Result, so a user who cancelled in the portal is not asked again by
// the overlay.
std::optional<Result> by_portal(const std::string& path) {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (!bus) {
    g_clear_error(&raw);
    return std::nullopt;
  }
  // The portal's version property answers only where a back end serves the
  // screenshot interface.
  Variant version(g_dbus_connection_call_sync(
      bus.get(), kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kScreenshotIface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kProbeTimeoutMs, nullptr, &raw));
  if (!version) {
    g_clear_error(&raw);
    return std::nullopt;
  }

  // The portal builds the request path from the caller's bus name, without the colon and with dots
  // as underscores. For the name ":1.42" and the random value 42 the path ends in
  // "/request/1_42/morvalix0000002a".
  std::string sender = g_dbus_connection_get_unique_name(bus.get());
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  const std::string token = fmt::format("morvalix{:08x}", g_random_int());
  const std::string expected = fmt::format("{}/request/{}/{}", kPortalPath, sender, token);

  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE), g_main_loop_unref);
  // Declared after bus and loop, so it is destroyed, and unsubscribed, before either goes.
  Request request{.bus = bus.get(), .loop = loop.get()};
  request.follow(expected);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // Gives the portal the last part of the path already subscribed to; without it the portal would
  // choose its own.
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(TRUE));
  Variant handle(g_dbus_connection_call_sync(bus.get(), kPortalName, kPortalPath, kScreenshotIface, "Screenshot",
                                             g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"),
                                             G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &raw));
  if (!handle) {
    std::unique_ptr<GError, ErrorFree> e(raw);
    return failed("the screenshot portal refused the request: " + text_of(e.get()));
  }
  const gchar* answered = nullptr;
  g_variant_get(handle.get(), "(&o)", &answered);
  // Older portals name a request path of their own.
  if (!request.response && expected != answered) request.follow(answered);
  // on_response is called from this loop and also ends it.
  if (!request.response) g_main_loop_run(loop.get());

  // The loop ends only through on_response, so response holds a value here. 0 is success and 1 the
  // user's cancel; other codes count as failures.
  if (*request.response == 1) return Result{Outcome::cancelled, {}};
  if (*request.response != 0) return failed("the screenshot portal could not take the screenshot");
  // "&s" lends a pointer into the results, so uri is valid only as long as they are.
  const gchar* uri = nullptr;
  if (!request.results || !g_variant_lookup(request.results.get(), "uri", "&s", &uri)) {
    return failed("the screenshot portal named no file");
  }
  std::unique_ptr<GFile, GObjectUnref> from(g_file_new_for_uri(uri));
  std::unique_ptr<GFile, GObjectUnref> to(g_file_new_for_path(path.c_str()));
  if (!g_file_copy(from.get(), to.get(), G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, &raw)) {
    std::unique_ptr<GError, ErrorFree> e(raw);
    return failed(fmt::format("cannot copy {}: {}", uri, text_of(e.get())));
  }
  return Result{Outcome::taken, {}};
}

namespace {

// The overlay: the screen as it was when the program started, with the
// rectangle being dragged drawn over it.
struct Overlay {
  GdkPixbuf* frozen = nullptr;
  GtkWidget* window = nullptr;
  std::string path;
  bool dragging = false;
  // The press sets both corners; after that only x1 and y1 follow the pointer, so either corner
  // may be the larger.
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // Cancelled from the start, so closing without a selection needs no assignment.
  Result result{Outcome::cancelled, {}};

  // Puts the corners in order, drops fractions and clips to the picture. A drag from (300, 200) to
  // (100.7, 50.2) gives x 100, y 50, width 200 and height 150. On a picture 1920 wide, a drag from
  // x 1900 to 1950 keeps a width of 20. With no overlap everything is 0, which finish takes as no
  // selection.
  GdkRectangle selection() const {
    const int left = static_cast<int>(std::min(x0, x1));
    const int top = static_cast<int>(std::min(y0, y1));
    const int right = static_cast<int>(std::max(x0, x1));
    const int bottom = static_cast<int>(std::max(y0, y1));
    GdkRectangle r{left, top, right - left, bottom - top};
    const int w = gdk_pixbuf_get_width(frozen);
    const int h = gdk_pixbuf_get_height(frozen);
    const GdkRectangle screen{0, 0, w, h};
    if (!gdk_rectangle_intersect(&r, &screen, &r)) r = {0, 0, 0, 0};
    return r;
  }

  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* o = static_cast<Overlay*>(self);
    gdk_cairo_set_source_pixbuf(cr, o->frozen, 0, 0);
    cairo_paint(cr);
    if (o->dragging) {
      const GdkRectangle r = o->selection();
      cairo_set_source_rgba(cr, 0.2, 0.5, 1.0, 0.9);
      cairo_set_line_width(cr, 1);
      // The half pixel centres the thin line on whole pixels, and the 1 taken off keeps it inside
      // the selection: x 100 with width 200 runs from 100.5 to 299.5 and so covers pixels 100 to
      // 299.
      cairo_rectangle(cr, r.x + 0.5, r.y + 0.5, std::max(r.width - 1, 0), std::max(r.height - 1, 0));
      cairo_stroke(cr);
    }
    return TRUE;
  }
  static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* o = static_cast<Overlay*>(self);
    if (e->button != 1) return TRUE;
    o->dragging = true;
    // Root coordinates share their origin with the picture, which was taken from the root window
    // at 0, 0.
    o->x0 = o->x1 = e->x_root;
    o->y0 = o->y1 = e->y_root;
    gtk_widget_queue_draw(o->window);
    return TRUE;
  }
  static gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer self) {
    auto* o = static_cast<Overlay*>(self);
    if (!o->dragging) return TRUE;
    o->x1 = e->x_root;
    o->y1 = e->y_root;
    gtk_widget_queue_draw(o->window);
    return TRUE;
  }
  static gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* o = static_cast<Overlay*>(self);
    // A release without a press seen before it, as of a button already held down when the overlay
    // came up, must not finish anything.
    if (e->button != 1 || !o->dragging) return TRUE;
    o->x1 = e->x_root;
    o->y1 = e->y_root;
    o->finish();
    return TRUE;
  }
  static gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer self) {
    auto* o = static_cast<Overlay*>(self);
    if (e->keyval == GDK_KEY_Escape) {
      o->result = {Outcome::cancelled, {}};
      gtk_main_quit();
    }
    return TRUE;
  }
  // The grab waits for this event because X11 refuses one on a window that is not yet viewable.
  static gboolean on_map(GtkWidget* w, GdkEvent*, gpointer) {
    // Every click and key goes to the overlay, whatever window lies under it.
    gdk_seat_grab(gdk_display_get_default_seat(gtk_widget_get_display(w)), gtk_widget_get_window(w),
                  GDK_SEAT_CAPABILITY_ALL, TRUE, nullptr, nullptr, nullptr, nullptr);
    return FALSE;
  }

  void finish() {
    const GdkRectangle r = selection();
    // A click without a drag selects nothing: as good as Escape.
    if (r.width > 0 && r.height > 0) {
      // The crop shares the frozen picture's pixels and must lie within its bounds, which the
      // clipping in selection ensures.
      std::unique_ptr<GdkPixbuf, GObjectUnref> crop(gdk_pixbuf_new_subpixbuf(frozen, r.x, r.y, r.width, r.height));
      GError* raw = nullptr;
      if (gdk_pixbuf_save(crop.get(), path.c_str(), "png", &raw, nullptr)) {
        result = {Outcome::taken, {}};
      } else {
        std::unique_ptr<GError, ErrorFree> e(raw);
        result = failed("cannot write " + path + ": " + text_of(e.get()));
      }
    }
    gtk_main_quit();
  }
};

}  // namespace

Result by_overlay(const std::string& path, int argc, char** argv) {
  // Has to come before gtk_init_check, which opens the display. Reading the root window and
  // placing a window at 0, 0 both rely on X11.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) return failed("no display to take a screenshot from");
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  Overlay o;
  o.path = path;
  // Taken before the overlay window exists, so the overlay is never in its own picture.
  o.frozen = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (!o.frozen) return failed("cannot read the screen");
  // Takes over the reference; the overlay keeps a plain pointer, valid until this function
  // returns.
  std::unique_ptr<GdkPixbuf, GObjectUnref> frozen(o.frozen);

  // A popup: no window manager moves, decorates or shrinks it.
  o.window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_title(GTK_WINDOW(o.window), "morvalix-screenshot");
  gtk_window_move(GTK_WINDOW(o.window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(o.window), width, height);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(o.window), area);
  gtk_widget_add_events(o.window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                      GDK_KEY_PRESS_MASK);
  g_signal_connect(area, "draw", G_CALLBACK(Overlay::on_draw), &o);
  g_signal_connect(o.window, "button-press-event", G_CALLBACK(Overlay::on_press), &o);
  g_signal_connect(o.window, "motion-notify-event", G_CALLBACK(Overlay::on_motion), &o);
  g_signal_connect(o.window, "button-release-event", G_CALLBACK(Overlay::on_release), &o);
  g_signal_connect(o.window, "key-press-event", G_CALLBACK(Overlay::on_key), &o);
  g_signal_connect(o.window, "map-event", G_CALLBACK(Overlay::on_map), &o);
  gtk_widget_show_all(o.window);
  gtk_main();
  // The handlers hold the address of o, so the window goes while o still exists.
  gtk_widget_destroy(o.window);
  return o.result;
}

// A cancelled screenshot also exits with 0, with no message and no file written; 1 means wrong
// usage or a failure, explained on stderr.
int run(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fputs("morvalix-screenshot: usage: morvalix-screenshot <path>\n", stderr);
    return 1;
  }
  const std::string path = argv[1];
  auto result = by_portal(path);
  if (!result) {
    // GTK sees the program's name alone, so a path that looks like one of its options is not taken
    // for one.
    char* gtk_argv[] = {argv[0], nullptr};
    result = by_overlay(path, 1, gtk_argv);
  }
  if (result->outcome != Outcome::failed) return 0;
  std::fprintf(stderr, "%s\n", result->message.c_str());
  return 1;
}

}  // namespace morvalix::desktop::screenshot
