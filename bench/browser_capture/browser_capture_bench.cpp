// One HTML page of 1280x800 CSS pixels at scale 1 into a PNG: through the
// server's renderer (a throwaway Chrome driven over the DevTools pipe, with
// scripts off and every request filtered) and, in the same run, through
// Chromium's own command line (`--headless --screenshot`) on the same file,
// the floor the renderer is measured against. Both start a fresh browser
// with an empty profile each time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench/common/ratio_reporter.h"
#include "common/chromium/chrome.h"
#include "server/internal/browser/render/render.h"
#include "server/internal/projects/exec.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace render = morvalix::browser::render;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// A design screen: a header, a grid of cards with text in the system's
// Liberation fonts, and an inline picture.
std::string page() {
  std::string cards;
  for (int i = 0; i < 12; ++i) {
    cards += "<div class=card><img src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4"
             "nGNg+M8AAAICAQB7CYF4AAAAAElFTkSuQmCC\"><h2>Card " +
             std::to_string(i + 1) + "</h2><p>Plans, runs and reviews of the team, at a glance.</p></div>";
  }
  return "<!doctype html><html><head><style>"
         "body{margin:0;font-family:'Liberation Sans',sans-serif;background:#f5f5f7}"
         "header{height:72px;background:#1d1d1f;color:#fff;font:600 28px 'Liberation Serif',serif;padding:20px}"
         ".grid{display:grid;grid-template-columns:repeat(4,1fr);gap:16px;padding:24px}"
         ".card{background:#fff;border-radius:12px;padding:16px;box-shadow:0 1px 4px rgba(0,0,0,.2)}"
         ".card img{width:100%;height:60px}"
         "</style></head><body><header>Morvalix</header><div class=grid>" +
         cards + "</div></body></html>";
}

std::string chrome_exe() { return morvalix::chromium::chrome::Installation("unused").Find(); }

void BM_RendererCapture(benchmark::State& state) {
  const auto exe = chrome_exe();
  if (exe.empty()) {
    state.SkipWithError("no chromium on PATH");
    return;
  }
  render::Renderer r(render::Options{.Find = [exe] { return exe; }});
  const std::string html = page();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto png = r.Capture(morvalix::Context::Background(), render::Screen{html, kWidth, kHeight, 1});
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!png || png->size() < 1000) {
      state.SkipWithError(png ? "empty picture" : png.error().message().c_str());
      break;
    }
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_RendererCapture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ChromiumScreenshotCLI(benchmark::State& state) {
  const auto exe = chrome_exe();
  if (exe.empty()) {
    state.SkipWithError("no chromium on PATH");
    return;
  }
  morvalix::testing::TempDir dir;
  const auto file = std::filesystem::path(dir.path) / "page.html";
  std::ofstream(file) << page();
  for (auto _ : state) {
    morvalix::testing::TempDir profile;
    const auto shot = std::filesystem::path(profile.path) / "shot.png";
    morvalix::projects::ExecRequest req;
    req.program = exe;
    req.args = {"--headless", "--screenshot=" + shot.string(), "--window-size=" + std::to_string(kWidth) + "," +
                std::to_string(kHeight), "--hide-scrollbars", "--user-data-dir=" + profile.path + "/profile",
                "file://" + file.string()};
    if (::geteuid() == 0) req.args.insert(req.args.begin(), "--no-sandbox");
    req.env = morvalix::projects::current_environment();
    const auto t0 = Clock::now();
    auto res = morvalix::projects::run_program({}, 60s, req);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!res.status || !std::filesystem::exists(shot)) {
      state.SkipWithError("chromium --screenshot failed");
      break;
    }
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_ChromiumScreenshotCLI)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.ms["BM_RendererCapture"];
  const double cli = reporter.ms["BM_ChromiumScreenshotCLI"];
  std::printf("\ncapture %.0f ms = %.2f x chromium --headless --screenshot (%.0f ms); target at most 1.5 x\n", ours,
              cli > 0 ? ours / cli : 0.0, cli);
  benchmark::Shutdown();
  return 0;
}
