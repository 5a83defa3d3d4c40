// The install as the desktop runs it: the updater wired to the real server,
// runner and terminals, the feed a TLS stand-in serving a signed archive of
// a copy of the install folder, the install folder a temporary one whose
// services are links to the built programs. The App records the relaunch
// and the exit instead of ending the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "apps/desktop/src/commands/terminal.h"
#include "apps/desktop/src/commands/updater.h"
#include "apps/desktop/src/connection/connection.h"
#include "apps/desktop/src/terminal/server/leases.h"
#include "apps/desktop/src/updater/install.h"
#include "apps/desktop/src/updater/package/test_keys.h"
#include "apps/desktop/src/updater/test_app.h"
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
using json = nlohmann::json;
using namespace std::chrono_literals;
using updater::test::EnvGuard;
using updater::test::RecordingApp;

// The tests do not look at terminal output, so the sink reports each event as taken.
struct NoSink : terminal::EventSink {
  bool send(const terminal::Event&) override { return true; }
};

// Dispatches a row and blocks until its resolver answers. The resolver's second callback brings no
// flag and is recorded as a failure; silence for 60 seconds comes back as a failure reading "no
// answer", which the callers print.
std::pair<bool, std::string> call(Table& table, const std::string& name, const json& args = json::object()) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<bool, std::string>> out;
  const bool found = table.dispatch(name, args,
                                    Resolver(
                                        [&](bool ok, std::string encoded) {
                                          std::lock_guard lock(mu);
                                          out = {ok, std::move(encoded)};
                                          cv.notify_all();
                                        },
                                        [&](std::string encoded) {
                                          std::lock_guard lock(mu);
                                          out = {false, std::move(encoded)};
                                          cv.notify_all();
                                        }),
                                    {});
  EXPECT_TRUE(found) << name;
  std::unique_lock lock(mu);
  cv.wait_for(lock, 60s, [&] { return out.has_value(); });
  return out.value_or(std::pair{false, std::string("no answer")});
}

// Reads the connection again on each call, since address and token may differ after the services
// were started anew. With no connection to read, the caller gets a default Response.
testing::Response server_call(const std::string& method, const std::string& target, const std::string& body) {
  auto c = connection::read();
  if (!c) return {};
  return testing::request(c->addr, method, target,
                          {{"Authorization", "Bearer " + c->token}, {"Content-Type", "application/json"}}, body);
}

// GET /v1/update/state with the app's token: the server's side of the drain.
json server_state() {
  // Gives null when the connection cannot be read or the status is not 200. value() throws on
  // anything but an object, so right after a restart is_object() has to be asked first.
  auto c = connection::read();
  if (!c) return {};
  auto r = testing::request(c->addr, "GET", "/v1/update/state", {{"Authorization", "Bearer " + c->token}}, "");
  if (r.status != 200) return {};
  return json::parse(r.body, nullptr, false);
}

// The slot is read under its mutex because the runtime's own threads may replace it meanwhile. It
// gives -1 when there is no slot or no runner in it, so a result must be checked before it is used
// as a signal's target.
pid_t runner_pid(lifecycle::Runtime& rt) {
  auto parts = rt.parts();
  std::lock_guard lock(parts->slot_mu);
  if (!parts->slot || !parts->slot->backend.runner_child) return -1;
  return parts->slot->backend.runner_child->pid();
}

// Works as runner_pid does; a pid taken before an action and compared after it tells whether the
// service was left running or replaced.
pid_t server_pid(lifecycle::Runtime& rt) {
  auto parts = rt.parts();
  std::lock_guard lock(parts->slot_mu);
  if (!parts->slot || !parts->slot->backend.server_child) return -1;
  return parts->slot->backend.server_child->pid();
}

