/*
 * Drives the rows through the command table with no page or bridge between. The test's own thread
 * plays the main thread: the call helper dispatches a command and then turns the main context
 * until the answer is in, while the row waits on a pool worker. A test that dispatches by hand and
 * does not turn the context leaves the posted task unrun, which is how the end of the loop is
 * staged. Answers are compared as exact encoded text, and emitted statuses collect in events_.
 */
#include "apps/desktop/src/sim_view/commands/commands.h"
#include "apps/desktop/src/sim_view/commands/test_loop.h"
#include "apps/desktop/src/sim_view/transport/test_child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace morvalix::desktop::sim_view::commands {
namespace {

using test::pump_for;
using transport::test::threads_named;

using namespace std::chrono_literals;
namespace table = desktop::commands;

struct Answer {
  bool ok = false;
  std::string encoded;
};

// The real rows over a real store, the default main context turned by the
// test as the GTK loop would; the page is a widget in an overlay.
class SimViewCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morvalix-simview-cmd-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under desktop_session.sh";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* overlay = gtk_overlay_new();
    page_ = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(overlay), page_);
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    gtk_widget_show_all(window_);
    // Made on the test's thread, whose id it keeps as the main thread, so work run by pump_for
    // passes the on_main_thread check.
    app_ = std::make_shared<GtkApp>([this](std::string_view p) { events_.emplace_back(p); }, [this] { return page_; });
    views_->bind(app_);
    table_.emplace(rows(views_));
  }
  // The sessions are cleared before the window is destroyed, so that layers go while the page
  // widget they were mounted on still exists. The short pump then lets queued work run out.
  void TearDown() override {
    table_.reset();
    views_->with([](Sessions& all) { all.clear(); });
    gtk_widget_destroy(window_);
    pump_for(20ms);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Dispatches one command and turns the context in 5 ms steps until it is answered. Without those
  // turns the row's posted task would not run.
  Answer call(const std::string& name, const std::string& args = "{}") {
    std::optional<Answer> got;
    table::Resolver r([&](bool ok, std::string encoded) { got = Answer{ok, std::move(encoded)}; });
    EXPECT_TRUE(table_->dispatch(name, nlohmann::json::parse(args), r));
    // Longer than kHostWait, so a mount whose host lookup times out can still deliver its own
    // answer.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!got && std::chrono::steady_clock::now() < end) pump_for(5ms);
    EXPECT_TRUE(got.has_value()) << name << " never answered";
    // A missing answer becomes a failure with empty text, which equals none of the expected
    // constants below, so the comparison in the test fails as well.
    return got.value_or(Answer{});
  }
  std::string open() {
    auto a = call("sim_view_open");
    EXPECT_TRUE(a.ok) << a.encoded;
    return nlohmann::json::parse(a.encoded).at("service_name").get<std::string>();
  }
  // The defaults form a valid mount with a negative x, so a case that changes one argument is
  // refused for that argument alone.
  static std::string mount_args(const std::string& name, pid_t pid, double width = 393, double radius = 40) {
    return nlohmann::json{{"service_name", name},
                          {"helper_pid", pid},
                          {"bounds", {{"x", -20}, {"y", 40}, {"width", width}, {"height", 852}}},
                          {"corner_radius", radius},
                          {"visible", true}}
        .dump();
  }

  std::filesystem::path root_;
  GtkWidget* window_ = nullptr;
  GtkWidget* page_ = nullptr;
  std::shared_ptr<GtkApp> app_;
  std::shared_ptr<SimViews> views_ = std::make_shared<SimViews>();
  std::optional<table::Table> table_;
  // Payloads in the order they were emitted, as raw JSON text.
  std::vector<std::string> events_;
};

// The comparison is on text, so key order and spacing in the encoding count too.
const Answer kInvalid{false, R"({"code":"sim_view_invalid"})"};
const Answer kNotFound{false, R"({"code":"sim_view_not_found"})"};
const Answer kUnavailable{false, R"({"code":"sim_view_unavailable"})"};

bool operator==(const Answer& a, const Answer& b) { return a.ok == b.ok && a.encoded == b.encoded; }
// GoogleTest finds this by its name and argument type and uses it to print both sides of a failed
// comparison.
void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "error ") << a.encoded; }

