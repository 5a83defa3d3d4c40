/*
 * Runs the updater's command rows through a command table. The first test gives the updater
 * nothing but a feed address and shows that a check and a change of preferences leave no trace.
 * The second follows one policy end to end: a TLS feed announces a floor, the updater raises its
 * required flag, and two links carry that flag to the service runtime and to the terminal
 * registry, where new work is refused. It then kills the server to see the flag survive a restart,
 * and lifts the floor by a manual check.
 */
#include "apps/desktop/src/commands/updater.h"

#include "apps/desktop/src/commands/terminal.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/desktop/src/connection/connection.h"
#include "apps/desktop/src/lifecycle/supervisor/supervisor.h"
#include "apps/desktop/src/terminal/registry.h"
#include "apps/desktop/src/updater/commands.h"
#include "apps/desktop/src/updater/package/test_keys.h"
#include "apps/desktop/src/updater/test_support.h"
#include "common/runtime/instance.h"
#include "tests/support/http_client.h"
#include "tests/support/http_standin.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/standin.h"
#include "tests/support/test_ca.h"

namespace morvalix::desktop::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using updater::test::EnvGuard;

// Turns a command's asynchronous answer into a plain return value. The resolver may answer inside
// dispatch or later from a worker, so the mutex is taken only after dispatch returns: holding it
// across the call would deadlock with an answer given on this thread.
std::pair<bool, std::string> call(Table& table, const std::string& name, const json& args) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<bool, std::string>> got;
  EXPECT_TRUE(table.dispatch(name, args, Resolver([&](bool ok, std::string encoded) {
                               std::lock_guard lock(mu);
                               got.emplace(ok, std::move(encoded));
                               cv.notify_all();
                             })));
  std::unique_lock lock(mu);
  cv.wait_for(lock, 60s, [&] { return got.has_value(); });
  // A command that stays silent for 60 s reads as a failure with the text "no answer".
  return got.value_or(std::pair<bool, std::string>{false, "no answer"});
}

