// Frames drawn by the simulator view (the draw task: the pending frame, the
// store, the layer, then the overlay's redraw) from a 1179x2556 surface that
// a writer changes 60 times a second, against the floor: the same cairo
// draw in a bare drawing area of the same size, in the same window, under
// the same X server. One iteration is one frame, queued and drawn. The view
// should keep at least 0.8 of the floor's rate. Run it with a display
// (tests/support/desktop_session.sh).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "apps/desktop/src/sim_view/commands/commands.h"
#include "apps/desktop/src/sim_view/layer/layer.h"
#include "apps/desktop/src/sim_view/runtime/runtime.h"
#include "common/simframe/surface.h"

namespace {

namespace sv = morvalix::desktop::sim_view;
using namespace std::chrono_literals;

// Exactly a third of the surface each way (1179 / 3 = 393, 2556 / 3 = 852), so both loops scale
// the same picture down by the same factor.
constexpr std::uint32_t kWidth = 1179, kHeight = 2556;
constexpr int kViewWidth = 393, kViewHeight = 852;

// What main, the GTK callbacks and the writer thread share. The thread touches only source and
// writing; everything else belongs to the thread that turns the main loop.
struct Scene {
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* page = nullptr;
  GtkWidget* bare = nullptr;
  std::shared_ptr<morvalix::simframe::Surface> source;
  std::optional<sv::transport::Surface> mapped;
  std::atomic<bool> writing{true};
  std::thread writer;
  // A plain int is enough: both draw handlers that raise it run inside the main loop, on the
  // thread that reads it in drawn_once.
  int drawn = 0;
};
Scene* scene = nullptr;

// FALSE lets the draw emission carry on, so counting changes nothing about what is drawn.
gboolean count_draw(GtkWidget*, cairo_t*, gpointer) {
  ++scene->drawn;
  return FALSE;
}

// Paints with the same 40 that BM_SimView puts in its Mount. TRUE ends the emission here.
// Dereferencing mapped relies on main filling it before the window exists.
gboolean bare_draw(GtkWidget* w, cairo_t* cr, gpointer) {
  sv::layer::paint(cr, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w), *scene->mapped, 1, 40,
                   gtk_widget_get_scale_factor(w));
  ++scene->drawn;
  return TRUE;
}

