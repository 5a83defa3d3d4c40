// The view commands against the real helper: a booted device whose root the
// test paints, shared to a view mounted over a page in a real window.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "apps/desktop/src/sim_view/commands/commands.h"
#include "apps/desktop/src/sim_view/commands/test_loop.h"
#include "apps/desktop/src/sim_view/transport/test_child.h"
#include "common/simdevices/simdevices.h"
#include "common/simframe/frame.h"
#include "common/simframe/port.h"
#include "common/simframe/surface.h"
#include "tessdrive/testing/piped_child.h"
#include "tests/support/programs.h"

namespace morvalix::desktop::sim_view::commands {
namespace {

using test::pump_for;
using test::settle_files;
using transport::test::threads_named;

using namespace std::chrono_literals;
using nlohmann::json;
namespace table = desktop::commands;

constexpr const char* kUdid = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4E";
// The same colour that SetUp gives the paint command as hex digits; pixel() packs a screen pixel
// in this order, so the two compare directly.
constexpr std::uint32_t kPainted = 0x3366cc;
constexpr std::uint32_t kPage = 0xffffff;

// Returning TRUE ends the handling of the signal here, so the page is plain white, the value of
// kPage.
gboolean paint_page(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  return TRUE;
}

// Each test gets its own home folder, window, command table and helper process. Commands go in
// through call(), helper requests through rpc(), and what the view reports back collects in
// events_.
class LiveSimView : public ::testing::Test {
 protected:
  // The environment and devices.json are set up before the helper starts, because a child takes
  // its environment at launch. A failed ASSERT leaves this method early, yet gtest still runs
  // TearDown, which is why that one checks what exists.
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under desktop_session.sh";
    ASSERT_NE(std::string(::morvalix::testing::programs::tessdrive()), "") << "no helper in this build";
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/morvalix-simview-live-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    std::filesystem::create_directories(home_ / "run");
    ::unsetenv("MORVALIX_INSTANCE");
    data_ = home_ / "morvalix";
    std::filesystem::create_directories(simdevices::folder(data_));
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // helper can look for the file. The size matches mount_args: 1179 / 3 = 393 and 2556 / 3 =
    // 852.
    std::ofstream(simdevices::folder(data_) / "devices.json")
        << R"({"devices":[{"udid":")" << kUdid << R"(","name":"Live","width":1179,"height":2556,"scale":3}]})";

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 500, 1000);
    GtkWidget* overlay = gtk_overlay_new();
    page_ = gtk_drawing_area_new();
    g_signal_connect(page_, "draw", G_CALLBACK(paint_page), nullptr);
    gtk_container_add(GTK_CONTAINER(overlay), page_);
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    gtk_widget_show_all(window_);
    // The first callback receives each event as JSON text and stores it parsed; the second hands
    // out the page widget at the moment it is asked.
    app_ = std::make_shared<GtkApp>([this](std::string_view p) { events_.push_back(json::parse(p)); },
                                    [this] { return page_; });
    views_->bind(app_);
    table_.emplace(rows(views_));

    helper_.emplace(::morvalix::testing::programs::tessdrive());
    ASSERT_TRUE(helper_->started());
    ASSERT_EQ(rpc("boot", {{"udid", kUdid}})["result"].value("state", ""), "booted");
    ASSERT_TRUE(rpc("attach", {{"udid", kUdid}})["result"].value("attached", false));
    // Read only after boot and attach have succeeded, since the display number taken from this
    // record goes into the paint command.
    const auto record = simdevices::read_state(data_, kUdid);
    const std::string paint = "DISPLAY=:" + std::to_string(record.display) +
                              " XAUTHORITY=" + (simdevices::device_dir(data_, kUdid) / "cookie").string() + " " +
                              ::morvalix::testing::programs::xprobe() + " paint 3366cc";
    // std::system waits for the command, so the root already has its colour before a test shares
    // the screen.
    ASSERT_EQ(std::system(paint.c_str()), 0) << paint;
  }
  // Sessions are cleared while the window still stands, the helper is stopped next, and the home
  // folder goes last because the device records are read from it in between.
  void TearDown() override {
    table_.reset();
    views_->with([](Sessions& all) { all.clear(); });
    // Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody
    // has waited for still counts as existing.
    if (helper_ && helper_->started() && ::kill(helper_->pid(), 0) == 0) {
      rpc("shutdown", {{"udid", kUdid}});
      helper_->close_input();
      (void)helper_->wait(20s);
    }
    helper_.reset();
    // A helper that was killed leaves its device's processes behind.
    for (const auto& p : simdevices::read_record(data_, kUdid).processes) {
      // A pid can be reused, so the recorded start time must match as well. The check for a
      // positive pid matters because kill() treats 0 and negative values as process groups.
      if (p.pid > 0 && simdevices::start_time(p.pid) == p.start_time) ::kill(p.pid, SIGKILL);
    }
    if (window_ != nullptr) gtk_widget_destroy(window_);
    pump_for(20ms);
    settle_files();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(home_, ec);
  }

