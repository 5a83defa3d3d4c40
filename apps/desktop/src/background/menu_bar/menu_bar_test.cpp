#include "apps/desktop/src/background/menu_bar/menu_bar.h"

#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <chrono>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_standin.h"
#include "tests/support/process.h"
#include "tests/support/tray_watcher.h"

namespace morvalix::desktop::background {
namespace {

using namespace std::chrono_literals;

bool pump_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(10000);
  }
  return true;
}

std::vector<GtkWidget*> entries(AppIndicator* ind) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(app_indicator_get_menu(ind)));
  for (GList* l = children; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(children);
  return out;
}

std::vector<std::string> labels(AppIndicator* ind) {
  std::vector<std::string> out;
  for (GtkWidget* w : entries(ind)) out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(w)));
  return out;
}

// A window "main" and the tray over it; the page's quit requests counted.
class TrayMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run"; }
  void SetUp() override {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(window_), "main");
    gtk_widget_show(GTK_WIDGET(window_));
  }
  void TearDown() override {
    tray_.reset();
    watcher_.reset();
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  // Without a host answer given: a watcher on the bus that reports a host,
  // so that the tray also finds it there while hidden.
  std::shared_ptr<Tray> make(std::function<bool()> keep = [] { return false; },
                             std::function<bool()> host = nullptr) {
    if (!host) {
      watcher_.emplace();
      EXPECT_TRUE(watcher_->owned());
      host = [] { return true; };
    }
    tray_ = Tray::create(window_, flag_, [this] { ++quits_; }, std::move(keep), std::move(host));
    return tray_;
  }
  bool visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

  GtkWindow* window_ = nullptr;
  MenuBar flag_;
  std::atomic<int> quits_{0};
  std::optional<testing::TrayWatcher> watcher_;
  std::shared_ptr<Tray> tray_;
};

TEST_F(TrayMode, BackgroundStartHidesIntoOneItemWhoseQuitShowsThenAsks) {
  auto tray = make();
  char prog[] = "morvalix-desktop", other[] = "--backgroundx";
  char* plain[] = {prog, other};
  ASSERT_TRUE(tray->setup(2, plain));
  EXPECT_TRUE(visible());
  EXPECT_EQ(tray->indicator(), nullptr);

  char flag[] = "--background";
  char* background[] = {prog, flag};
  ASSERT_TRUE(tray->setup(2, background));
  EXPECT_FALSE(visible());
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window_));
  AppIndicator* ind = tray->indicator();
  ASSERT_NE(ind, nullptr);
  EXPECT_STREQ(app_indicator_get_id(ind), "staff");
  EXPECT_STREQ(app_indicator_get_title(ind), "Halvorek");
  EXPECT_EQ(app_indicator_get_status(ind), APP_INDICATOR_STATUS_ACTIVE);
  EXPECT_EQ(labels(ind), (std::vector<std::string>{"Open Halvorek", "Quit"}));
  // A second hide adds nothing.
  ASSERT_TRUE(tray->hide());
  EXPECT_EQ(tray->indicator(), ind);

  gtk_menu_item_activate(GTK_MENU_ITEM(entries(ind)[1]));
  EXPECT_TRUE(visible());
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(window_));
  EXPECT_EQ(tray->indicator(), nullptr);
  EXPECT_EQ(quits_.load(), 1);
}

TEST_F(TrayMode, OpenBringsTheWindowBackWithTheTextsOfTheLanguage) {
  flag_.turkish = true;
  auto tray = make();
  ASSERT_TRUE(tray->hide());
  ASSERT_NE(tray->indicator(), nullptr);
  EXPECT_EQ(labels(tray->indicator()), (std::vector<std::string>{"Halvorek'u aç", "Çık"}));
  // The texts are fixed when the item is built.
  flag_.turkish = false;
  ASSERT_TRUE(tray->hide());
  EXPECT_EQ(labels(tray->indicator()), (std::vector<std::string>{"Halvorek'u aç", "Çık"}));

  gtk_menu_item_activate(GTK_MENU_ITEM(entries(tray->indicator())[0]));
  EXPECT_TRUE(visible());
  EXPECT_EQ(tray->indicator(), nullptr);
  EXPECT_EQ(quits_.load(), 0);
  // Show without an item only shows the window.
  ASSERT_TRUE(tray->show());
  EXPECT_TRUE(visible());
}

TEST_F(TrayMode, ClosingHidesOnlyWhileTheServerKeepsWorking) {
  std::atomic<bool> keep{true};
  auto tray = make([&] { return keep.load(); });
  tray->close();
  ASSERT_TRUE(pump_until([&] { return tray->indicator() != nullptr; }, 10s));
  EXPECT_FALSE(visible());
  EXPECT_EQ(quits_.load(), 0);

  ASSERT_TRUE(tray->show());
  keep = false;
  tray->close();
  ASSERT_TRUE(pump_until([&] { return quits_.load() == 1; }, 10s));
  pump_until([] { return false; }, 200ms);
  EXPECT_TRUE(visible());
  EXPECT_EQ(tray->indicator(), nullptr);
}

