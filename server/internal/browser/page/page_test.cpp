/*
 * Checks which addresses a page may be sent to, how Authorize puts an intent to the permission
 * function carried by the context, and, in a real Chromium, how clicks given in screencast pixels
 * land on the page. The first two tests need no browser. The last one attaches a client, sizes the
 * viewport, loads a button and then waits for a frame of the new size, because the clicks after it
 * are scaled by that frame.
 */
#include "server/internal/browser/page/page.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/chromium/chrome.h"
#include "common/chromium/jpeg.h"

namespace morvalix::browser::page {
namespace {

using namespace std::chrono_literals;

// Each call starts a new deadline, so a slow step does not use up the time of the next one.
Context within(std::chrono::milliseconds d) { return Context::Background().with_timeout(d); }

TEST(PageNavigable, OnlyWebPagesInlineDocumentsAndTheBlankPage) {
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"http://127.0.0.1:8080/", true}, {"https://example.test/a?b", true}, {"data:text/html,<p>x", true},
      {"about:blank", true},            {"file:///etc/passwd", false},      {"chrome://settings", false},
      {"about:config", false},          {"javascript:alert(1)", false},     {"HTTP://x/", false},
      {"", false},                      {"devtools://devtools/x", false},   {"view-source:http://x/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NavigableURL(c.url), c.want) << c.url;
}

TEST(PageAuthorize, AsksTheContextsFunctionWithItsTab) {
  // With no permission function in the context, the intent is let through.
  EXPECT_TRUE(Authorize(Context::Background(), model::Intent{.url = "http://x/"}));
  std::vector<std::pair<std::string, model::Intent>> asked;
  auto ctx = WithTab(WithPermission(Context::Background(),
                                    [&](const Context& c, const model::Intent& i) -> Result<void> {
                                      // Reading the tab from the context passed in shows that the
                                      // function receives the caller's context values.
                                      asked.emplace_back(TabID(c), i);
                                      if (i.download) return fail(Error(model::ErrNotOwner));
                                      return {};
                                    }),
                     "tab_1");
  EXPECT_TRUE(Authorize(ctx, model::Intent{.url = "http://x/"}));
  auto refused = Authorize(ctx, model::Intent{.download = true, .url = "http://x/f"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(model::ErrNotOwner));
  // The refused intent counts too: the function is asked first and its error comes back through
  // Authorize.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].first, "tab_1");
  EXPECT_EQ(asked[1].second.url, "http://x/f");
  EXPECT_EQ(TabID(Context::Background()), "");
}

TEST(PageChrome, PointClicksGoThroughTheScreencastFrame) {
  const auto exe = chromium::chrome::Installation("unused").Find();
  ASSERT_FALSE(exe.empty()) << "no chromium on PATH (dev.sh installs it)";
  auto proc = chromium::chrome::Temp(within(30s), exe);
  ASSERT_TRUE(proc) << proc.error().message();
  auto target = chromium::cdp::NewPage(within(10s), (*proc)->Conn());
  ASSERT_TRUE(target) << target.error().message();
  auto client = Client::Attach(within(10s), (*proc)->SharedConn(), *target);
  ASSERT_TRUE(client) << client.error().message();
  auto& p = **client;
  // Twice the frame's largest side: the frame is half the CSS size.
  ASSERT_TRUE(p.SetViewport(within(10s), 2560, 1600, false, 1));
  ASSERT_TRUE(p.Navigate(within(10s),
                         "data:text/html,<body style='margin:0'><button onclick=\"document.title='clicked'\" "
                         "style='position:absolute;left:100px;top:100px;width:200px;height:100px'>Go</button>"));
  Frame f;
  // On timeout the loop ends with the last frame taken, and the assertions below report what was
  // wrong with it.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    f = p.CurrentFrame(within(5s));
    // The first frames after a resize may still show the old layout.
    if (!f.jpeg.empty() && f.css_width == 2560 && f.width == 1280) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(f.jpeg.empty()) << "no screencast frame";
  EXPECT_EQ(f.width, 1280);
  EXPECT_EQ(f.height, 800);
  // The button's centre in CSS pixels, halved: 200 * 1280 / 2560 = 100 and 150 * 800 / 1600 = 75.
  EXPECT_EQ(p.FramePoint(200, 150), (std::pair{100.0, 75.0}));
  EXPECT_TRUE(chromium::JPEGSize(p.LastScreenshot()));

  std::vector<model::Intent> asked;
  auto ctx = WithPermission(within(10s), [&](const Context&, const model::Intent& i) -> Result<void> {
    asked.push_back(i);
    return {};
  });
  // Refused before permission is asked: the count of one below covers only the valid click.
  EXPECT_TRUE(p.ClickAt(ctx, Click{.X = std::nan(""), .Y = 1}).error().is(model::ErrInvalidRequest));
  // Frame point (100, 75) is CSS (200, 150), inside the button. Taken unscaled it would lie above
  // the button's top edge at 100 and the title would stay as it was.
  ASSERT_TRUE(p.ClickAt(ctx, Click{.X = 100, .Y = 75}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].form_submit);
  EXPECT_EQ(asked[0].url, "");
  // A failed call yields its error message, so the comparison prints the cause.
  auto title = [&] {
    auto v = p.Do(within(5s), "Runtime.evaluate", {{"expression", "document.title"}, {"returnByValue", true}});
    return v ? (*v)["result"].value("value", std::string()) : v.error().message();
  };
  EXPECT_EQ(title(), "clicked");

  // Raw mouse events take the same frame points.
  ASSERT_TRUE(p.Do(within(5s), "Runtime.evaluate", {{"expression", "document.title = 'again'"}}));
  // The title was reset just before, so only a press and release that hit the button can bring
  // "clicked" back.
  for (const char* ev : {"down", "up"}) {
    ASSERT_TRUE(p.Input(within(5s), InputEvent{.Type = "mouse", .Event = ev, .X = 100, .Y = 75}));
  }
  EXPECT_EQ(title(), "clicked");
  for (const InputEvent& bad : {InputEvent{.Type = "mouse", .Event = "drag"}, InputEvent{.Type = "key", .Event = "down"},
                                InputEvent{.Type = "mouse", .Event = "down", .Mods = 16},
                                InputEvent{.Type = "mouse", .Event = "down", .Button = "fourth"},
                                InputEvent{.Type = "mouse", .Event = "wheel", .DY = std::nan("")}}) {
    EXPECT_TRUE(p.Input(within(5s), bad).error().is(model::ErrInvalidRequest)) << bad.Type << " " << bad.Event;
  }
}

}  // namespace
}  // namespace morvalix::browser::page