  // Sends one request per line and reads lines until one carries the same id, skipping
  // notifications and other replies. The 60 s limit applies to each line, not to the whole wait. A
  // failed write or an ended read gives a null value.
  json rpc(const std::string& method, const json& params) {
    const int id = ++rpc_id_;
    json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    if (!helper_->write(req.dump() + "\n")) return {};
    while (auto line = helper_->read_line(60s)) {
      // With exceptions turned off, a line that is not JSON becomes a discarded value, which is no
      // object and is skipped. A message without an id reads as -1 and cannot match, as ids start
      // at 1.
      json msg = json::parse(*line, nullptr, false);
      if (msg.is_object() && msg.value("id", -1) == id) return msg;
    }
    return {};
  }

  // Dispatches a command and turns the main loop until the resolver is called, since an answer may
  // need the loop to run. After 10 s without one the test is marked failed and the result is false
  // with an empty string.
  std::pair<bool, std::string> call(const std::string& name, const json& args = json::object()) {
    std::optional<std::pair<bool, std::string>> got;
    table::Resolver r([&](bool ok, std::string encoded) { got.emplace(ok, std::move(encoded)); });
    EXPECT_TRUE(table_->dispatch(name, args, r));
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!got && std::chrono::steady_clock::now() < end) pump_for(5ms);
    EXPECT_TRUE(got.has_value()) << name << " never answered";
    return got.value_or(std::pair{false, std::string()});
  }

  // True once at least n events have come, so it cannot notice a surplus. Tests that need an exact
  // count pump a little longer and then compare the size.
  bool pump_until_events(std::size_t n, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (events_.size() < n && std::chrono::steady_clock::now() < end) pump_for(10ms);
    return events_.size() >= n;
  }

  // Pumps first so that queued layout and drawing reach the window. Bytes 33, 66, cc become
  // 0x3366cc; the failure value has its top byte set, so it can equal no real colour.
  std::uint32_t pixel(int x, int y) {
    pump_for(200ms);
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gtk_widget_get_window(window_), x, y, 1, 1);
    if (pb == nullptr) return 0xdeadbeef;
    const guchar* p = gdk_pixbuf_get_pixels(pb);
    std::uint32_t c = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    g_object_unref(pb);
    return c;
  }

  // Opens a view and has the helper share the device's screen there.
  std::string shared() {
    auto opened = call("sim_view_open");
    EXPECT_TRUE(opened.first) << opened.second;
    std::string name = json::parse(opened.second).at("service_name");
    json share = rpc("startSurfaceShare", {{"udid", kUdid}, {"serviceName", name}});
    // The reply must name the helper's own pid, the one the tests pass to the mount as the
    // expected sender.
    EXPECT_EQ(share["result"].value("pid", 0), helper_->pid()) << share.dump();
    return name;
  }
  // In window coordinates the view covers x from -20 to 373 and y from 40 to 892, so its left 20
  // pixels are cut off. The pixel checks rely on these edges.
  json mount_args(const std::string& name, pid_t pid) {
    return {{"service_name", name},
            {"helper_pid", pid},
            {"bounds", {{"x", -20}, {"y", 40}, {"width", 393}, {"height", 852}}},
            {"corner_radius", 40},
            {"visible", true}};
  }

  std::filesystem::path home_, data_;
  GtkWidget* window_ = nullptr;
  GtkWidget* page_ = nullptr;
  std::shared_ptr<GtkApp> app_;
  std::shared_ptr<SimViews> views_ = std::make_shared<SimViews>();
  std::optional<table::Table> table_;
  std::vector<json> events_;
  std::optional<tessdrive::testing::PipedChild> helper_;
  int rpc_id_ = 0;
};