// Holds a whole desktop in a temporary folder. The constructor lays out the install folder and the
// feed's answers; a test then calls archive() and after it start(), because the check at set-up
// already fetches what the feed serves. From there the tests drive the table's rows and watch
// three places: the updater's snapshot, the server's state and the calls recorded by the App.
class DesktopInstall : public ::testing::Test {
 protected:
  // The certificate files have to exist before the feed starts, which holds because ca_ is
  // declared ahead of feed_.
  DesktopInstall() : feed_(testing::StandinTls{ca_.cert_file(), ca_.key_file()}) {
    for (const char* d : {"/home", "/tools", "/standin"}) fs::create_directories(root_.path + d);
    // The stand-in `claude` on the login shell's PATH, where the runner looks.
    testing::write_file(root_.path + "/tools/claude",
                        std::string("#!/bin/sh\nexec ") + MORVALIX_STANDIN_PATH + "/claude \"$@\"\n");
    ::chmod((root_.path + "/tools/claude").c_str(), 0755);
    // A login shell reads .profile from HOME, which the fixture points here.
    testing::write_file(root_.path + "/home/.profile", "export PATH=" + root_.path + "/tools:$PATH\n");
    fs::create_directories(install_);
    // Links, so the services run from the install folder without the built programs being copied.
    fs::create_symlink(MORVALIX_SERVER_BIN, install_ / "morvalix-server");
    fs::create_symlink(MORVALIX_RUNNER_BIN, install_ / "morvalix-runner");
    testing::write_file((install_ / "morvalix-desktop").string(), "#!/bin/sh\n");
    ::chmod((install_ / "morvalix-desktop").c_str(), 0755);
    // The answers are given while the test goes on, so archive_ is read under the mutex. The
    // handler is set before there is an archive and looks at it only when asked.
    feed_.respond([this](const testing::StandinRequest& r) -> std::optional<testing::StandinAnswer> {
      std::lock_guard lock(mu_);
      if (r.target.starts_with("/api/policy")) {
        // No minimum version, so the update is offered but not required.
        return testing::StandinAnswer{.body = R"({"min_version":null,"channel":"stable"})"};
      }
      if (r.target.starts_with("/api/linux/")) {
        // The feed says 9.9.9 whatever the archive's app.json says, and signs the bytes held at
        // that moment. A test can so serve a properly signed package whose own version disagrees.
        return testing::StandinAnswer{.body = R"({"version":"9.9.9","url":")" + feed_.url() +
                                              R"(/archive","signature":")" + keys_.sign(archive_) + "\"}"};
      }
      if (r.target == "/archive") {
        return testing::StandinAnswer{.body = archive_, .content_type = "application/octet-stream"};
      }
      return testing::StandinAnswer{.status = 404, .body = "{}"};
    });
  }

  // The archive: a copy of the install folder, its programs small scripts,
  // app.json of version and a marker.
  void archive(const std::string& version) {
    // The version goes into app.json alone. The marker does not exist in the first install folder,
    // so finding it there later proves that the folders were swapped.
    const auto copy = fs::path(root_.path) / "copy";
    fs::create_directories(copy);
    for (const char* p : {"morvalix-desktop", "morvalix-server", "morvalix-runner"}) {
      testing::write_file((copy / p).string(), "#!/bin/sh\n");
      ::chmod((copy / p).c_str(), 0755);
    }
    testing::write_file((copy / "app.json").string(), R"({"version":")" + version + R"("})");
    testing::write_file((copy / "marker").string(), "9.9.9");
    const auto file = fs::path(root_.path) / "update.tar.xz";
    // With -C and a final dot the files sit at the top of the archive, without the name of the
    // copied folder.
    ASSERT_EQ(std::system(("tar -C '" + copy.string() + "' -cJf '" + file.string() + "' .").c_str()), 0);
    // Taken only for the assignment, after tar has finished, so that the feed's handler is not
    // held up.
    std::lock_guard lock(mu_);
    archive_ = testing::read_file(file.string());
  }

  // The desktop's parts as the shell makes them, the services started and
  // the update staged by the check at set-up.
  void start() {
    // The order breaks a circle: the registry needs the admission, the updater needs the registry,
    // and the admission needs the updater. The admission is therefore made empty with the fixture
    // and attached to the updater afterwards.
    terminal::Config config;
    config.leases = std::make_shared<terminal::server::ServerLeases>();
    config.admission = admission_;
    terminals_ = std::make_shared<terminal::Registry>(std::move(config));
    updater::Settings s;
    s.identifier = runtime::Instance::resolve("stable", {})->identifier;
    s.production_identifier = s.identifier;
    s.feed = json::parse(R"({"baseUrl":")" + feed_.url() + R"(/api"})");
    s.pubkey = keys_.pubkey();
    s.ca_file = ca_.ca_file();
    s.install_dir = install_;
    // A space and both kinds of quote, which the relaunch has to hand on as one argument.
    s.arguments = {"--background", "it's \"quoted\""};
    u_ = std::make_shared<updater::Updater>(s, updater_links(rt_, terminals_, app_));
    admission_->attach(u_);
    // confirm_quit is given the App and the runtime but no updater, so the App has to hold it.
    app_->updater = u_;
    table_ = std::make_unique<Table>(updater_rows(u_));
    rt_.start();
    rt_.watch();
    // The services must be up, with no launch still running, before the updater is set up.
    ASSERT_TRUE(testing::eventually([&] { return rt_.status().phase == "ready" && !rt_.launching(); }, 120s))
        << rt_.status().error.value_or("");
    ASSERT_TRUE(u_->setup());
    // This ready is the updater's phase, not the runtime's: the package has been fetched and
    // staged, and a restart can be asked for.
    ASSERT_TRUE(testing::eventually([&] { return u_->lock()->snapshot.phase == updater::model::Phase::ready; }, 60s))
        << u_->lock()->snapshot.error.value_or("");
  }

  // Returns an empty id on failure, because ASSERT_TRUE cannot be used in a function that returns
  // a value.
  std::string open_terminal() {
    terminal::Options o;
    o.cwd = root_.path + "/home";
    auto info = terminals_->spawn(o, std::make_shared<NoSink>());
    EXPECT_TRUE(info) << info.error().message();
    return info ? info->id : std::string();
  }

  // Returns a copy, so the updater's lock is not held while a test compares fields. Two calls may
  // see two different states.
  updater::model::Snapshot snap() { return u_->lock()->snapshot; }

  // The updater's threads end first, since they work on the runtime and the terminals; only then
  // are the services stopped. u_ is still null when start() was not reached.
  ~DesktopInstall() override {
    if (u_) {
      u_->threads().request_stop();
      u_->threads().join();
    }
    rt_.stop();
  }

  // Declared first and so destroyed last: the members below build their paths from it, and the
  // services run inside it.
  testing::TempDir root_;
  EnvGuard home_{"HOME", root_.path + "/home"};
  EnvGuard config_{"XDG_CONFIG_HOME", root_.path + "/config"};
  EnvGuard shell_{"SHELL", "/bin/sh"};
  EnvGuard connection_{"MORVALIX_CONNECTION_FILE", std::nullopt};
  EnvGuard instance_{"MORVALIX_INSTANCE", "stable"};
  EnvGuard standin_{"MORVALIX_STANDIN_DIR", root_.path + "/standin"};
  testing::TestCa ca_;
  testing::HttpStandin feed_;
  updater::test::Keys keys_;
  // Guards archive_ between the test and the feed's handler.
  std::mutex mu_;
  std::string archive_;
  fs::path install_ = fs::path(root_.path) / "opt" / "morvalix";
  // Initialised from install_, which has to stay declared above it.
  lifecycle::Runtime rt_{install_};
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  // Made with the fixture, as both the terminals' config and the updater are tied to it in
  // start().
  std::shared_ptr<updater::install::TerminalAdmission> admission_ =
      std::make_shared<updater::install::TerminalAdmission>();
  std::shared_ptr<terminal::Registry> terminals_;
  std::shared_ptr<updater::Updater> u_;
  std::unique_ptr<Table> table_;
};