// No case opens a session. Invalid instead of not found therefore shows that the argument was
// refused before the lookup.
TEST_F(SimViewCommands, ArgumentsAreCheckedBeforeAnySessionIsLookedUp) {
  // One character too long, against the longest name allowed, which gets as far as the lookup.
  const std::string long_name(128, 'a');
  const std::string ok_name(127, 'a');
  struct Case {
    std::string command, args;
    Answer want;
  };
  // Besides bad names, the cases cover a pid of 0 and below, a width of 0, a radius of -0.5,
  // missing fields, and "yes" where a boolean is due.
  const std::vector<Case> cases = {
      {"sim_view_mount", mount_args("a/b", 1), kInvalid},
      {"sim_view_mount", mount_args(long_name, 1), kInvalid},
      {"sim_view_mount", mount_args("", 1), kInvalid},
      {"sim_view_mount", mount_args("never", 0), kInvalid},
      {"sim_view_mount", mount_args("never", -1), kInvalid},
      {"sim_view_mount", mount_args("never", 1, 0), kInvalid},
      {"sim_view_mount", mount_args("never", 1, 10, -0.5), kInvalid},
      {"sim_view_mount", R"({"service_name":"never"})", kInvalid},
      // Valid, but never opened: looked up, then not found.
      {"sim_view_mount", mount_args(ok_name, 1, 10, 0), kNotFound},
      {"sim_view_set_bounds", R"({"service_name":"a b","bounds":{"x":0,"y":0,"width":1,"height":1},"corner_radius":0})",
       kInvalid},
      {"sim_view_set_bounds",
       R"({"service_name":"never","bounds":{"x":0,"y":0,"width":1,"height":-1},"corner_radius":0})", kInvalid},
      {"sim_view_set_bounds",
       R"({"service_name":"never","bounds":{"x":-5,"y":-5,"width":1,"height":1},"corner_radius":0})", kNotFound},
      {"sim_view_set_visible", R"({"service_name":"a:b","visible":true})", kInvalid},
      {"sim_view_set_visible", R"({"service_name":"never","visible":"yes"})", kInvalid},
      {"sim_view_set_visible", R"({"service_name":"never","visible":true})", kNotFound},
      {"sim_view_close", R"({"service_name":"never"})", kNotFound},
      {"sim_view_close", R"({"name":"never"})", kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.want) << c.command << " " << c.args;
}

TEST_F(SimViewCommands, OpenMountAndCloseAViewWhoseHelperIsGone) {
  std::string a = open(), b = open();
  // Searching backwards from position 0 can match only at the start, so this checks the prefix: a
  // fixed part, then this process's id and a dot.
  EXPECT_EQ(a.rfind("dev.morvalix.desktop.simview." + std::to_string(::getpid()) + ".", 0), 0u) << a;
  // Only the difference is checked, because the counter's starting value depends on what ran
  // earlier in the process.
  EXPECT_EQ(std::stoi(b.substr(b.rfind('.') + 1)), std::stoi(a.substr(a.rfind('.') + 1)) + 1);
  // Opened, not mounted: nothing to place.
  EXPECT_EQ(call("sim_view_set_visible", R"({"service_name":")" + a + R"(","visible":false})"), kNotFound);

  // A pid no process has: waiting, then lost after the first idle wait.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The mount succeeds although the helper is gone; the loss is reported afterwards as a status. A
  // second mount is refused as invalid.
  EXPECT_EQ(call("sim_view_mount", mount_args(a, gone)), (Answer{true, "null"}));
  EXPECT_EQ(call("sim_view_mount", mount_args(a, gone)), kInvalid);
  // The lost status needs turns of the loop to arrive.
  pump_for(400ms);
  // Fatal on a mismatch, since the next lines index the vector.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], R"({"service_name":")" + a + R"(","state":"waiting"})");
  EXPECT_EQ(events_[1], R"({"service_name":")" + a + R"(","state":"lost"})");
  // The lost view keeps no layer.
  EXPECT_EQ(call("sim_view_set_bounds",
                 R"({"service_name":")" + a + R"(","bounds":{"x":0,"y":0,"width":1,"height":1},"corner_radius":0})"),
            kNotFound);
  // Losing the helper removed the layer but not the session, so there is still something to close,
  // once.
  EXPECT_EQ(call("sim_view_close", R"({"service_name":")" + a + R"("})"), (Answer{true, "null"}));
  EXPECT_EQ(call("sim_view_close", R"({"service_name":")" + a + R"("})"), kNotFound);
  EXPECT_EQ(threads_named("sim-view-mach"), 0);
}

TEST_F(SimViewCommands, TheExitAndTheEndOfMainCloseEveryView) {
  std::string a = open();
  open();
  // This process stands in for a helper that stays.
  ASSERT_EQ(call("sim_view_mount", mount_args(a, ::getpid())), (Answer{true, "null"}));
  // Two sessions are open and one is mounted, so the single thread belongs to the mount; opening
  // alone starts none.
  EXPECT_EQ(threads_named("sim-view-mach"), 1);
  EXPECT_EQ(call("sim_view_set_visible", R"({"service_name":")" + a + R"(","visible":false})"), (Answer{true, "null"}));
  // Neither of these two events may close anything: the first has another label, the second is of
  // another kind.
  on_event(*views_, RunEvent::window_destroyed, "other");
  on_event(*views_, RunEvent::other);
  views_->with([](Sessions& all) { EXPECT_EQ(all.size(), 2u); });
  on_event(*views_, RunEvent::window_destroyed, "main");
  views_->with([](Sessions& all) { EXPECT_EQ(all.size(), 0u); });
  EXPECT_EQ(threads_named("sim-view-mach"), 0);
  // A fresh session shows that the store still works after being cleared, and gives the exit event
  // something to close.
  open();
  on_event(*views_, RunEvent::exit);
  views_->with([](Sessions& all) { EXPECT_EQ(all.size(), 0u); });
  EXPECT_EQ(events_.size(), 1u);  // the one "waiting"; closing says nothing
}

TEST_F(SimViewCommands, AWaitEndsWhenTheLoopHasEnded) {
  // Posted, never run: the loop is not turned, then it ends.
  std::optional<Answer> got;
  table::Resolver r([&](bool ok, std::string encoded) { got = Answer{ok, std::move(encoded)}; });
  ASSERT_TRUE(table_->dispatch("sim_view_open", nlohmann::json::object(), r));
  // Twice the 50 ms polling step of the wait, so the worker has had time to look at ended() and go
  // on waiting.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.has_value());
  // Only sets a flag and wakes nobody; the worker notices at its next poll, well within the second
  // allowed below.
  app_->end();
  for (int i = 0; i < 100 && !got; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kUnavailable);
  // Here the post itself is refused, so the answer does not depend on a task being run.
  EXPECT_EQ(call("sim_view_close", R"({"service_name":"x"})"), kUnavailable);
}

// Mounting has its own wait for the host, apart from main_thread, so its way out is tested
// separately.
TEST_F(SimViewCommands, AMountInFlightWhenTheLoopEndsIsUnavailable) {
  // The host lookup is posted and never runs; the loop then ends.
  std::optional<Answer> got;
  table::Resolver r([&](bool ok, std::string encoded) { got = Answer{ok, std::move(encoded)}; });
  ASSERT_TRUE(table_->dispatch("sim_view_mount", nlohmann::json::parse(mount_args("x", 1)), r));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.has_value());
  const auto ended = std::chrono::steady_clock::now();
  app_->end();
  for (int i = 0; i < 200 && !got; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kUnavailable);
  // Far below the 5 s of kHostWait, which shows that the wait ended because of the loop and not
  // because its time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 1s);
}

TEST_F(SimViewCommands, WithoutAnApplicationEveryCommandIsUnavailable) {
  // The two calls reach the answer by different paths: opening through the null check in
  // main_thread, mounting through the failed cast in gtk_app.
  views_->bind(nullptr);
  EXPECT_EQ(call("sim_view_open"), kUnavailable);
  EXPECT_EQ(call("sim_view_mount", mount_args("x", 1)), kUnavailable);
}

}  // namespace
}  // namespace morvalix::desktop::sim_view::commands