// Turns the loop until one more draw happened.
bool drawn_once(int before) {
  // Callers read the count before queueing the draw; read later, it could already include that
  // draw and the wait would run to its limit. The iteration below blocks, so the deadline is
  // looked at only when something wakes the loop: with main's 100 ms tick, a missing draw is
  // reported after about 2.1 s at the latest.
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (scene->drawn == before) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// The area is visible only while this loop runs, so it adds no drawing to the other one.
void BM_BareDrawingArea(benchmark::State& state) {
  gtk_widget_show(scene->bare);
  for (auto _ : state) {
    const int before = scene->drawn;
    gtk_widget_queue_draw(scene->bare);
    if (!drawn_once(before)) {
      state.SkipWithError("no draw");
      break;
    }
  }
  gtk_widget_hide(scene->bare);
  state.SetItemsProcessed(state.iterations());
}
// Real time, because a frame is mostly waited for in the main loop, and CPU time would leave that
// waiting out.
BENCHMARK(BM_BareDrawingArea)->Repetitions(8)->MinTime(0.5)->UseRealTime();

void BM_SimView(benchmark::State& state) {
  auto app = std::make_shared<sv::commands::GtkApp>([](std::string_view) {}, [] { return scene->page; });
  auto views = std::make_shared<sv::SimViews>();
  auto opened = sv::runtime::open(*views, app);
  if (!opened) {
    state.SkipWithError("open");
    return;
  }
  auto host = sv::layer::resolve(scene->page);
  // The rectangle repeats the margins of 20 and the size request main gives the bare area, so both
  // draw at the same place and size.
  const sv::Mount m{opened->service_name, ::getpid(), {20, 20, kViewWidth, kViewHeight}, 40, true};
  auto mounted = sv::runtime::mount(views, app, m, [&](const sv::Mount& mm) {
    auto l = sv::layer::NativeLayer::make(*host, mm);
    if (!l) return std::expected<std::unique_ptr<sv::Layer>, sv::Error>(std::unexpected(l.error()));
    // Connected while the concrete layer, and so its widget, is still at hand; below it becomes a
    // plain sv::Layer. As an "after" handler it runs once the earlier draw handlers are through,
    // and not at all if one of them returns TRUE.
    g_signal_connect_after((*l)->widget(), "draw", G_CALLBACK(count_draw), nullptr);
    return std::expected<std::unique_ptr<sv::Layer>, sv::Error>(std::move(*l));
  });
  std::shared_ptr<sv::Stream> stream;
  views->with([&](sv::Sessions& all) { stream = all.find(m.service_name)->stream; });
  if (!mounted || !stream) {
    state.SkipWithError("mount");
    return;
  }
  // The same description main imported the surface with; each iteration sends it again unchanged.
  const sv::transport::abi::Info info{1, 0, kWidth, kHeight, 1, scene->source->id(), 1};
  for (auto _ : state) {
    const int before = scene->drawn;
    stream->put({info, *scene->mapped});
    sv::runtime::draw_task(stream, views, m.service_name);
    if (!drawn_once(before)) {
      state.SkipWithError("no draw");
      break;
    }
  }
  // The function is called anew for each repetition and opens its own session, so this one's is
  // dropped first.
  views->with([](sv::Sessions& all) { all.clear(); });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimView)->Repetitions(8)->MinTime(0.5)->UseRealTime();

// Each loop's figure is its best repetition, the one least disturbed by the
// shared machine's other work.
class BestReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Means, medians and the like arrive as runs too; only measured repetitions may compete for
      // the minimum.
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      // function_name carries no suffix for repetitions or minimum time, so all repetitions of a
      // loop share one key, the bare name main looks up.
      auto [it, fresh] = best.try_emplace(r.run_name.function_name, r.GetAdjustedRealTime());
      if (!fresh) it->second = std::min(it->second, r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> best;
};

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run under tests/support/desktop_session.sh\n");
    return 1;
  }
  // mkdtemp fills in the name in place and root points into this array, which is still needed for
  // the removal at the end.
  char tmpl[] = "/tmp/morvalix-sim-view-draw-XXXXXX";
  const char* root = ::mkdtemp(tmpl);
  if (root == nullptr) return 1;
  ::setenv("XDG_RUNTIME_DIR", root, 1);

  Scene s;
  scene = &s;
  auto made = morvalix::simframe::Surface::create(kWidth, kHeight);
  if (!made) return 1;
  s.source = *made;
  s.source->fill(0x3366cc);
  // dup gives the import a descriptor of its own, apart from the one source holds.
  s.mapped = sv::transport::Surface::import(::dup(s.source->fd()), {1, 0, kWidth, kHeight, 1, s.source->id(), 1});
  if (!s.mapped) return 1;
  // The device keeps drawing into the surface, 60 times a second.
  s.writer = std::thread([&s] {
    std::uint32_t colour = 0x3366cc;
    while (s.writing.load()) {
      // Flips the green byte, so the colour alternates between 0x3366cc and 0x3399cc and every
      // fill changes the pixels.
      colour ^= 0x00ff00;
      s.source->fill(colour);
      std::this_thread::sleep_for(std::chrono::microseconds(16667));
    }
  });

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(s.window), 500, 1000);
  s.overlay = gtk_overlay_new();
  s.page = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(s.overlay), s.page);
  s.bare = gtk_drawing_area_new();
  gtk_widget_set_size_request(s.bare, kViewWidth, kViewHeight);
  gtk_widget_set_halign(s.bare, GTK_ALIGN_START);
  gtk_widget_set_valign(s.bare, GTK_ALIGN_START);
  gtk_widget_set_margin_start(s.bare, 20);
  gtk_widget_set_margin_top(s.bare, 20);
  g_signal_connect(s.bare, "draw", G_CALLBACK(bare_draw), nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(s.overlay), s.bare);
  gtk_container_add(GTK_CONTAINER(s.window), s.overlay);
  gtk_widget_show_all(s.window);
  // show_all has just shown the bare area as well; it stays hidden until its own loop.
  gtk_widget_hide(s.bare);
  while (!gtk_widget_get_mapped(s.page)) g_main_context_iteration(nullptr, TRUE);
  // A tick that wakes the loop, so a draw that never comes ends the wait.
  g_timeout_add(
      100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);

  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Mixes the repetitions of both loops, so a slow spell of the machine doesn't fall on one alone.
  // Placed ahead of the caller's arguments, which can still override it.
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  BestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Nanoseconds per frame, or 0 when a filter left the loop out or all its runs failed; then no
  // ratio is printed.
  const double bare = reporter.best["BM_BareDrawingArea"];
  const double view = reporter.best["BM_SimView"];
  if (bare > 0 && view > 0) {
    // Times divide the other way round from rates: 1,000,000 ns bare and 1,250,000 ns for the view
    // are 1000 and 800 frames per second, ratio 0.80. The figure is only printed; the exit code
    // stays 0.
    std::printf(
        "frames drawn by the simulator view: %.0f per second, bare drawing area: %.0f per second, "
        "ratio %.2f (at least 0.8)\n",
        1e9 / view, 1e9 / bare, bare / view);
  }
  benchmark::Shutdown();
  // The thread must be joined before s goes out of scope: it uses s, and destroying a joinable
  // std::thread ends the program. The early returns above all come before it starts.
  s.writing.store(false);
  s.writer.join();
  gtk_widget_destroy(s.window);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