TEST_F(DesktopInstall, BusyTerminalsHoldTheRestartUntilItIsAskedAnywayThenTheFoldersSwapAndTheDesktopRelaunches) {
  archive("9.9.9");
  start();
  // Noted before the restart, to tell later whether the server was left alone or stopped.
  const pid_t server = server_pid(rt_);
  // Two terminals with a command in the foreground.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(terminals_->write(open_terminal(), "sleep 30\n"));

  auto [ok, answer] = call(*table_, "updater_restart");
  ASSERT_TRUE(ok) << answer;
  // The request is taken but held: the row answers at once, while busy says that work is still in
  // the way.
  EXPECT_TRUE(snap().busy);
  EXPECT_TRUE(snap().restart_requested);
  ASSERT_TRUE(testing::eventually([&] { return server_state().value("draining", false); }, 10s));
  // The server has its own count of the terminals, which must agree with the two opened here and
  // with the snapshot's.
  ASSERT_TRUE(testing::eventually([&] { return server_state().value("terminals", 0) == 2; }, 10s)) << server_state();
  EXPECT_EQ(snap().waiting_terminals, 2u);
  EXPECT_TRUE(snap().busy);
  // While draining, the server refuses a new terminal's work.
  EXPECT_EQ(updater::install::admit_terminal().error().message(), "update_required");
  // Draining refuses new work but does not restart the server.
  EXPECT_EQ(server_pid(rt_), server);

  // Asked again with "anyway", the updater no longer waits for the two sleeping commands.
  std::tie(ok, answer) = call(*table_, "updater_restart_anyway");
  ASSERT_TRUE(ok) << answer;
  ASSERT_TRUE(testing::eventually(
      [&] {
        // The recorded exit marks the end of the install, so the checks below look at a finished
        // state.
        std::lock_guard lock(app_->mu);
        return !app_->exits.empty();
      },
      60s))
      << snap().error.value_or("");
  EXPECT_EQ(snap().phase, updater::model::Phase::installed);
  EXPECT_EQ(snap().waiting_terminals, 0u);
  // The old server and the terminals had to end before the folders were swapped.
  EXPECT_TRUE(testing::process_ended(server));
  EXPECT_TRUE(terminals_->list().empty());
  EXPECT_EQ(testing::read_file((install_ / "marker").string()), "9.9.9");
  // No working folder of the update may be left beside the install folder.
  for (const auto& e : fs::directory_iterator(install_.parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".update-"), std::string::npos) << e.path();
  }
  std::lock_guard lock(app_->mu);
  // Exactly one exit, with status 0, and one relaunch.
  EXPECT_EQ(app_->exits, std::vector<int>{0});
  ASSERT_EQ(app_->relaunches.size(), 1u);
  // The program is the one at the canonical install path, and the quoted argument arrives whole.
  EXPECT_EQ(app_->relaunches[0],
            (std::vector<std::string>{(fs::canonical(install_) / "morvalix-desktop").string(), "--background",
                                      "it's \"quoted\""}));
}

