#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/browser/browsertest/browsertest.h"
#include "server/internal/browser/render/render.h"

namespace morvalix::browser::render {
namespace {

using namespace std::chrono_literals;
using browsertest::Loopback;

TEST(RenderAllowed, OnlyInlinePicturesAndTheFontHostsOverPlainHTTPS) {
  const std::vector<std::string> hosts{"fonts.example", "files.example"};
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"data:image/png;base64,iVBORw0KGgo=", true},
      {"data:image/svg+xml,<svg/>", true},
      {"https://fonts.example/css2?family=Inter", true},
      {"https://files.example/s/inter/v1/x.woff2", true},
      {"data:text/html,<p>x", false},
      {"http://fonts.example/css2", false},
      {"https://user@fonts.example/css2", false},
      {"https://user:pw@fonts.example/css2", false},
      {"https://fonts.example:8443/css2", false},
      {"https://fonts.example:443/css2", false},
      {"https://fonts.example.evil/css2", false},
      {"https://evil.example/?fonts.example", false},
      {"https://sub.fonts.example/css2", false},
      {"https://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"ws://fonts.example/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Allowed(c.url, hosts), c.want) << c.url;
}

TEST(RenderCapture, RefusesSizesAndScalesOutsideTheRange) {
  bool looked = false;
  Renderer r(Options{.Find = [&] {
    looked = true;
    return std::string("/nonexistent/chromium");
  }});
  struct Case {
    int w, h;
    double scale;
  } cases[] = {{0, 10, 1}, {10, 0, 1}, {-5, 10, 2}, {10, 10, 1.5}, {10, 10, 0}, {10, 10, 4}, {10, 10, -1}};
  for (const auto& c : cases) {
    auto got = r.Capture(Context::Background(), Screen{"<p>x</p>", c.w, c.h, c.scale});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrInvalidSize)) << c.w << "x" << c.h << "@" << c.scale;
    EXPECT_EQ(got.error().message(), "invalid render size");
  }
  EXPECT_FALSE(looked);
}

TEST(RenderCapture, WithoutABrowserIsMissing) {
  // A PATH of folders that hold no browser.
  Renderer r(Options{.Find = [] { return chromium::chrome::FindOn("/nonexistent:/proc/self"); }});
  auto got = r.Capture(Context::Background(), Screen{"<p>x</p>", 10, 10, 1});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(chromium::chrome::ErrChromeMissing));
}

class RenderChrome : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(exe_.empty()) << "no chromium on PATH (dev.sh installs it)"; }
  std::string exe_ = chromium::chrome::Installation("unused").Find();
  Options options() {
    Options o;
    o.Find = [exe = exe_] { return exe; };
    return o;
  }
};

// A 1x1 PNG of pure green.
constexpr const char* kGreenPixel =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNg+M8AAAICAQB7CYF4AAAAAElFTkSuQmCC";

TEST_F(RenderChrome, ExactPixelsNoScriptsNoFetches) {
  Loopback site([](const std::string&) { return Loopback::ok("image/png", ""); });
  const std::string html =
      "<!doctype html><html><body style=\"margin:0;background:#fff\">"
      "<div style=\"position:absolute;left:0;top:0;width:100px;height:50px;background:#f00\"></div>"
      "<img style=\"position:absolute;left:200px;top:0;width:50px;height:50px\" src=\"" +
      std::string(kGreenPixel) +
      "\">"
      "<img style=\"position:absolute;left:0;top:300px;width:50px;height:50px\" src=\"" +
      site.url("/tracker.png") +
      "\">"
      "<script>document.body.style.background = \"#00f\";</script>"
      "</body></html>";
  Renderer r(options());
  auto png = r.Capture(Context::Background(), Screen{html, 390, 844, 3});
  ASSERT_TRUE(png) << png.error().message();
  auto img = browsertest::DecodePNG(*png);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 1170);
  EXPECT_EQ(img->height, 2532);

  using RGBA = std::array<int, 4>;
  EXPECT_EQ(img->at(10, 10), (RGBA{255, 0, 0, 255}));
  // The inline picture is let through and drawn before the capture.
  auto green = img->at(3 * 225, 3 * 25);
  EXPECT_LT(green[0], 30);
  EXPECT_GT(green[1], 200);
  EXPECT_LT(green[2], 30);
  // The script never ran: the page stays white.
  EXPECT_EQ(img->at(900, 2000), (RGBA{255, 255, 255, 255}));
  // The picture on the loopback server was never asked for.
  EXPECT_EQ(site.connections(), 0);
}

TEST_F(RenderChrome, WaitsForAStylesheetToSettle) {
  // The stylesheet's host accepts and gives up after 1.5 s: the page is
  // ready only once the browser has given up on it too.
  Loopback slow(nullptr, 1500ms);
  auto o = options();
  o.FontHosts = {"fonts.test"};
  o.Launch.args = {"--host-resolver-rules=MAP fonts.test 127.0.0.1:" + std::to_string(slow.port())};
  const std::string html =
      "<link rel=\"stylesheet\" href=\"https://fonts.test/css2?family=Slow\">"
      "<body style=\"margin:0\"><div style=\"width:100px;height:50px;background:#f00\"></div></body>";
  Renderer r(o);
  auto png = r.Capture(Context::Background(), Screen{html, 200, 100, 2});
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_GE(slow.connections(), 1);
  EXPECT_EQ(slow.held(), 0) << "captured while the stylesheet was still loading";
  auto img = browsertest::DecodePNG(*png);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 400);
  EXPECT_EQ(img->at(10, 10), (std::array<int, 4>{255, 0, 0, 255}));
}

TEST_F(RenderChrome, FontHostThatNeverAnswersEndsByTheTimeLimit) {
  // The page gets 2 s beyond what a browser start takes on this machine
  // right now (a loaded test machine can take seconds to start one).
  auto t0 = std::chrono::steady_clock::now();
  {
    auto warm = chromium::chrome::Temp(Context::Background().with_timeout(30s), exe_);
    ASSERT_TRUE(warm) << warm.error().message();
  }
  const auto start_cost = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);

  Loopback silent(nullptr);
  auto o = options();
  o.Limit = 2s + 2 * start_cost;
  o.FontHosts = {"fonts.test"};
  // The font host resolves to a loopback listener that accepts and stays silent.
  o.Launch.args = {"--host-resolver-rules=MAP fonts.test 127.0.0.1:" + std::to_string(silent.port())};
  const std::string html =
      "<style>@font-face{font-family:Remote;src:url(https://fonts.test/remote.woff2)}"
      "body{font-family:Remote}</style><p>text</p>";
  Renderer r(o);
  t0 = std::chrono::steady_clock::now();
  auto png = r.Capture(Context::Background(), Screen{html, 200, 100, 1});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(png);
  EXPECT_TRUE(png.error().is(ErrDeadlineExceeded)) << png.error().message();
  EXPECT_NE(png.error().message().find("wait for the page"), std::string::npos) << png.error().message();
  // The time limit, plus the browser's close, which a loaded machine slows
  // as it slows the start.
  EXPECT_LT(took, o.Limit + chromium::chrome::kCloseGrace + 1s + start_cost);
  // The request was let through to the font host.
  EXPECT_GE(silent.connections(), 1);
}

}  // namespace
}  // namespace morvalix::browser::render
