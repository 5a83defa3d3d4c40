#include "apps/desktop/src/notify_open/notify_open.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/standin.h"

namespace morvalix::desktop::notify_open {
namespace {

using namespace std::chrono_literals;

// Runs the calling thread's main context (where clicks arrive) until f holds.
bool pump_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10000);
  }
  return true;
}

TEST(NotificationBody, SubtitleAndBodyOnePerLineEscapedOnlyForMarkup) {
  struct Case {
    const char* subtitle;
    const char* body;
    bool markup;
    const char* want;
  } cases[] = {
      {"Run finished", "All green", false, "Run finished\nAll green"},
      {"", "All green", false, "All green"},
      {"Run finished", "", false, "Run finished"},
      {"", "", false, ""},
      {"a & b", "<a href=x>y</a>", true, "a &amp; b\n&lt;a href=x&gt;y&lt;/a&gt;"},
      {"a & b", "<a href=x>y</a>", false, "a & b\n<a href=x>y</a>"},
  };
  for (const auto& c : cases) {
    OsNotice n{.id = "n", .subtitle = c.subtitle, .body = c.body};
    EXPECT_EQ(body_text(n, c.markup), c.want) << c.subtitle << "|" << c.body << "|" << c.markup;
  }
  EXPECT_EQ(click_json({"n1", "open"}), R"({"id":"n1","action":"open"})");
}

// A notification server on the test's session bus: python3-dbusmock's
// notification daemon, which writes every call it gets to a log. Debian's
// own interpreter: the package installs the module for it alone.
class NotificationServer : public ::testing::Test {
 protected:
  void start_server() {
    const std::string script = dir_.path + "/notification-server";
    std::ofstream(script) << "#!/bin/sh\nexec /usr/bin/python3 -m dbusmock --template notification_daemon -l " << log_ << "\n";
    ::chmod(script.c_str(), 0755);
    std::map<std::string, std::string> env;
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    server_.emplace(script, env);
  }
  std::string log() const { return testing::read_file(log_); }
  bool logged(const std::string& needle) {
    return pump_until([&] { return log().find(needle) != std::string::npos; }, 10s);
  }
  // The server's user clicks: the daemon sends the signal as its own.
  void invoke(std::uint32_t server_id, const char* action) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(server_id));
    g_variant_builder_add(&args, "v", g_variant_new_string(action));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
        "EmitSignal", g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked", "us", &args), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << (error ? error->message : "");
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    g_object_unref(bus);
  }

  testing::TempDir dir_;
  std::string log_ = dir_.path + "/calls.log";
  std::optional<testing::Process> server_;
};

TEST_F(NotificationServer, NoticesGoOutAndTheirClicksComeBack) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  Notifier notifier;
  std::vector<Click> clicks;
  notifier.on_click = [&](const Click& c) { clicks.push_back(c); };
  const OsNotice notice{.id = "n1",
                        .title = "Run finished",
                        .subtitle = "tessdrive",
                        .body = "<a href=x>y</a>",
                        .group = "runs",
                        .sound = false,
                        .actions = {{"later", "Later"}}};

  // No server yet: both commands refuse, and the warning comes once.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(notifier.is_bundled());
  auto sent = notifier.send(notice);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(ErrUnbundled));
  auto removed = notifier.remove({"n1"});
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is(ErrUnbundled));
  const std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warned.find("Halvorek notifications need "), 0u) << warned;
  EXPECT_NE(warned.find(" (unbundled sender)\n"), std::string::npos) << warned;
  EXPECT_EQ(warned.find("Halvorek", 1), std::string::npos) << "warned twice: " << warned;

  start_server();
  ASSERT_TRUE(pump_until([&] { return notifier.is_bundled(); }, 30s)) << server_->stderr_text();

  ASSERT_TRUE(notifier.send(notice));
  // This server reads markup, so the body's tags arrive as text.
  ASSERT_TRUE(logged("Notify ")) << log();
  const std::string calls = log();
  for (const char* part : {"\"Halvorek\" 0 \"\" \"Run finished\" \"tessdrive\n&lt;a href=x&gt;y&lt;/a&gt;\"",
                           "[\"default\", \"\", \"later\", \"Later\"]", "\"suppress-sound\": True"}) {
    EXPECT_NE(calls.find(part), std::string::npos) << part << "\n" << calls;
  }

  // The notification itself opens; a button reports its id; another
  // program's notification is not ours to answer.
  invoke(1, "default");
  invoke(1, "later");
  invoke(99, "default");
  ASSERT_TRUE(pump_until([&] { return clicks.size() >= 2; }, 10s));
  pump_until([] { return false; }, 200ms);
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(click_json(clicks[0]), R"({"id":"n1","action":"open"})");
  EXPECT_EQ(click_json(clicks[1]), R"({"id":"n1","action":"later"})");

  // Sent again under its id, the notice replaces the one shown; with sound
  // there is no hint to keep the server quiet.
  OsNotice loud = notice;
  loud.sound = true;
  loud.actions.clear();
  ASSERT_TRUE(notifier.send(loud));
  ASSERT_TRUE(logged("Notify \"Halvorek\" 1 ")) << log();
  EXPECT_NE(log().find("[\"default\", \"\"] {} -1"), std::string::npos) << log();

  // Removal closes what the server shows under its own id; unknown ids are
  // passed over.
  ASSERT_TRUE(notifier.remove({"nosuch", "n1"}));
  ASSERT_TRUE(logged("CloseNotification 1")) << log();
  // Once closed the notice is forgotten: a click on its old number is ignored.
  pump_until([] { return false; }, 200ms);
  invoke(1, "default");
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(clicks.size(), 2u);
}

}  // namespace
}  // namespace morvalix::desktop::notify_open