TEST_F(DesktopInstall, AChatRunHoldsTheRestartUntilItEndsThenRunnerAndServerStopAndTheDesktopRelaunches) {
  archive("9.9.9");
  start();
  // The runner finds the stand-in when it detects its providers; a run
  // started before that is refused, so the start is tried until it is taken.
  auto thread = server_call("PUT", "/v1/threads/t1", R"({"project_id":"drafts","provider":"claude","title":"u"})");
  // Integer division takes the status class, so 200 and 201 both give 2.
  ASSERT_EQ(thread.status / 100, 2) << thread.body;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto r = server_call("POST", "/v1/runs",
                             R"({"client_request_id":"u-1","thread_id":"t1","provider":"claude","text":"hello"})");
        return r.status == 202 && fs::exists(root_.path + "/standin/role-runs/1/input");
      },
      60s));
  // Both pids are needed, because the order in which the two services stop is checked at the end.
  const pid_t server = server_pid(rt_);
  const pid_t runner = runner_pid(rt_);

  auto [ok, answer] = call(*table_, "updater_restart");
  ASSERT_TRUE(ok) << answer;
  EXPECT_TRUE(snap().busy);
  EXPECT_TRUE(snap().restart_requested);
  ASSERT_TRUE(testing::eventually([&] { return server_state().value("draining", false); }, 10s));
  // The one run is what the updater waits for; no terminal is open in this test.
  ASSERT_TRUE(testing::eventually([&] { return snap().waiting_work == 1; }, 10s)) << snap().waiting_work;
  EXPECT_TRUE(snap().busy);
  // A new run is refused while the desktop drains.
  EXPECT_EQ(server_call("POST", "/v1/runs",
                        R"({"client_request_id":"u-2","thread_id":"t1","provider":"claude","text":"more"})")
                .status,
            409);
  // Time for several looks at the still busy server, in which nothing may be stopped or swapped.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(testing::process_ended(server));
  EXPECT_FALSE(fs::exists(install_ / "marker"));

  testing::write_file(root_.path + "/standin/role/1", testing::assistant("done"));
  bool runner_first = false;
  ASSERT_TRUE(testing::eventually(
      [&] {
        // The poll sets the flag as a side effect when it catches the runner gone and the server
        // still there. The runner has to stop first, while the server it talks to is up.
        if (testing::process_ended(runner) && !testing::process_ended(server)) runner_first = true;
        std::lock_guard lock(app_->mu);
        return !app_->exits.empty();
      },
      60s))
      << snap().error.value_or("");
  EXPECT_TRUE(runner_first);
  EXPECT_TRUE(testing::process_ended(server));
  EXPECT_EQ(testing::read_file((install_ / "marker").string()), "9.9.9");
  std::lock_guard lock(app_->mu);
  EXPECT_EQ(app_->exits, std::vector<int>{0});
  ASSERT_EQ(app_->relaunches.size(), 1u);
  // Only the program is compared here; the arguments are covered by the test with busy terminals.
  EXPECT_EQ(app_->relaunches[0][0], (fs::canonical(install_) / "morvalix-desktop").string());
}

