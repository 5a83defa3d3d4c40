/*
 * Runs one guest through its life in a real GTK window with a real Chromium: opened while the
 * window is hidden, sent to a local page, captured, closed, and then refused once the window is
 * destroyed. Calls that wait for an answer run on a worker while the main thread keeps its loop
 * turning, because the views carry their widget steps to that loop. The fixture points the home
 * and XDG folders at a temporary directory.
 */
#include "apps/desktop/src/shell/guest_views.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "apps/desktop/src/native_browser/policy/policy.h"
#include "apps/desktop/src/shell/test_client.h"
#include "common/chromium/cdp.h"
#include "server/internal/browser/browsertest/browsertest.h"
#include "tests/support/process.h"
#include "tests/support/env.h"

namespace morvalix::desktop::shell {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using browser::browsertest::Loopback;

Context within(std::chrono::milliseconds d) { return Context::Background().with_timeout(d); }

// A value the main thread's loop is kept turning for while a worker makes it.
class GuestLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here skips the test body but not TearDown, which therefore checks the
    // views and the engine for null.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under desktop_session.sh";
    ASSERT_FALSE(chromium::chrome::Installation("unused").Find().empty()) << "no chromium on PATH";
    // Saved before they are overwritten, and overwritten before the folders and the shell are
    // made, so that whatever those read from the environment is already the temporary one.
    saved.save({"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"});
    ::setenv("HOME", tmp.path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp.path + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp.path + "/cache").c_str(), 1);
    auto folders = web_folders("org.morvalix.guesttest");
    ASSERT_TRUE(folders);
    ASSERT_TRUE(private_web_folders(*folders));
    auto opened = Shell::open(table, *folders);
    ASSERT_TRUE(opened) << opened.error().message();
    shell = std::move(*opened);
    cache = folders->cache.parent_path();
    views = std::make_shared<GuestViews>(*shell, cache);
    native_browser::engine::Options o;
    o.cache = cache;
    o.page_allowed = native_browser::policy::page_url;
    engine = std::make_unique<native_browser::engine::Engine>(std::move(o));
  }
  void TearDown() override {
    registry.close_all();
    // The condition is never true, so the loop turns for the whole 200 ms and steps posted by the
    // closing can run while the shell still exists.
    pump_until([] { return false; }, 200ms);
    // Before the shell is freed: the views hold a plain pointer to it, and a step still queued
    // must find null instead.
    if (views) views->detach();
    if (engine) engine->close();
    shell.reset();
    saved.restore();
  }

  Result<json::Value> open(const std::string& id, const std::string& project) {
    // On a worker, since opening waits for steps that only the main thread's loop can run; called
    // directly from here it would hold that loop up.
    return pumped(std::async(std::launch::async, [&] {
      return native_browser::open(within(30s), *engine, views, registry, peer, id, project);
    }));
  }

  morvalix::testing::TempDir tmp;
  morvalix::testing::SavedEnv saved;
  commands::Table table{{}};
  std::unique_ptr<Shell> shell;
  stdfs::path cache;
  std::shared_ptr<GuestViews> views;
  std::unique_ptr<native_browser::engine::Engine> engine;
  native_browser::Registry registry;
  native_browser::Peer peer;
};

TEST_F(GuestLayer, AGuestOfAHiddenWindowLoadsAndShowsItsPage) {
  // "main" holds the page under a layer that lets input through.
  ASSERT_NE(shell->layer(), nullptr);
  GtkWidget* overlay = gtk_widget_get_parent(shell->layer());
  ASSERT_TRUE(GTK_IS_OVERLAY(overlay));
  EXPECT_EQ(gtk_widget_get_toplevel(overlay), shell->window());
  EXPECT_EQ(gtk_widget_get_parent(shell->layer()), overlay);
  EXPECT_TRUE(gtk_overlay_get_overlay_pass_through(GTK_OVERLAY(overlay), shell->layer()));
  EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(shell->view())), overlay);

  // Background mode: the window is hidden.
  gtk_widget_hide(shell->window());
  auto r = open("ng_a", "p1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (json::Value{{"native_guest", "ng_a"}}));
  GtkWidget* widget = shell->child("ng_a");
  ASSERT_NE(widget, nullptr);
  EXPECT_TRUE(GTK_IS_DRAWING_AREA(widget));
  EXPECT_EQ(gtk_widget_get_parent(widget), shell->layer());
  // Opening a guest does not show it; that takes a separate show().
  EXPECT_FALSE(gtk_widget_get_visible(widget));
  auto guest = registry.get("ng_a");
  ASSERT_TRUE(guest);
  // The handle is the widget's address as a number, as GuestViews::handle makes it.
  EXPECT_EQ((*guest)->native_handle.load(), reinterpret_cast<std::uintptr_t>(widget));
  EXPECT_EQ((*guest)->page->state().url, native_browser::engine::kInitialPage);
  const auto profile = "--user-data-dir=" + native_browser::engine::directory(cache, "p1").string();
  EXPECT_NE(profile.find("/cef/Agents-"), std::string::npos);

  // No margin and one plain colour, so that the pixel sampled below has a known value.
  Loopback site([](const std::string&) {
    return Loopback::ok("text/html", "<body style='margin:0;background:rgb(255,0,0)'></body>");
  });
  auto page = (*guest)->page;
  auto shot = pumped(std::async(std::launch::async, [&]() -> Result<std::string> {
    if (auto n = page->call(within(10s), "Page.navigate", {{"url", site.url("/red")}}); !n) return fail(n.error());
    // Polls for at most 100 times 50 ms, about 5 s, and then goes on either way; the pixel check
    // below decides. The further 300 ms leave time to paint, which a changed URL alone does not
    // prove.
    for (int i = 0; i < 100 && page->state().url != site.url("/red"); ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    auto s = page->call(within(10s), "Page.captureScreenshot", {{"format", "png"}});
    if (!s) return fail(s.error());
    return chromium::cdp::DecodeBase64(chromium::cdp::String(*s, "data"));
  }));
  ASSERT_TRUE(shot) << shot.error().message();
  auto img = browser::browsertest::DecodePNG(*shot);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 1280);
  // At a width of 1280 the sample is taken in column 640; the page's red comes back fully opaque.
  EXPECT_EQ(img->at(img->width / 2, img->height / 2), (std::array<int, 4>{255, 0, 0, 255}));

  // Closing removes the widget from the layer and reports the guest once.
  registry.close("ng_a");
  // Ends as soon as the widget is gone; the check after it catches the case where the 2 s ran out.
  pump_until([&] { return shell->child("ng_a") == nullptr; }, 2s);
  EXPECT_EQ(shell->child("ng_a"), nullptr);
  int closed = 0;
  // Empties the peer's queue, passing over other records; each matching event adds one, so a
  // missing report and a doubled one both fail.
  while (auto rec = peer.take()) {
    if (auto* e = std::get_if<nativehost::Event>(&*rec)) closed += e->method == "Native.closed";
  }
  EXPECT_EQ(closed, 1);

  // Without the window nothing opens.
  gtk_widget_destroy(shell->window());
  auto missing = open("ng_b", "p1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(native_browser::ErrWindowMissing));
}

}  // namespace
}  // namespace morvalix::desktop::shell