TEST(UpdaterRows, AnUnarmedUpdaterChecksNothingAndTakesNoPreferences) {
  updater::test::ConfigHome home;
  testing::HttpStandin feed;
  updater::Settings s;
  // Only the feed is set, with no public key and no identifiers; that leaves the updater disabled,
  // as the refusal below confirms.
  s.feed = json::parse(R"({"baseUrl":"https://127.0.0.1:9/api"})");
  auto u = std::make_shared<updater::Updater>(s);
  ASSERT_TRUE(u->setup());
  Table table(updater_rows(u));
  auto [ok, snapshot] = call(table, "updater_check", json::object());
  ASSERT_TRUE(ok) << snapshot;
  EXPECT_EQ(json::parse(snapshot)["phase"], "idle");
  // The command itself succeeds, so the null time is what proves that no check took place.
  EXPECT_EQ(json::parse(snapshot)["last_checked"], nullptr);
  auto [prefs_ok, prefs] =
      call(table, "updater_preferences", {{"preferences", {{"automatic", false}, {"channel", "beta"}}}});
  EXPECT_FALSE(prefs_ok);
  EXPECT_EQ(prefs, "updater_disabled");
  // The channel is left out. The malformed argument is reported by name even though the updater is
  // disabled, so the shape is judged before the updater's own refusal.
  auto [bad_ok, bad] = call(table, "updater_preferences", {{"preferences", {{"automatic", false}}}});
  EXPECT_FALSE(bad_ok);
  EXPECT_NE(bad.find("preferences"), std::string::npos) << bad;
  EXPECT_FALSE(fs::exists(home.data_dir() / "updater.json"));
}

// The environment as the process was given it at its start, which is what shows whether a server
// was launched with the required flag.
std::map<std::string, std::string> environ_of(pid_t pid) {
  std::map<std::string, std::string> env;
  std::stringstream all(testing::read_file("/proc/" + std::to_string(pid) + "/environ"));
  std::string kv;
  // Entries end in a NUL, not a newline. The split is at the first '=', so "A=b=c" gives the key
  // "A" and the value "b=c".
  while (std::getline(all, kv, '\0')) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// The child's pid, or -1 while the runtime holds no server; the slot is read under its mutex
// because the runtime replaces it when it restarts the server.
pid_t server_pid(lifecycle::Runtime& rt) {
  auto parts = rt.parts();
  std::lock_guard lock(parts->slot_mu);
  if (!parts->slot || !parts->slot->backend.server_child) return -1;
  return parts->slot->backend.server_child->pid();
}

// POST /v1/runs with the app token: 409 while the update is required.
testing::Response start_run() {
  auto c = connection::read();
  // Without a readable connection file there is no address to ask; the default response lets the
  // polls for 409 try again.
  if (!c) return {};
  return testing::request(c->addr, "POST", "/v1/runs",
                          {{"Authorization", "Bearer " + c->token}, {"Content-Type", "application/json"}}, "{}");
}

// The stable desktop's updater over the real services, the feed a TLS
// stand-in whose policy puts the floor above the running version.
TEST(RequiredUpdate, TheServerRefusesWorkFromTheFloorOnAndAfterACrashUntilItIsLifted) {
  // Declared before everything that uses the folder, so it is destroyed last.
  testing::TempDir root;
  fs::create_directories(root.path + "/bin");
  fs::create_directories(root.path + "/home");
  fs::create_symlink(MORVALIX_SERVER_BIN, root.path + "/bin/morvalix-server");
  fs::create_symlink(MORVALIX_RUNNER_BIN, root.path + "/bin/morvalix-runner");
  EnvGuard home("HOME", root.path + "/home");
  EnvGuard config("XDG_CONFIG_HOME", root.path + "/config");
  EnvGuard shell("SHELL", "/bin/sh");
  EnvGuard connection("MORVALIX_CONNECTION_FILE", std::nullopt);
  EnvGuard instance("MORVALIX_INSTANCE", "stable");

  testing::TestCa ca;
  testing::HttpStandin feed(testing::StandinTls{ca.cert_file(), ca.key_file()});
  std::mutex mu;
  std::string policy = R"({"min_version":"99.0.0","channel":"stable"})";
  feed.respond([&](const testing::StandinRequest& r) -> std::optional<testing::StandinAnswer> {
    // The test rewrites the policy while the feed may be answering, hence the lock on both sides.
    std::lock_guard lock(mu);
    if (r.target.starts_with("/api/policy")) return testing::StandinAnswer{.body = policy};
    // Every other request gets an empty 204, so the floor is the only thing the updater learns
    // from this feed.
    return testing::StandinAnswer{.status = 204, .body = ""};
  });
  updater::test::Keys keys;
  updater::Settings settings;
  settings.identifier = runtime::Instance::resolve("stable", {})->identifier;
  settings.production_identifier = settings.identifier;
  settings.feed = json::parse(R"({"baseUrl":")" + feed.url() + R"(/api"})");
  settings.pubkey = keys.pubkey();
  settings.ca_file = ca.ca_file();

  lifecycle::Runtime rt(root.path + "/bin");
  auto terminals = std::make_shared<terminal::Registry>();
  updater::Links links;
  links.update_gate = [terminals](bool flag) { return static_cast<std::uint64_t>(terminals->update_gate(flag)); };
  // The lambda holds its own copy of the runtime; the copies share their state, so a flag set here
  // reaches the services started below.
  links.set_required = [rt](bool required) mutable { rt.set_update_required(required); };
  auto u = std::make_shared<updater::Updater>(settings, links);
  ASSERT_TRUE(u->setup());
  // The floor must be known before the services start: the first server's environment is expected
  // to carry the flag already.
  ASSERT_TRUE(testing::eventually([&] { return u->lock()->snapshot.required; }, 30s));

  rt.start();
  rt.watch();
  ASSERT_TRUE(testing::eventually([&] { return rt.status().phase == "ready" && !rt.launching(); }, 120s))
      << rt.status().error.value_or("");
  const pid_t first = server_pid(rt);
  EXPECT_EQ(environ_of(first)["MORVALIX_UPDATE_REQUIRED"], "1");
  testing::Response refused;
  // The last response is kept in `refused`, so its body can be compared once the poll has ended.
  ASSERT_TRUE(testing::eventually([&] { return (refused = start_run()).status == 409; }, 4s)) << refused.body;
  EXPECT_EQ(json::parse(refused.body), (json{{"code", "update_required"}}));
  auto admitted = terminals->admissible();
  ASSERT_FALSE(admitted);
  EXPECT_TRUE(admitted.error().is(terminal::ErrUpdateRequired)) << admitted.error().message();
  // A spawn needs a channel for its events, which call() does not supply, so this dispatch is
  // written out. Both resolver callbacks are folded into one text that starts with "ok " or "error
  // ".
  Table terminal_table(terminal_rows(terminals));
  struct Sink : Channel {
    bool send(std::string) override { return true; }
  };
  auto sink = std::make_shared<Sink>();
  std::mutex spawn_mu;
  std::condition_variable spawn_cv;
  std::optional<std::string> spawned;
  ASSERT_TRUE(terminal_table.dispatch(
      "term_spawn", {{"onEvent", 1}, {"cwd", root.path + "/home"}, {"cols", 80}, {"rows", 24}},
      Resolver(
          [&](bool ok, std::string encoded) {
            std::lock_guard lock(spawn_mu);
            spawned = (ok ? "ok " : "error ") + encoded;
            spawn_cv.notify_all();
          },
          [&](std::string encoded) {
            std::lock_guard lock(spawn_mu);
            spawned = "error " + encoded;
            spawn_cv.notify_all();
          }),
      [sink](const json&) -> std::shared_ptr<Channel> { return sink; }));
  {
    std::unique_lock lock(spawn_mu);
    spawn_cv.wait_for(lock, 30s, [&] { return spawned.has_value(); });
  }
  ASSERT_TRUE(spawned);
  EXPECT_TRUE(spawned->starts_with("error ")) << *spawned;
  EXPECT_NE(spawned->find("update_required"), std::string::npos) << *spawned;

  // A crash: the server started again is required from its start.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // All conditions must hold in one poll: a pid above 0 rules out a missing child, a pid other
  // than `first` rules out the killed one still in the slot, and the 409 shows that the new server
  // already answers.
  ASSERT_TRUE(testing::eventually([&] {
    const pid_t now = server_pid(rt);
    return now > 0 && now != first && start_run().status == 409;
  }, 60s));
  EXPECT_EQ(environ_of(server_pid(rt))["MORVALIX_UPDATE_REQUIRED"], "1");

  {
    // The scope ends before the check starts: the feed's handler takes the same mutex, and holding
    // it would block the answer the check waits for.
    std::lock_guard lock(mu);
    policy = R"({"min_version":null,"channel":"stable"})";
  }
  // The temporary table lives until the end of this statement, so it outlasts the wait inside
  // call().
  auto [ok, snapshot] = call(*std::make_unique<Table>(updater_rows(u)), "updater_check", json::object());
  ASSERT_TRUE(ok) << snapshot;
  EXPECT_EQ(json::parse(snapshot)["required"], false);
  // Asked once, without polling: when the check has answered, the running server must already have
  // been told. The empty body may be refused for other reasons, so only the 409 is ruled out,
  // along with a status of 0.
  const auto accepted = start_run();
  EXPECT_NE(accepted.status, 409) << accepted.body;
  EXPECT_NE(accepted.status, 0);
  EXPECT_TRUE(terminals->admissible());
  rt.stop();
}

}  // namespace
}  // namespace morvalix::desktop::commands