// The feed offers 9.9.9 but the package inside says 9.9.8, which comes to light at the restart,
// after staging has succeeded.
TEST_F(DesktopInstall, AnOlderAppJsonFailsBeforeAnythingStopsAndTheUpdateStaysStaged) {
  archive("9.9.8");
  start();
  const pid_t server = server_pid(rt_);
  auto [ok, answer] = call(*table_, "updater_restart");
  ASSERT_TRUE(ok) << answer;
  // The row has already answered ok, so the failure is seen through the snapshot.
  ASSERT_TRUE(testing::eventually([&] { return snap().error.has_value(); }, 30s));
  EXPECT_EQ(snap().error, "update_install_failed");
  // Back to ready with the request cleared and the package kept, so a restart can be asked for
  // again.
  EXPECT_EQ(snap().phase, updater::model::Phase::ready);
  EXPECT_FALSE(snap().restart_requested);
  EXPECT_TRUE(u_->lock()->staged);
  // Same pid and still running: the version was checked before any service was touched.
  EXPECT_EQ(server_pid(rt_), server);
  EXPECT_FALSE(testing::process_ended(server));
  EXPECT_FALSE(fs::exists(install_ / "marker"));
  // The log lies in the instance's data folder under the test's own configuration folder.
  const auto log = testing::read_file(
      (runtime::Instance::resolve("stable", root_.path + "/config")->data_dir / "logs" / "updater.log").string());
  // One failed install writes one line, and that line names the install step.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(" install: "), std::string::npos) << log;
  // The server drains no more, and a terminal opens and is admitted.
  ASSERT_TRUE(testing::eventually([&] { return !server_state().value("draining", true); }, 10s));
  // The gate on new terminals is lifted separately from the server's draining, hence a wait of its
  // own.
  ASSERT_TRUE(testing::eventually([&] { return terminals_->admissible().has_value(); }, 10s));
  EXPECT_FALSE(open_terminal().empty());
  EXPECT_TRUE(updater::install::admit_terminal());
  std::lock_guard lock(app_->mu);
  // A failed install must not end the desktop.
  EXPECT_TRUE(app_->exits.empty());
}

TEST_F(DesktopInstall, AServiceThatWillNotStopEndsReadyWithTheServicesStartedAgain) {
  archive("9.9.9");
  start();
  // Stopped, the runner keeps its SIGTERM pending and never ends in time.
  const pid_t runner = runner_pid(rt_);
  // Stops the test on -1, as kill with pid -1 would signal every process this user may signal.
  ASSERT_GT(runner, 0);
  ASSERT_EQ(::kill(runner, SIGSTOP), 0);
  auto [ok, answer] = call(*table_, "updater_restart");
  ASSERT_TRUE(ok) << answer;
  ASSERT_TRUE(testing::eventually([&] { return snap().error.has_value(); }, 60s));
  ::kill(runner, SIGCONT);
  // Continued, the old runner can act on the pending SIGTERM and end. The error is the stop's own
  // code, not the general install failure.
  EXPECT_EQ(snap().error, "update_stop_timeout");
  EXPECT_EQ(snap().phase, updater::model::Phase::ready);
  EXPECT_FALSE(snap().restart_requested);
  EXPECT_TRUE(u_->lock()->staged);
  // The swap comes after the services have stopped, so here it was never reached.
  EXPECT_FALSE(fs::exists(install_ / "marker"));
  ASSERT_TRUE(testing::eventually(
      [&] { return rt_.status().phase == "ready" && !rt_.launching() && runner_pid(rt_) > 0 && runner_pid(rt_) != runner; },
      120s))
      << rt_.status().error.value_or("");
  // An object means that the connection file could be read and the server answered with 200.
  ASSERT_TRUE(testing::eventually([&] { return server_state().is_object(); }, 30s));
  // The next tick takes the terminals' update gate down with the request.
  ASSERT_TRUE(testing::eventually([&] { return terminals_->admissible().has_value(); }, 10s));
  EXPECT_FALSE(open_terminal().empty());
  std::lock_guard lock(app_->mu);
  // The desktop stays open, with its services running again.
  EXPECT_TRUE(app_->exits.empty());
}

