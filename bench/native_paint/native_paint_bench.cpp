// A placed 1280×800 guest on a page that repaints every animation frame:
// the frames its area paints per second over 10 s, against the frames per
// second a bare session's screencast of the same page gets when it
// acknowledges each at once, undecoded, one after the other in the same
// run. Target: at least 0.8 of the bare rate.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "apps/desktop/src/native_browser/paint/paint.h"
#include "apps/desktop/src/native_browser/test_support.h"
#include "bench/common/stats.h"
#include "common/chromium/chrome.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
namespace nb = morvalix::desktop::native_browser;
using morvalix::Context;
using Clock = std::chrono::steady_clock;

constexpr auto kRun = 10s;
constexpr int kWidth = 1280;
constexpr int kHeight = 800;

constexpr const char* kAnimation =
    "(() => { let n = 0; const step = () => { n = (n + 7) % 256;"
    " document.documentElement.style.background = `rgb(${n}, ${255 - n}, 128)`;"
    " requestAnimationFrame(step); }; requestAnimationFrame(step); return true; })()";

void pump_for(std::chrono::milliseconds d) {
  for (auto until = Clock::now() + d; Clock::now() < until;) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(1000);
  }
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  if (morvalix::chromium::chrome::Installation("unused").Find().empty()) {
    std::fprintf(stderr, "no chromium on PATH\n");
    return 1;
  }
  morvalix::testing::TempDir tmp;
  auto engine = nb::test::make_engine(std::filesystem::path(tmp.path) / "cache");
  auto page = engine->open(Context::Background().with_timeout(60s), "p1");
  if (!page) {
    std::fprintf(stderr, "open: %s\n", page.error().message().c_str());
    return 1;
  }
  auto guest = *page;
  const auto ctx = [] { return Context::Background().with_timeout(10s); };
  // Placed as the command places it: the viewport at the area's size.
  (void)guest->engine_call(ctx(), "Emulation.setDeviceMetricsOverride",
                           {{"width", kWidth}, {"height", kHeight}, {"deviceScaleFactor", 0}, {"mobile", false}});
  if (!guest->engine_call(ctx(), "Runtime.evaluate", {{"expression", kAnimation}})) {
    std::fprintf(stderr, "animation failed\n");
    return 1;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window), area);
  auto painter = nb::paint::attach(area, guest);
  gtk_widget_show_all(window);
  pump_for(1s);  // the stream under way
  const auto before = nb::paint::counts(*painter);
  const auto start = Clock::now();
  pump_for(kRun);
  const double seconds = morvalix::bench::ms_since(start) / 1000;
  const auto after = nb::paint::counts(*painter);
  gtk_widget_hide(area);
  pump_for(500ms);
  const double painted = static_cast<double>(after.painted - before.painted) / seconds;
  const double arrived = static_cast<double>(after.arrived - before.arrived) / seconds;

  // The bare session: the same page, every frame acknowledged at once.
  auto conn = guest->connection();
  auto frames = conn->Subscribe("Page.screencastFrame", guest->server_session());
  if (!guest->call(ctx(), "Page.startScreencast",
                   {{"format", "jpeg"}, {"quality", 80}, {"maxWidth", kWidth}, {"maxHeight", kHeight}})) {
    std::fprintf(stderr, "bare screencast failed\n");
    return 1;
  }
  auto bare_until = Clock::now() + 1s + kRun;
  std::uint64_t bare = 0;
  Clock::time_point bare_start{};
  while (Clock::now() < bare_until) {
    auto ev = frames->Next(Context::Background().with_timeout(1s));
    if (!ev) continue;
    auto sid = ev->params.find("sessionId");
    if (sid != ev->params.end()) {
      conn->Relay({{"id", 0},
                   {"method", "Page.screencastFrameAck"},
                   {"params", {{"sessionId", *sid}}},
                   {"sessionId", guest->server_session()}},
                  [](std::string) {});
    }
    // The first second warms the stream up, as it did for the area.
    if (bare_until - Clock::now() <= kRun) {
      if (bare == 0) bare_start = Clock::now();
      ++bare;
    }
  }
  const double bare_seconds = morvalix::bench::ms_since(bare_start) / 1000;
  const double bare_rate = bare_seconds > 0 ? static_cast<double>(bare) / bare_seconds : 0;
  (void)guest->call(ctx(), "Page.stopScreencast");

  std::printf("area: %.1f frames painted/s (%.1f arrived/s); bare session: %.1f frames/s\n", painted, arrived,
              bare_rate);
  std::printf("target: painted at least 0.8 x bare (%.1f/s): %s\n", 0.8 * bare_rate,
              painted >= 0.8 * bare_rate ? "met" : "NOT met");
  painter.reset();
  gtk_widget_destroy(window);
  guest->close();
  engine->close();
  return 0;
}