// Without a tray host the window is never hidden, whichever way hide is
// reached: it stays on the taskbar (iconified) and no item is made.
TEST_F(TrayMode, WithoutATrayHostTheWindowStaysOnTheTaskbar) {
  std::atomic<int> asked{0};
  auto tray = make([] { return true; }, [&] {
    ++asked;
    return false;
  });
  tray->close();
  ASSERT_TRUE(pump_until([&] { return asked.load() == 1; }, 10s));
  pump_until([] { return false; }, 200ms);
  EXPECT_TRUE(visible());
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(window_));
  EXPECT_EQ(tray->indicator(), nullptr);
  EXPECT_EQ(quits_.load(), 0);

  char prog[] = "morvalix-desktop", flag[] = "--background";
  char* background[] = {prog, flag};
  ASSERT_TRUE(tray->setup(2, background));
  EXPECT_EQ(asked.load(), 2);
  EXPECT_TRUE(visible());
  EXPECT_EQ(tray->indicator(), nullptr);
  ASSERT_TRUE(tray->show());
  EXPECT_TRUE(visible());
}

// A host that went while the window was in the tray: the next hide takes
// the window out of the tray onto the taskbar.
TEST_F(TrayMode, AHideWithoutAHostTakesTheWindowOutOfTheTray) {
  std::atomic<bool> host{true};
  auto tray = make([] { return true; }, [&] { return host.load(); });
  ASSERT_TRUE(tray->hide());
  EXPECT_FALSE(visible());
  ASSERT_NE(tray->indicator(), nullptr);
  host = false;
  ASSERT_TRUE(tray->hide());
  EXPECT_TRUE(visible());
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(window_));
  EXPECT_EQ(tray->indicator(), nullptr);
}

// The session bus's answer, from a watcher of the test's own.
TEST(TrayHost, OnlyAWatcherThatReportsAHostInTimeCounts) {
  EXPECT_FALSE(tray_host_present()) << "no watcher on the bus";
  struct Case {
    const char* name;
    testing::TrayWatcher::Options options;
    bool want;
  } cases[] = {
      {"host", {.host = true}, true},
      {"no host", {.host = false}, false},
      {"host, answered after 2 s", {.host = true, .delay = 2s}, false},
  };
  for (const auto& c : cases) {
    testing::TrayWatcher watcher(c.options);
    ASSERT_TRUE(watcher.owned()) << c.name;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tray_host_present(), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kHostLimit + 500ms) << c.name;
  }
}

// With a host the item registers with the watcher; when the watcher goes,
// nothing shows the item any more, and the window comes back.
TEST_F(TrayMode, TheWindowComesBackWhenTheWatcherLeaves) {
  testing::TrayWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  tray_ = Tray::create(window_, flag_, [this] { ++quits_; }, [] { return true; });
  tray_->set_icon("dev.morvalix.desktop", "/nonexistent/icons");
  tray_->close();
  ASSERT_TRUE(pump_until([&] { return tray_->indicator() != nullptr; }, 10s));
  EXPECT_FALSE(visible());
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window_));
  EXPECT_STREQ(app_indicator_get_icon(tray_->indicator()), "dev.morvalix.desktop");
  EXPECT_STREQ(app_indicator_get_icon_theme_path(tray_->indicator()), "/nonexistent/icons");
  ASSERT_TRUE(pump_until([&] { return !watcher.items().empty(); }, 10s));
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(watcher.items().size(), 1u);

  watcher.leave();
  ASSERT_TRUE(pump_until([&] { return visible(); }, 10s));
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(window_));
  EXPECT_EQ(tray_->indicator(), nullptr);
  EXPECT_EQ(quits_.load(), 0);
}

// The server's answer on a stand-in that proves itself (or fails to): only
// a boolean keep true keeps the desktop running; the token goes only to a
// listener that passed the proof.
TEST(KeepsRunning, OnlyAProvenServersKeepTrueCounts) {
  // Connection files hold hex tokens.
  const std::string token(64, 'b');
  testing::TempDir dir;
  const std::string file = dir.path + "/connection.json";
  const char* old = std::getenv("MORVALIX_CONNECTION_FILE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("MORVALIX_CONNECTION_FILE", file.c_str(), 1);

  // No connection file: no server to ask.
  EXPECT_FALSE(keeps_running());

  struct Case {
    const char* name;
    testing::StandinAnswer answer;
    bool proven;
    bool want;
  } cases[] = {
      {"keep true", {.body = R"({"keep":true,"reason":"staff"})"}, true, true},
      {"keep false", {.body = R"({"keep":false})"}, true, false},
      {"no keep", {.body = "{}"}, true, false},
      {"keep not a boolean", {.body = R"({"keep":"yes"})"}, true, false},
      {"plain-text 404", {.status = 404, .body = "404 page not found", .content_type = "text/plain"}, true, false},
      {"failed proof", {.body = R"({"keep":true})"}, false, false},
  };
  for (const auto& c : cases) {
    testing::HttpStandin server;
    const std::string url = server.url();
    std::ofstream(file) << R"({"addr":")" << url.substr(url.find("//") + 2) << R"(","token":")" << token << R"("})";
    ::chmod(file.c_str(), 0600);
    const bool proven = c.proven;
    server.respond([&](const testing::StandinRequest& r) { return testing::link_proof_answer(r, token, !proven); });
    server.fallback(c.answer);
    EXPECT_EQ(keeps_running(), c.want) << c.name;
    bool asked = false;
    for (const auto& r : server.requests()) {
      if (r.target != "/v1/staff/background") continue;
      asked = true;
      EXPECT_EQ(r.header("Authorization").value_or("-"), "Bearer " + token) << c.name;
    }
    EXPECT_EQ(asked, c.proven) << c.name;
  }
  if (saved) {
    ::setenv("MORVALIX_CONNECTION_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("MORVALIX_CONNECTION_FILE");
  }
}

}  // namespace
}  // namespace morvalix::desktop::background
