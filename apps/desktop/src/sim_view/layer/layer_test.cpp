#include "apps/desktop/src/sim_view/layer/layer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/simframe/surface.h"

namespace morvalix::desktop::sim_view::layer {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRed = 0xff0000, kBlue = 0x0000ff, kWhite = 0xffffff;

// A surface of that size, its left half `left` and its right half `right`.
transport::Surface halves(std::uint32_t w, std::uint32_t h, std::uint32_t left, std::uint32_t right) {
  auto made = simframe::Surface::create(w, h);
  EXPECT_TRUE(made.has_value());
  auto px = (*made)->mutable_pixels();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t c = x < w / 2 ? left : right;
      std::memcpy(px.data() + y * (*made)->stride() + x * 4, &c, 4);
    }
  }
  auto s = transport::Surface::import(::dup((*made)->fd()), {1, 0, w, h, 1, (*made)->id(), 1});
  EXPECT_TRUE(s.has_value());
  return *s;
}

// The view of that size painted over white, as 0x00RRGGBB per pixel.
class Painted {
 public:
  Painted(int w, int h, const transport::Surface& s, std::uint32_t orientation, double radius) {
    img_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(img_);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    paint(cr, w, h, s, orientation, radius, 1);
    cairo_destroy(cr);
    cairo_surface_flush(img_);
  }
  ~Painted() { cairo_surface_destroy(img_); }
  std::uint32_t at(int x, int y) const {
    const auto* row = cairo_image_surface_get_data(img_) + y * cairo_image_surface_get_stride(img_);
    std::uint32_t c;
    std::memcpy(&c, row + x * 4, 4);
    return c & 0xffffff;
  }

 private:
  cairo_surface_t* img_;
};

TEST(SimViewPaint, RoundedFittedAndTurned) {
  // A 40x80 picture, red left and blue right, in a 40x80 view.
  auto s = halves(40, 80, kRed, kBlue);
  struct Case {
    std::uint32_t orientation;
    int w, h;
    // Points of the view and the colour each must show.
    std::vector<std::tuple<int, int, std::uint32_t>> expect;
  };
  const std::vector<Case> cases = {
      // Portrait, radius 10: the very corner is outside the rounding.
      {1, 40, 80, {{5, 40, kRed}, {35, 40, kBlue}, {0, 0, kWhite}, {39, 79, kWhite}, {10, 2, kRed}}},
      {0, 40, 80, {{5, 40, kRed}, {35, 40, kBlue}}},
      {5, 40, 80, {{5, 40, kRed}, {35, 40, kBlue}}},
      {2, 40, 80, {{5, 40, kBlue}, {35, 40, kRed}}},
      // Landscape left (counter-clockwise): the picture's left goes down.
      // Fitted into 80x40 it fills it; no letterbox.
      {4, 80, 40, {{40, 35, kRed}, {40, 5, kBlue}, {12, 20, kRed}}},
      {3, 80, 40, {{40, 5, kRed}, {40, 35, kBlue}}},
      // Portrait into a wide view: fitted to the height and centred.
      {1, 120, 80, {{30, 40, kWhite}, {45, 40, kRed}, {75, 40, kBlue}, {90, 40, kWhite}}},
  };
  for (const auto& c : cases) {
    Painted p(c.w, c.h, s, c.orientation, 10);
    for (auto [x, y, colour] : c.expect) {
      EXPECT_EQ(p.at(x, y), colour) << "orientation " << c.orientation << " at " << x << "," << y;
    }
  }
  // Square corners with radius 0; a radius larger than the view is bounded.
  EXPECT_EQ(Painted(40, 80, s, 1, 0).at(0, 0), kRed);
  EXPECT_EQ(Painted(40, 80, s, 1, 500).at(3, 3), kWhite);
  EXPECT_EQ(Painted(40, 80, s, 1, 500).at(19, 1), kRed);
}

TEST(SimViewPaint, AngleTable) {
  EXPECT_EQ(angle(1), 0);
  EXPECT_EQ(angle(2), std::numbers::pi);
  EXPECT_EQ(angle(3), -std::numbers::pi / 2);
  EXPECT_EQ(angle(4), std::numbers::pi / 2);
  EXPECT_EQ(angle(7), 0);
  EXPECT_TRUE(sideways(3) && sideways(4));
  EXPECT_FALSE(sideways(1) || sideways(2) || sideways(0));
}

bool pump_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

gboolean paint_white(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  return TRUE;
}