TEST_F(LiveSimView, TheDeviceScreenLiveOverThePageUntilTheHelperDies) {
  std::string name = shared();
  EXPECT_EQ(name.rfind("dev.morvalix.desktop.simview." + std::to_string(::getpid()) + ".", 0), 0u) << name;
  // Placing before the mount finds nothing.
  EXPECT_EQ(call("sim_view_set_bounds", {{"service_name", name},
                                         {"bounds", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}},
                                         {"corner_radius", 0}}),
            (std::pair<bool, std::string>{false, R"({"code":"sim_view_not_found"})"}));
  EXPECT_EQ(call("sim_view_mount", mount_args(name, helper_->pid())), (std::pair<bool, std::string>{true, "null"}));
  // A name that is already mounted is refused with a different code than an unknown one.
  EXPECT_EQ(call("sim_view_mount", mount_args(name, helper_->pid())),
            (std::pair<bool, std::string>{false, R"({"code":"sim_view_invalid"})"}));
  ASSERT_TRUE(pump_until_events(2)) << json(events_).dump();
  EXPECT_EQ(events_[0], (json{{"service_name", name}, {"state", "waiting"}}));
  EXPECT_EQ(
      events_[1],
      (json{
          {"service_name", name}, {"state", "live"}, {"width", 1179}, {"height", 2556}, {"orientation", "portrait"}}));
  // The painted screen inside the rounded rectangle, the page at its corner
  // and beside it.
  EXPECT_EQ(pixel(150, 400), kPainted);
  // The top right corner's arc has its centre at (333, 80) and radius 40. This point is about 55
  // away from it, outside the rounding, though inside the view's rectangle.
  EXPECT_EQ(pixel(372, 41), kPage);
  // Right of the view's edge at 373 but still within the 500 wide window.
  EXPECT_EQ(pixel(450, 400), kPage);

  ASSERT_TRUE(rpc("rotate", {{"udid", kUdid}, {"orientation", "landscape_left"}}).contains("result"));
  ASSERT_TRUE(pump_until_events(3)) << json(events_).dump();
  EXPECT_EQ(events_[2]["state"], "live");
  EXPECT_EQ(events_[2]["orientation"], "landscape_left");
  // Time for a surplus event to show up: the turn must be reported exactly once.
  pump_for(300ms);
  EXPECT_EQ(events_.size(), 3u) << json(events_).dump();

  EXPECT_EQ(call("sim_view_set_visible", {{"service_name", name}, {"visible", false}}),
            (std::pair<bool, std::string>{true, "null"}));
  // Hiding uncovers the page, and showing brings the picture back. Neither adds an event, as the
  // next one checked is still at index 3.
  EXPECT_EQ(pixel(150, 400), kPage);
  EXPECT_EQ(call("sim_view_set_visible", {{"service_name", name}, {"visible", true}}),
            (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(pixel(150, 400), kPainted);

  ::kill(helper_->pid(), SIGKILL);
  ASSERT_TRUE(pump_until_events(4)) << json(events_).dump();
  EXPECT_EQ(events_[3], (json{{"service_name", name}, {"state", "lost"}}));
  // A lost view stops covering the page even before it is closed.
  EXPECT_EQ(pixel(150, 400), kPage);
  pump_for(300ms);
  EXPECT_EQ(events_.size(), 4u);

  EXPECT_EQ(call("sim_view_close", {{"service_name", name}}), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(call("sim_view_close", {{"service_name", name}}),
            (std::pair<bool, std::string>{false, R"({"code":"sim_view_not_found"})"}));
  // Checked after the close, when no thread of that name may remain in the process.
  EXPECT_EQ(threads_named("sim-view-mach"), 0);
}

TEST_F(LiveSimView, AnotherSenderIsRejectedAndTheViewKeepsWaiting) {
  auto opened = call("sim_view_open");
  ASSERT_TRUE(opened.first);
  std::string name = json::parse(opened.second).at("service_name");
  // The helper lives, but the view expects it as the only sender: this
  // process's own frames are refused.
  ASSERT_EQ(call("sim_view_mount", mount_args(name, helper_->pid())), (std::pair<bool, std::string>{true, "null"}));
  ::testing::internal::CaptureStderr();
  // The fork gives a sender with a different pid. The child leaves through _exit, so gtest's and
  // the parent's exit handlers do not run in the copy, and each nonzero code tells which step
  // failed.
  pid_t other = ::fork();
  if (other == 0) {
    // A well-formed first frame with its surface, from the wrong process.
    std::uint32_t port = 0;
    if (simframe::sim_lookup(name.c_str(), &port) != 0) ::_exit(2);
    auto surface = simframe::Surface::create(4, 4);
    if (!surface) ::_exit(3);
    simframe::sim_frame f{};
    f.sequence = 1;
    f.media_time = simframe::media_time();
    f.width = 4;
    f.height = 4;
    f.orientation = 1;
    f.surface_id = (*surface)->id();
    f.has_surface = 1;
    if (simframe::sim_send(port, surface->get(), f) != 0) ::_exit(4);
    ::sleep(1);
    ::_exit(0);
  }
  // This wait does not turn the main loop; whatever was queued for it runs in the pump that
  // follows.
  int st = 0;
  ::waitpid(other, &st, 0);
  pump_for(300ms);
  std::string err = ::testing::internal::GetCapturedStderr();
  // Exit code 0 means that the lookup, the surface and the send all worked, so the refusal
  // happened on the receiving side.
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(err.find("sim_view rejected=Pid"), std::string::npos) << err;
  // Only the event from the mount: the refused frame neither made the view live nor ended it.
  ASSERT_EQ(events_.size(), 1u) << json(events_).dump();
  EXPECT_EQ(events_[0]["state"], "waiting");
}

}  // namespace
}  // namespace morvalix::desktop::sim_view::commands
