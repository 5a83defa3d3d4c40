// The updater's commands as the page calls them, in the desktop as it runs:
// the window and its bridge over the real services, the updater's feed a
// TLS stand-in on loopback.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/src/commands/build.h"
#include "apps/desktop/src/shell/program_home_test.h"
#include "apps/desktop/src/shell/run.h"
#include "apps/desktop/src/shell/shell.h"
#include "apps/desktop/src/shell/test_client.h"
#include "apps/desktop/src/updater/commands.h"
#include "apps/desktop/src/updater/model.h"
#include "apps/desktop/src/updater/package/test_keys.h"
#include "apps/desktop/src/updater/updater.h"
#include "apps/desktop/src/lifecycle/health/health.h"
#include "apps/desktop/src/lifecycle/process/child.h"
#include "common/runtime/instance.h"
#include "tests/support/http_standin.h"
#include "tests/support/programs.h"
#include "tests/support/standin.h"
#include "tests/support/test_ca.h"
#include "tests/support/env.h"

namespace morvalix::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;



class UpdaterWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run"; }

  void SetUp() override {
    root_ = home_.open("updater-window", {.instance = "stable"});
  }
  void TearDown() override {
    home_.restore();
    // A desktop's services may still be ending and removing their files.
    std::error_code ec;
    // Files that appear while the tree is being removed can make remove_all fail, so it gets up to
    // 100 tries, 100 ms apart, about ten seconds in all. The error_code form does not throw, and
    // the check after the loop judges the last try alone.
    for (int tries = 0; tries < 100; ++tries) {
      fs::remove_all(root_, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(ec) << ec.message();
  }

  // Resolves the named instance against this test's config directory, so a test can look into
  // "dev" while "stable" is the current one. The name must be one that resolve() accepts, since
  // the result is dereferenced directly.
  fs::path data_dir(const char* instance) const {
    return runtime::Instance::resolve(instance, root_ / "config")->data_dir;
  }

  fs::path root_;
  ProgramHome home_;
};

// The steps share one window and one feed and depend on their order: the preview is read before
// the services start, the status once they are ready, then the history. Another history call in
// between would use up a scripted answer and shift the request indexes checked below.
TEST_F(UpdaterWindow, ThePageReadsTheStatusHistoryAndPreview) {
  testing::TestCa ca;
  testing::HttpStandin feed(testing::StandinTls{ca.cert_file(), ca.key_file()});
  updater::Settings settings;
  settings.identifier = "org.morvalix.test";
  settings.production_identifier = "org.morvalix.shipped";
  // The base URL ends in two slashes on purpose: the requests are later expected at
  // "/api/updates/history", so trailing slashes must be dropped before the path is joined.
  settings.feed = json::parse(R"({"baseUrl":")" + feed.url() + R"(/api/updates//"})");
  settings.ca_file = ca.ca_file();
  auto updater = std::make_shared<updater::Updater>(settings);
  ASSERT_TRUE(updater->setup());

  lifecycle::Runtime rt(root_ / "bin");
  // The command table gets the same Updater the test holds, so what the test changes through
  // updater->lock() shows in the page's next call.
  commands::Table table(commands::build(std::make_shared<NoExit>(), rt, std::make_shared<notify_open::Notifier>(),
                                        std::make_shared<terminal::Registry>(), updater));
  auto folders = web_folders("org.morvalix.test");
  ASSERT_TRUE(folders);
  auto opened = Shell::open(table, *folders);
  ASSERT_TRUE(opened) << opened.error().message();
  WebKitWebView* view = (**opened).view();
  // Until the page has drawn, bridge_call answers not ok with "not ready", so a first successful
  // call shows that later failures come from the commands themselves.
  ASSERT_TRUE(pump_until([&] { return bridge_call(view, "runtime_status")["ok"] == true; }, 30s));

  // The preview: only outside the stable instance, whatever the file holds.
  for (const char* instance : {"stable", "dev"}) {
    fs::create_directories(data_dir(instance));
    std::ofstream(data_dir(instance) / "whatsnew-preview.json") << "[1, 2]";
  }
  EXPECT_EQ(bridge_call(view, "updater_preview"), (json{{"ok", true}, {"value", nullptr}}));
  ::setenv("MORVALIX_INSTANCE", "dev", 1);
  EXPECT_EQ(bridge_call(view, "updater_preview"), (json{{"ok", true}, {"value", json::array({1, 2})}}));
  // A file cut off in the middle of its JSON reads as no preview, ok with null, just like the
  // missing file after it; neither is an error to the page.
  std::ofstream(data_dir("dev") / "whatsnew-preview.json", std::ios::trunc) << "[1, 2";
  EXPECT_EQ(bridge_call(view, "updater_preview"), (json{{"ok", true}, {"value", nullptr}}));
  fs::remove(data_dir("dev") / "whatsnew-preview.json");
  EXPECT_EQ(bridge_call(view, "updater_preview"), (json{{"ok", true}, {"value", nullptr}}));
  ::setenv("MORVALIX_INSTANCE", "stable", 1);

  rt.start();
  json status;
  ASSERT_TRUE(pump_until([&] {
    status = bridge_call(view, "runtime_status");
    // Stops on "error" too, so a failed start is reported at once with its status instead of after
    // the full 120 seconds.
    return status["ok"] == true && (status["value"]["phase"] == "ready" || status["value"]["phase"] == "error");
  }, 120s)) << status.dump();
  ASSERT_EQ(status["value"]["phase"], "ready") << status.dump();

  // Another identifier than the shipped one: not armed, but the history is there.
  updater::model::Snapshot want;
  // Only history differs from a default snapshot. Comparing the whole JSON below therefore also
  // holds every other written field to its default, including ones added later.
  want.history = true;
  auto snapshot = bridge_call(view, "updater_status");
  ASSERT_EQ(snapshot["ok"], true) << snapshot.dump();
  EXPECT_EQ(snapshot["value"]["current_version"], status["value"]["app"]["version"]);
  EXPECT_EQ(snapshot["value"]["enabled"], false);
  EXPECT_EQ(snapshot["value"]["history"], true);
  {
    morvalix::json::Writer enc;
    updater::model::write_json(enc, want);
    EXPECT_EQ(snapshot["value"], json::parse(enc.str()));
  }
  // Neither setup nor reading the status may have contacted the feed; the request counts below
  // start from this zero.
  EXPECT_EQ(feed.count(), 0u);

  // The history of the preferred channel, answered whole.
  feed.script({{.body = R"({"releases":[],"x":1})"},
               {.body = R"({"releases":{}})"},
               {.status = 404, .body = R"({"releases":[]})"},
               {.body = "releases"},
               {.body = R"({"releases":[{"version":"9.0.0","notes":"n"}]})"}});
  // The unknown field "x" must come through, which shows that the feed's body is passed on and not
  // rebuilt from known fields.
  EXPECT_EQ(bridge_call(view, "updater_history"), json::parse(R"({"ok":true,"value":{"releases":[],"x":1}})"));
  // Three different faults give the page the same error: "releases" as an object instead of an
  // array, a 404 whose body would have been valid, and a body that is not JSON.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bridge_call(view, "updater_history"), (json{{"ok", false}, {"value", "history_unavailable"}})) << i;
  }
  updater->lock()->snapshot.preferences.channel = updater::model::Channel::beta;
  auto beta = bridge_call(view, "updater_history");
  EXPECT_EQ(beta["value"]["releases"][0]["version"], "9.0.0") << beta.dump();
  const auto reqs = feed.requests();
  // One good answer, three refused and one for beta make five requests, so each call asks the feed
  // exactly once, with no retry and no cached reply. The size is asserted first because reqs[4] is
  // read below.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].target, "/api/updates/history?channel=stable");
  EXPECT_EQ(reqs[4].target, "/api/updates/history?channel=beta");

  // No feed: the history is not there to ask.
  updater->lock()->history_feed.reset();
  // The error differs from "history_unavailable", and the count staying at five shows that the
  // call was refused without a request.
  EXPECT_EQ(bridge_call(view, "updater_history"), (json{{"ok", false}, {"value", "updater_disabled"}}));
  EXPECT_EQ(feed.count(), 5u);
  // Nor in a desktop whose configuration names none.
  updater::Updater unconfigured{updater::Settings{}};
  ASSERT_TRUE(unconfigured.setup());
  EXPECT_FALSE(unconfigured.lock()->snapshot.history);
  EXPECT_EQ(updater::commands::history(unconfigured).error().message(), "updater_disabled");

  rt.parts()->stopping->store(true);
  rt.stop_active();
}

// The real program, copied beside the services with an "app.json" naming
// the TLS stand-in as its feed; the test CA stands in for the system's
// bundle in a mount namespace of its own, so the program checks the feed as
// it would the vendor's. Only the stable instance checks.
TEST_F(UpdaterWindow, TheShippedProgramChecksItsFeedInTheStableInstanceAlone) {
  // Tries a real bind mount instead of looking for the binary, because bubblewrap can be installed
  // where namespaces are not permitted.
  if (::system("bwrap --dev-bind / / true 2>/dev/null") != 0) GTEST_SKIP() << "bubblewrap cannot run here";
  testing::TestCa ca;
  testing::HttpStandin feed(testing::StandinTls{ca.cert_file(), ca.key_file()});
  feed.respond([](const testing::StandinRequest& r) -> std::optional<testing::StandinAnswer> {
    if (r.target.starts_with("/api/policy")) return testing::StandinAnswer{.body = R"({"min_version":null,"channel":"stable"})"};
    // The update check gets an empty 204, so there is no release for the program to download
    // during the test.
    return testing::StandinAnswer{.status = 204, .body = ""};
  });
  updater::test::Keys keys;
  const auto desktop = root_ / "bin" / "morvalix-desktop";
  fs::copy_file(testing::programs::desktop(), desktop);
  fs::permissions(desktop, fs::perms::owner_all);
  std::ofstream(root_ / "bin" / "app.json") << json{{"plugins",
                                                     {{"halvorekUpdater", {{"baseUrl", feed.url() + "/api"}}},
                                                      {"updater", {{"pubkey", keys.pubkey()}}}}}}
                                                   .dump();
  // The child inherits this process's environment with only the instance replaced. The bind of the
  // certificate bundle must follow the bind of "/", which would otherwise cover it. A failed spawn
  // returns an empty Child, which is why callers assert on pid() before they wait for anything.
  auto run = [&](const char* instance) {
    auto env = lifecycle::process::own_environment();
    env["MORVALIX_INSTANCE"] = instance;
    const std::vector<std::string> args = {"bwrap", "--dev-bind", "/", "/", "--ro-bind", ca.ca_file(),
                                           "/etc/ssl/certs/ca-certificates.crt", desktop.string(), "--background"};
    auto d = lifecycle::process::Child::spawn("/usr/bin/bwrap", args, env, lifecycle::process::Stream::discard,
                                              lifecycle::process::Stream::discard);
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : lifecycle::process::Child();
  };
  auto requests = [&](const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : feed.requests()) n += r.target.starts_with(prefix) ? 1 : 0;
    return n;
  };

  {
    auto d = run("stable");
    ASSERT_GT(d.pid(), 0);
    // Waits for the update check, then counts the policy request without waiting: the policy must
    // have been asked for, once, by the time the check arrives.
    EXPECT_TRUE(testing::eventually([&] { return requests("/api/linux/") == 1; }, 120s));
    EXPECT_EQ(requests("/api/policy?channel=stable"), 1u);
    // The state file gets a wait of its own, as it may be written only after the feed has
    // answered.
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(data_dir("stable") / "updater.json"); }, 30s));
    lifecycle::process::stop(d, 30s);
  }

  // Taken after the stable program was stopped, so any request beyond this count comes from the
  // dev one.
  const auto asked = feed.count();
  auto d = run("dev");
  ASSERT_GT(d.pid(), 0);
  ::setenv("MORVALIX_INSTANCE", "dev", 1);
  // Up with its services, and a few ticks later still silent.
  EXPECT_TRUE(testing::eventually([] { return lifecycle::health::health().has_value(); }, 120s));
  ::setenv("MORVALIX_INSTANCE", "stable", 1);
  // Silence cannot be polled for, so the test gives the running program a fixed time in which a
  // request would show up.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(feed.count(), asked);
  EXPECT_FALSE(fs::exists(data_dir("dev") / "updater.json"));
  lifecycle::process::stop(d, 30s);
}

}  // namespace
}  // namespace morvalix::desktop::shell
