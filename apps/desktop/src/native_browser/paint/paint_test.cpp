/*
 * Checks frame decoding, point mapping and stream parameters as plain functions, then the whole
 * painter with a browser page in an X window. The window tests set the page's background, run the
 * GTK main loop by hand and read pixels back from the X server, so a pass means the colour went
 * through stream, decode and draw. They need a display and a Chromium on the PATH.
 */
#include "apps/desktop/src/native_browser/paint/paint.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/src/native_browser/test_support.h"

// Last: the X headers' macros would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace morvalix::desktop::native_browser::paint {
namespace {

using namespace std::chrono_literals;
using test::within;

// Makes a one-colour JPEG in memory. The colour is RGBA, so 0xff0000ff is opaque red, while the
// pixel checks further down use plain RGB.
std::string jpeg_of(int width, int height, guint32 rgba) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(p, rgba);
  gchar* buf = nullptr;
  gsize n = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buf, &n, "jpeg", nullptr, "quality", "80", nullptr));
  std::string out(buf, n);
  g_free(buf);
  g_object_unref(p);
  return out;
}

TEST(NativePaintDecode, AFrameIsDecodedOnlyWhenItsHeaderShowsAtMostTwoToTheTwentyFourPixels) {
  struct Case {
    const char* name;
    std::string jpeg;
    bool decodes;
  };
  // The two large pictures lie on either side of the limit: 4096×4096 is 16,777,216 pixels, and
  // one more column makes 16,781,312. The cut-off one must give null, not a partial picture.
  const std::vector<Case> cases = {
      {"a small frame", jpeg_of(64, 40, 0xff0000ff), true},
      {"exactly 2^24 pixels", jpeg_of(4096, 4096, 0x0000ffff), true},
      {"one column more", jpeg_of(4097, 4096, 0x0000ffff), false},
      {"no JPEG", "not a picture", false},
      {"a header alone", jpeg_of(64, 40, 0xff0000ff).substr(0, 200), false},
  };
  for (const auto& c : cases) {
    GdkPixbuf* p = decode(c.jpeg);
    EXPECT_EQ(p != nullptr, c.decodes) << c.name;
    if (p) g_object_unref(p);
  }
  GdkPixbuf* p = decode(cases[0].jpeg);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(p), 64);
  EXPECT_EQ(gdk_pixbuf_get_height(p), 40);
  g_object_unref(p);
}