// A window like the shell's: an overlay over a white page that counts clicks.
class OverlayWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under desktop_session.sh";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 300, 400);
    overlay_ = gtk_overlay_new();
    page_ = gtk_drawing_area_new();
    gtk_widget_add_events(page_, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(page_, "draw", G_CALLBACK(paint_white), nullptr);
    g_signal_connect(page_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer n) -> gboolean {
                       ++*static_cast<int*>(n);
                       return TRUE;
                     }),
                     &clicks_);
    gtk_container_add(GTK_CONTAINER(overlay_), page_);
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    gtk_widget_show_all(window_);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(page_); }, 5s));
  }
  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    pump_until([] { return false; }, 50ms);
  }
  // The window's pixel, after the loop drew what was queued.
  std::uint32_t pixel(int x, int y) {
    pump_until([] { return false; }, 150ms);
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gtk_widget_get_window(window_), x, y, 1, 1);
    if (pb == nullptr) return 0xdeadbeef;
    const guchar* p = gdk_pixbuf_get_pixels(pb);
    std::uint32_t c = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    g_object_unref(pb);
    return c;
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* page_ = nullptr;
  int clicks_ = 0;
};

TEST_F(OverlayWindow, PlacedDrawnHiddenAndReleased) {
  auto host = resolve(page_);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(resolve(nullptr), std::unexpected(Error::unavailable()));
  // A negative x leaves part of the view outside the page.
  Mount m{"v", 1, {-20, 40, 100, 200}, 20, true};
  auto made = NativeLayer::make(*host, m);
  ASSERT_TRUE(made.has_value());
  auto& l = **made;
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(l.widget()), kTypeName);
  ASSERT_TRUE(l.draw(1, halves(50, 100, kRed, kRed)).has_value());
  EXPECT_EQ(pixel(30, 140), kRed);
  // The top right corner is rounded off: the page shows there.
  EXPECT_EQ(pixel(79, 41), kWhite);
  EXPECT_EQ(pixel(100, 140), kWhite);
  int x = 0, y = 0;
  ASSERT_TRUE(gtk_widget_translate_coordinates(l.widget(), page_, 0, 0, &x, &y));
  EXPECT_EQ(x, -20);
  EXPECT_EQ(y, 40);

  ASSERT_TRUE(l.place({150, 10, 100, 200}, 0).has_value());
  EXPECT_EQ(pixel(30, 140), kWhite);
  EXPECT_EQ(pixel(151, 11), kRed);

  l.set_visible(false);
  EXPECT_EQ(pixel(200, 100), kWhite);
  l.set_visible(true);
  EXPECT_EQ(pixel(200, 100), kRed);

  made->reset();
  EXPECT_EQ(pixel(200, 100), kWhite);
}

TEST_F(OverlayWindow, ClicksPassThroughToThePage) {
  auto host = resolve(page_);
  ASSERT_TRUE(host.has_value());
  auto made = NativeLayer::make(*host, Mount{"v", 1, {0, 0, 300, 400}, 0, true});
  ASSERT_TRUE(made.has_value());
  pump_until([] { return false; }, 150ms);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(window_), &ox, &oy);
  // A real press through the X server (XTest), which picks the window under
  // the pointer: the surface view's, were it not passing input through.
  const std::string click =
      "xdotool mousemove " + std::to_string(ox + 150) + " " + std::to_string(oy + 200) + " click 1";
  ASSERT_EQ(std::system(click.c_str()), 0);
  EXPECT_TRUE(pump_until([&] { return clicks_ == 1; }, 2s));
}

TEST_F(OverlayWindow, PlaceFailsOnceTheViewLeftItsParent) {
  auto host = resolve(page_);
  ASSERT_TRUE(host.has_value());
  auto made = NativeLayer::make(*host, Mount{"v", 1, {0, 0, 10, 10}, 0, false});
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(gtk_widget_get_visible((*made)->widget()));
  gtk_container_remove(GTK_CONTAINER(overlay_), (*made)->widget());
  EXPECT_EQ((*made)->place({0, 0, 10, 10}, 0), std::unexpected(Error::unavailable()));
  // A page outside any overlay has no host.
  GtkWidget* lone = gtk_label_new("x");
  g_object_ref_sink(lone);
  EXPECT_EQ(resolve(lone), std::unexpected(Error::unavailable()));
  g_object_unref(lone);
}

}  // namespace
}  // namespace morvalix::desktop::sim_view::layer
