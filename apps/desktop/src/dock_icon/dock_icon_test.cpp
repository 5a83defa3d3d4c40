/*
 * Checks the icon code from the refusals to the hand-over between threads. The fixture opens a GTK
 * window with the name the icon code looks for, and reads the outcome back from the window, from
 * GTK's default list and from the X server itself. Its tests need a display and are skipped
 * without one.
 */
#include "apps/desktop/src/dock_icon/dock_icon.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/src/app_icon/app_icon.h"

// Last: Xlib's macros (Status, None, Bool) would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace morvalix::desktop::dock_icon {
namespace {

// Icons are told apart by their width alone, so a plain fill is enough.
std::vector<std::uint8_t> png_of(int width, int height) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(p, 0x3366ccff);
  gchar* buf = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buf, &size, "png", nullptr, nullptr));
  std::vector<std::uint8_t> out(buf, buf + size);
  g_free(buf);
  g_object_unref(p);
  return out;
}

// A window named "main", as the shell names its own.
class DockIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves window_ null, and TearDown still runs after it, which is why the window is
    // checked there.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, "main");
  }
  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    // The default list belongs to the whole process and would carry over into the next test.
    gtk_window_set_default_icon_list(nullptr);
  }
  int icon_width() const {
    GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(window_));
    return icon ? gdk_pixbuf_get_width(icon) : 0;
  }
  // The widths of the window's icon list as the X server holds it
  // (_NET_WM_ICON: width, height, then the pixels, per icon).
  std::vector<long> x_icon_widths() const {
    // The property exists only once the window is realized; the loop and the sync then push GTK's
    // pending work through to the server before it is read.
    gtk_widget_show(window_);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    gdk_display_sync(gdk_display_get_default());
    Display* d = gdk_x11_get_default_xdisplay();
    const ::Window w = GDK_WINDOW_XID(gtk_widget_get_window(window_));
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> widths;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) != Success || !data) {
      return widths;
    }
    // Xlib returns 32-bit properties as an array of C longs, whatever the size of a long.
    const long* v = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i + 2 <= count;) {
      widths.push_back(v[i]);
      // Skips the two header values and the pixels: a 32x32 icon takes 2 + 1024 = 1026 entries, so
      // the next width is at i + 1026.
      i += 2 + static_cast<unsigned long>(v[i] * v[i + 1]);
    }
    XFree(data);
    std::sort(widths.begin(), widths.end());
    return widths;
  }
  static int default_width() {
    GList* list = gtk_window_get_default_icon_list();
    const int w = list ? gdk_pixbuf_get_width(GDK_PIXBUF(list->data)) : 0;
    // Only the list is freed; the images still belong to GTK.
    g_list_free(list);
    return w;
  }
  GtkWidget* window_ = nullptr;
};

TEST_F(DockIcon, RefusesWhatIsTooLargeOrNoPng) {
  auto signature_and_garbage = png_of(4, 4);
  // The first eight bytes stay, so this case passes the signature comparison and is refused by the
  // decoder.
  std::fill(signature_and_garbage.begin() + 8, signature_and_garbage.end(), 0x41);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string_view want;
  };
  // The first case is both too large and no PNG; expecting the size error pins the order of the
  // two checks.
  const Case cases[] = {
      {"one byte over the limit, no PNG at all", std::vector<std::uint8_t>(kMaxBytes + 1, 0), ErrTooLarge.text},
      {"at the limit, no PNG", std::vector<std::uint8_t>(kMaxBytes, 0), ErrNotPng.text},
      {"seven bytes", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}, ErrNotPng.text},
      {"the signature, then garbage", signature_and_garbage, ErrNotPng.text},
  };
  for (const auto& c : cases) {
    auto r = set_dock_icon(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(icon_width(), 0);
}

TEST(AppIcon, TheEmbeddedSetDecodesAtItsSizes) {
  ASSERT_EQ(app_icon::pngs().size(), 3u);
  GList* list = app_icon::pixbufs();
  std::vector<int> sizes;
  for (GList* l = list; l; l = l->next) {
    EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(l->data)), gdk_pixbuf_get_height(GDK_PIXBUF(l->data)));
    sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(l->data)));
  }
  // The caller owns the list and a reference to each image.
  g_list_free_full(list, g_object_unref);
  EXPECT_EQ(sizes, (std::vector<int>{32, 128, 256}));
}

TEST_F(DockIcon, APngBecomesTheIconAndNoBytesBringTheProgramsOwnBack) {
  ASSERT_TRUE(set_dock_icon(png_of(32, 32)));
  EXPECT_EQ(icon_width(), 32);
  EXPECT_EQ(default_width(), 32);
  // A window opened later gets it too.
  GtkWidget* later = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GList* icons = gtk_window_get_default_icon_list();
  EXPECT_EQ(g_list_length(icons), 1u);
  g_list_free(icons);
  gtk_widget_destroy(later);

  EXPECT_EQ(x_icon_widths(), (std::vector<long>{32}));

  ASSERT_TRUE(set_dock_icon({}));
  EXPECT_EQ(icon_width(), 0);
  // The embedded set also starts with 32, the width of the PNG just replaced, so this line alone
  // cannot tell them apart; the three widths on the X server do.
  EXPECT_EQ(default_width(), 32);
  EXPECT_EQ(x_icon_widths(), (std::vector<long>{32, 128, 256}));
}

TEST_F(DockIcon, AnotherThreadHandsTheJobToTheMainThread) {
  std::atomic<bool> done{false};
  Result<void> answer = fail(std::string("no answer"));
  std::thread worker([&] {
    answer = set_dock_icon(png_of(48, 48));
    done = true;
  });
  // The main thread's loop runs the job, as the window's loop would.
  for (int i = 0; i < 1000 && !done; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(5'000);
  }
  worker.join();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(icon_width(), 48);
}

}  // namespace
}  // namespace morvalix::desktop::dock_icon