TEST(NativePaintPoints, AreaPointsBecomeThePagesCssPoints) {
  struct Case {
    double x, y;
    int width, height;
    Metadata m;
    std::pair<double, double> want;
  };
  // In the second case each axis doubles, since 1280/640 and 800/400 are both 2. The last two have
  // a zero size on one side, so the point comes back as given.
  const std::vector<Case> cases = {
      {400, 300, 800, 600, {800, 600, 0, 1}, {400, 300}},
      // A page laid out at 1280×800 shown in half the space.
      {320, 200, 640, 400, {1280, 800, 0, 1}, {640, 400}},
      // No frame yet: the area's own points.
      {12, 34, 800, 600, {}, {12, 34}},
      {5, 5, 0, 0, {800, 600, 0, 1}, {5, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_page(c.x, c.y, c.width, c.height, c.m), c.want) << c.x << "," << c.y;
}

TEST(NativePaintStream, TheStreamIsAskedForAtTheAreasDevicePixels) {
  EXPECT_EQ(screencast(800, 600, 1),
            (json::Value{{"format", "jpeg"}, {"quality", 80}, {"maxWidth", 800}, {"maxHeight", 600}}));
  EXPECT_EQ(screencast(800, 600, 2),
            (json::Value{{"format", "jpeg"}, {"quality", 80}, {"maxWidth", 1600}, {"maxHeight", 1200}}));
}

// A real page painted into an area of a real window.
class NativePaintWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under desktop_session.sh"; }
  void SetUp() override {
    ASSERT_FALSE(chromium::chrome::Installation("unused").Find().empty()) << "no chromium on PATH";
    // The engine's cache lives in the fixture's temporary directory, so each test starts with an
    // empty one.
    engine = test::make_engine(std::filesystem::path(tmp.path) / "cache");
    auto page = engine->open(within(30s), "p1");
    ASSERT_TRUE(page) << page.error().message();
    guest = *page;
    // A popup window bypasses the window manager, so nothing decorates or moves it.
    window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, 400, 300);
    // The area is the window's only child and fills it, so window and area coordinates agree in
    // pixel(). Nothing is shown yet, which lets a test attach the painter before the area is
    // mapped.
    gtk_container_add(GTK_CONTAINER(window), area);
  }
  void TearDown() override {
    // The window goes first: destroying the area releases its painter, which can then still use
    // the open engine.
    if (window) gtk_widget_destroy(window);
    if (engine) engine->close();
  }
  template <class F>
  bool pump_until(F f, std::chrono::milliseconds limit = 10s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      if (f()) return true;
      g_usleep(10'000);
    }
    // One last check after the deadline, for a condition met during the final sleep.
    return f();
  }
  // The colour the screen shows at the area's point.
  std::uint32_t pixel(int x, int y) {
    Display* d = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(window));
    XImage* img = XGetImage(d, GDK_WINDOW_XID(gtk_widget_get_window(window)), x, y, 1, 1, AllPlanes, ZPixmap);
    // A failed read gives 0, black, which none of the colours tested here resemble.
    if (img == nullptr) return 0;
    const auto p = static_cast<std::uint32_t>(XGetPixel(img, 0, 0)) & 0xffffff;
    XDestroyImage(img);
    return p;
  }
  bool shows(std::uint32_t rgb) {
    auto close = [](std::uint32_t a, std::uint32_t b) {
      for (int s = 0; s < 24; s += 8) {
        // JPEG is lossy, so each channel may be off by up to 24: 0xf00a05 still passes for
        // 0xff0000, whose red differs by 15.
        if (std::abs(int((a >> s) & 0xff) - int((b >> s) & 0xff)) > 24) return false;
      }
      return true;
    };
    // The centre and a point near the corner must both match, so a picture covering only part of
    // the area fails.
    return close(pixel(200, 150), rgb) && close(pixel(20, 20), rgb);
  }
  void colour(const char* css) {
    auto r = guest->engine_call(within(5s), "Runtime.evaluate",
                                {{"expression", std::string("document.documentElement.style.background='") + css + "'"}});
    ASSERT_TRUE(r) << r.error().message();
  }

  morvalix::testing::TempDir tmp;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<engine::Guest> guest;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
};

TEST_F(NativePaintWindow, TheAreaShowsThePageLiveWhileMappedOnly) {
  colour("rgb(255, 0, 0)");
  auto painter = attach(area, guest);
  EXPECT_EQ(of(area), painter);
  // Showing the window maps the area, and the map signal starts the stream.
  gtk_widget_show_all(window);
  ASSERT_TRUE(pump_until([&] { return shows(0xff0000); })) << std::hex << pixel(200, 150);
  colour("rgb(0, 0, 255)");
  // The shorter limit checks that a change reaches the screen through the running stream.
  ASSERT_TRUE(pump_until([&] { return shows(0x0000ff); }, 2s)) << std::hex << pixel(200, 150);
  // Each frame is acknowledged: the stream goes on while the page changes.
  const auto before = counts(*painter);
  EXPECT_GT(before.decoded, 0u);
  EXPECT_GT(before.painted, 0u);
  // The frames tell the page's own size, which the area's points map to.
  const auto m = metadata(*painter);
  EXPECT_EQ(m.device_width, engine::kPageWidth);
  // The area's centre has to map to the viewport's centre whatever the viewport's size: 200 of 400
  // is half.
  EXPECT_EQ(to_page(200, 150, 400, 300, m), (std::pair<double, double>{m.device_width / 2, m.device_height / 2}));

  gtk_widget_hide(area);
  (void)pump_until([] { return false; }, 300ms);
  // Counted after 300 ms of running the loop, so the unmap is handled and frames under way have
  // had time to land.
  const auto hidden = counts(*painter).arrived;
  colour("rgb(0, 255, 0)");
  (void)pump_until([] { return false; }, 700ms);
  // At most the frames already on their way when the stream stopped.
  EXPECT_LE(counts(*painter).arrived, hidden + 2) << "frames kept coming while unmapped";
  gtk_widget_show(area);
  // Green was set while the area was hidden, so seeing it proves that mapping again restarted the
  // stream.
  EXPECT_TRUE(pump_until([&] { return shows(0x00ff00); }));
}

}  // namespace
}  // namespace morvalix::desktop::native_browser::paint