TEST_F(DesktopInstall, LaterThenAQuitDrainsInstallsAndExitsWithoutARelaunch) {
  archive("9.9.9");
  start();
  // Later puts the restart off without dropping the staged update.
  auto [ok, answer] = call(*table_, "updater_later");
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(answer, "null");
  EXPECT_TRUE(u_->lock()->postponed);
  // The default is true, so an answer without the member fails the check instead of passing it.
  EXPECT_EQ(server_state().value("draining", true), false);
  // The quit is taken over only when nothing is in the way, so the test waits until the updater no
  // longer sees work.
  ASSERT_TRUE(testing::eventually([&] { return !snap().busy; }, 10s));

  // The quit is taken over: nothing stops yet, the ticks drain and install.
  lifecycle::commands::confirm_quit(app_, rt_);
  // The flag of an ordinary quit is still down; the quit was turned into a restart request.
  EXPECT_FALSE(rt_.parts()->stopping->load());
  EXPECT_TRUE(snap().restart_requested);
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(app_->mu);
        return !app_->exits.empty();
      },
      60s))
      << snap().error.value_or("");
  EXPECT_EQ(testing::read_file((install_ / "marker").string()), "9.9.9");
  std::lock_guard lock(app_->mu);
  EXPECT_EQ(app_->exits, std::vector<int>{0});
  // The user asked to quit, so the update is installed but the desktop does not come back.
  EXPECT_TRUE(app_->relaunches.empty());
}

// Going back to work in an idle terminal calls off a restart that is not
// required; a quit while a terminal is busy is the ordinary quit.
TEST_F(DesktopInstall, TypingIntoAnIdleTerminalPostponesAndABusyOneLetsTheQuitThrough) {
  archive("9.9.9");
  start();
  // One terminal with a command running and one at its prompt, so that the two kinds can be told
  // apart.
  ASSERT_TRUE(terminals_->write(open_terminal(), "sleep 30\n"));
  const auto idle = open_terminal();
  auto [ok, answer] = call(*table_, "updater_restart");
  ASSERT_TRUE(ok) << answer;
  ASSERT_TRUE(testing::eventually([&] { return server_state().value("draining", false); }, 10s));
  // Only the terminal with the running command counts as waiting.
  EXPECT_EQ(snap().waiting_terminals, 1u);

  // A second table over the same registry: the text goes in through term_write, as the page's
  // typing does, while the sleep above was written to the registry directly.
  Table terminal_table(terminal_rows(terminals_));
  std::tie(ok, answer) = call(terminal_table, "term_write", {{"id", idle}, {"data", "echo hi\r"}});
  ASSERT_TRUE(ok) << answer;
  // Typing calls the restart off at once: it is postponed, no longer requested, and the server
  // takes new work again.
  EXPECT_TRUE(u_->lock()->postponed);
  EXPECT_FALSE(snap().restart_requested);
  EXPECT_EQ(server_state().value("draining", true), false);
  // The sleeping command still counts as work, and this is what lets the quit below through.
  ASSERT_TRUE(testing::eventually([&] { return snap().busy; }, 10s));

  lifecycle::commands::confirm_quit(app_, rt_);
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(app_->mu);
        return !app_->exits.empty();
      },
      60s));
  // This time the ordinary stop was begun, and nothing was installed.
  EXPECT_TRUE(rt_.parts()->stopping->load());
  EXPECT_FALSE(fs::exists(install_ / "marker"));
  // The package is kept although the desktop exits.
  EXPECT_TRUE(u_->lock()->staged);
  std::lock_guard lock(app_->mu);
  EXPECT_EQ(app_->exits, std::vector<int>{0});
  EXPECT_TRUE(app_->relaunches.empty());
}

}  // namespace
}  // namespace morvalix::desktop::commands
