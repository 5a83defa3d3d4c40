#include "apps/desktop/src/updater/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "apps/desktop/src/updater/commands.h"
#include "apps/desktop/src/updater/swap/swap.h"
#include "apps/desktop/src/updater/test_support.h"
#include "common/linkproof/linkproof.h"
#include "tests/support/http_standin.h"
#include "tests/support/process.h"
#include "tests/support/standin.h"

namespace morvalix::desktop::updater {
namespace {

namespace fsys = std::filesystem;
using testing::StandinAnswer;
using testing::StandinRequest;

std::shared_ptr<Staged> empty_staged() { return std::make_shared<Staged>(); }

// Rows name only what differs from an idle, staged update in phase ready. Several set a later
// rule's flag as well, to show that the earlier rule wins: "busy" is also postponed, which alone
// would give true, yet false is wanted.
TEST(DeferQuit, TheFirstRuleThatAppliesDecides) {
  struct Case {
    const char* name;
    model::Phase phase = model::Phase::ready;
    bool busy = false;
    bool staged = true;
    std::uint64_t terminals = 0;
    bool postponed = false;
    bool required = false;
    bool restart = false;
    bool want = false;
  };
  const std::vector<Case> cases{
      {.name = "installing", .phase = model::Phase::installing, .busy = true, .staged = false, .want = true},
      {.name = "busy", .busy = true, .postponed = true},
      {.name = "nothing staged", .staged = false, .required = true},
      {.name = "a busy terminal", .terminals = 1, .restart = true},
      {.name = "postponed", .postponed = true, .want = true},
      {.name = "required", .required = true, .want = true},
      {.name = "restart asked", .restart = true, .want = true},
      {.name = "staged, never asked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    s.snapshot.phase = c.phase;
    s.snapshot.busy = c.busy;
    if (c.staged) s.staged = empty_staged();
    s.snapshot.waiting_terminals = c.terminals;
    s.postponed = c.postponed;
    s.snapshot.required = c.required;
    s.snapshot.restart_requested = c.restart;
    EXPECT_EQ(install::defer_quit(s), c.want);
    // A quit during an install is deferred without touching the flags, since the install is
    // already under way. Every other deferred quit must have asked for the restart itself.
    const bool took_over = c.want && c.phase != model::Phase::installing;
    EXPECT_EQ(s.quit_after_install, took_over);
    EXPECT_EQ(s.snapshot.restart_requested, c.restart || took_over);
  }
}

// One row meets the whole condition, and each other row breaks a single part of it, so a part
// dropped from ready() makes exactly its own row fail.
TEST(InstallCondition, EveryPartMustHold) {
  struct Case {
    const char* name;
    Result<gate::Activity> activity;
    bool restart = true;
    bool check = false;
    bool staged = true;
    bool want = false;
  };
  const gate::Activity idle_draining{.busy = false, .draining = true};
  const std::vector<Case> cases{
      {.name = "all hold", .activity = idle_draining, .want = true},
      {.name = "no answer", .activity = fail(Error("network"))},
      {.name = "busy", .activity = gate::Activity{.busy = true, .draining = true, .runs = 1}},
      {.name = "not draining", .activity = gate::Activity{.busy = false, .draining = false}},
      {.name = "check running", .activity = idle_draining, .check = true},
      {.name = "nothing staged", .activity = idle_draining, .staged = false},
      {.name = "no restart asked", .activity = idle_draining, .restart = false},
  };
  for (const auto& c : cases) {
    State s;
    s.snapshot.restart_requested = c.restart;
    s.check_running = c.check;
    if (c.staged) s.staged = empty_staged();
    EXPECT_EQ(install::ready(s, c.activity), c.want) << c.name;
  }
}

// Walks one updater through the refusals in turn: nothing staged, then staged with a check
// running. The refused forced request must leave restart_anyway unset. Once accepted, a second
// request without force must not take back the force of the first, and the error left by an
// earlier attempt is cleared.
TEST(RequestRestart, RefusedDuringACheckOrWithNothingStagedAndTheForceKept) {
  Updater u{Settings{}};
  EXPECT_EQ(commands::request_restart(u, false).error().message(), "update_not_ready");
  {
    auto s = u.lock();
    s->staged = empty_staged();
    s->check_running = true;
  }
  EXPECT_EQ(commands::request_restart(u, true).error().message(), "update_busy");
  EXPECT_FALSE(u.lock()->restart_anyway);
  {
    auto s = u.lock();
    s->check_running = false;
    s->snapshot.error = "update_stop_timeout";
  }
  ASSERT_TRUE(commands::request_restart(u, true));
  ASSERT_TRUE(commands::request_restart(u, false));
  auto s = u.lock();
  EXPECT_TRUE(s->restart_anyway);
  EXPECT_TRUE(s->snapshot.busy);
  EXPECT_TRUE(s->snapshot.restart_requested);
  EXPECT_FALSE(s->snapshot.error);
}

// The install over a stand-in server and a temporary install folder; the
// rest of the desktop is the links, which record what they were asked.
class Install : public ::testing::Test {
 protected:
  // The connection file needs the server's address, so it is written here, after the members are
  // built, and before the updater that will read it.
  Install() {
    write_connection();
    server_.respond([this](const StandinRequest& r) -> std::optional<StandinAnswer> {
      const std::string prefix = std::string(linkproof::kPath) + "?nonce=";
      // The server has to prove that it knows the token: the nonce is cut from the query and
      // answered with linkproof::prove(). Only constants are read here, so the lock is taken
      // further down, for the answers that tests replace.
      if (r.target.starts_with(prefix)) {
        return StandinAnswer{.body = R"({"proof":")" + linkproof::prove(kToken, r.target.substr(prefix.size())) + "\"}"};
      }
      std::lock_guard lock(mu_);
      if (r.target == "/v1/update/terminal") return terminal_answer_;
      if (r.target == "/v1/update/state") return state_answer_;
      return std::nullopt;
    });
    install_ = fsys::path(root_.path) / "opt" / "morvalix";
    fsys::create_directories(install_);
    // Shell stubs are enough, as the tests never start them; relaunch is only recorded. What
    // counts is that they exist and are executable.
    for (const char* p : {"morvalix-desktop", "morvalix-server", "morvalix-runner"}) write_program(install_ / p);
    testing::write_file(install_ / "app.json", R"({"version":"1.0.0"})");

    Links links;
    // Each call is noted before the failure is decided, so a step that fails still shows in
    // calls(). note() takes mu_ itself, which is why the lock comes after it.
    links.stop_services = [this]() -> Result<void> {
      note("stop");
      std::lock_guard lock(mu_);
      if (stop_error_) return fail(Error(*stop_error_));
      return {};
    };
    links.end_terminals = [this]() -> Result<void> {
      note("terminals");
      std::lock_guard lock(mu_);
      if (terminals_fail_) return fail(Error("kill failed"));
      return {};
    };
    links.start_services = [this] { note("start"); };
    links.reopen_terminals = [this] { note("reopen"); };
    links.services_ready = [this] {
      std::lock_guard lock(mu_);
      return services_ready_;
    };
    links.relaunch = [this](const fsys::path& program, const std::vector<std::string>& args) {
      std::string line = "relaunch " + program.string();
      // Brackets keep the argument borders visible: "a b" must arrive as one argument, not two.
      for (const auto& a : args) line += " [" + a + "]";
      note(line);
    };
    links.exit = [this](int status) { note("exit " + std::to_string(status)); };
    Settings s;
    s.identifier = s.production_identifier = "org.morvalix.test";
    s.install_dir = install_;
    s.arguments = {"--background", "a b"};
    u_ = std::make_unique<Updater>(s, links);
  }

  static constexpr const char* kToken = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  static constexpr const char* kDraining = R"({"draining":true,"runs":0,"work":0,"busy":false})";

  void write_connection() {
    const std::string file = home_.dir.path + "/connection.json";
    testing::write_file(file, R"({"addr":")" + server_.url().substr(7) + R"(","token":")" + kToken + R"("})");
    ::chmod(file.c_str(), 0600);
  }
  static void write_program(const fsys::path& p) {
    testing::write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
  }
  void note(const std::string& what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void answer_state(const std::string& body) {
    std::lock_guard lock(mu_);
    state_answer_ = StandinAnswer{.body = body};
  }
  // Leaves out the proof requests, so back() is the last thing the updater itself said. An entry
  // is method, target and body, as in "POST /v1/update/terminal {}".
  std::vector<std::string> exchanges() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.target.starts_with("/v1/update/")) out.push_back(r.method + " " + r.target + " " + r.body);
    }
    return out;
  }

  // A tar of a copy of the install folder as version with a marker, staged
  // as the download leaves it; edit changes the copy first.
  void stage(const std::string& version, const std::function<void(const fsys::path&)>& edit = {}) {
    const auto copy = fsys::path(root_.path) / "copy";
    // The table test stages once per case, so what the previous case's edit did to the copy must
    // not carry over.
    fsys::remove_all(copy);
    fsys::copy(install_, copy, fsys::copy_options::recursive);
    testing::write_file(copy / "app.json", R"({"version":")" + version + R"("})");
    testing::write_file(copy / "marker", "new");
    if (edit) edit(copy);
    const auto file = fsys::path(root_.path) / "update.tar.gz";
    // With -C and "." the entries are relative to the install folder itself, with no enclosing
    // folder in the archive. The assertion only leaves stage() when tar fails, not the calling
    // test.
    ASSERT_EQ(std::system(("tar -C '" + copy.string() + "' -czf '" + file.string() + "' .").c_str()), 0);
    auto staged = std::make_shared<Staged>();
    // The offer stays at 9.9.9 whatever version is written to app.json. Staging "9.9.8" therefore
    // gives an archive that disagrees with its offer, which the unpacking must refuse.
    staged->offer.version = "9.9.9";
    staged->archive.file = fs::Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    staged->archive.size = fsys::file_size(file);
    auto s = u_->lock();
    s->staged = std::move(staged);
    s->snapshot.phase = model::Phase::ready;
    s->snapshot.version = "9.9.9";
  }
  std::string log_text() const {
    std::ifstream in(home_.data_dir() / "logs" / "updater.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(install_.parent_path())) out.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  test::ConfigHome home_;
  // Initialised from home_, so it has to be declared after it.
  test::EnvGuard connection_{"MORVALIX_CONNECTION_FILE", home_.dir.path + "/connection.json"};
  testing::TempDir root_;
  testing::HttpStandin server_;
  fsys::path install_;
  std::mutex mu_;
  // Not draining by default, so ready() stays false until a test calls answer_state().
  StandinAnswer state_answer_{.body = R"({"draining":false,"runs":0,"work":0,"busy":false})"};
  StandinAnswer terminal_answer_{.status = 204, .body = ""};
  std::optional<std::string> stop_error_;
  bool terminals_fail_ = false;
  bool services_ready_ = false;
  std::vector<std::string> calls_;
  // Declared last and so destroyed first: its links capture this fixture and use mu_ and calls_,
  // which must outlive it.
  std::unique_ptr<Updater> u_;
};

// Follows one update through four stages: waiting for work, installing, the old process still
// ticking, and the new version cleaning up.
TEST_F(Install, ARestartDrainsUntilNothingIsBusyThenSwapsAndRelaunches) {
  stage("9.9.9");
  ASSERT_TRUE(commands::request_restart(*u_, false));
  answer_state(R"({"draining":true,"runs":1,"work":1,"busy":true})");
  install::tick(*u_);
  EXPECT_TRUE(u_->lock()->snapshot.busy);
  // One run and one piece of work, added together by tick().
  EXPECT_EQ(u_->lock()->snapshot.waiting_work, 2u);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(exchanges().back(), R"(PUT /v1/update/state {"draining":true,"required":false,"terminals":0})");

  answer_state(kDraining);
  install::tick(*u_);
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop", "terminals",
                                               "relaunch " + install_.string() + "/morvalix-desktop [--background] [a b]",
                                               "exit 0"}));
  EXPECT_EQ(u_->lock()->snapshot.phase, model::Phase::installed);
  EXPECT_FALSE(u_->lock()->staged);
  std::ifstream marker(install_ / "marker");
  EXPECT_TRUE(marker.good());
  // The exchange keeps the replaced tree beside the install folder under a hidden name, and
  // nothing of the unpacking is left over.
  EXPECT_EQ(folder_names(), (std::vector<std::string>{".morvalix.previous", "morvalix"}));
  {
    std::lock_guard lock(mu_);
    services_ready_ = true;
  }
  // The old desktop runs from the tree it set aside until it has ended.
  install::tick(*u_);
  // Even with the services ready the tree stays, because starting the install marked
  // previous_removed in this updater's state.
  EXPECT_TRUE(fsys::exists(swap::previous(install_)));
  {
    std::lock_guard lock(mu_);
    services_ready_ = false;
  }

  // The new version's ticks take the old tree away once its services run.
  Updater next{u_->settings(), u_->links()};
  install::tick(next);
  EXPECT_TRUE(fsys::exists(swap::previous(install_)));
  {
    std::lock_guard lock(mu_);
    services_ready_ = true;
  }
  install::tick(next);
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"morvalix"}));
}

TEST_F(Install, AQuitTakenOverInstallsAndExitsWithoutARelaunch) {
  stage("9.9.9");
  // Postponing is what lets the quit be taken over: without it, an update that is neither required
  // nor requested lets the quit go ahead. It also tells the server to stop draining, until
  // defer_quit() sets the request again.
  ASSERT_TRUE(install::later(*u_));
  EXPECT_EQ(exchanges().back(), R"(PUT /v1/update/state {"draining":false,"required":false,"terminals":0})");
  ASSERT_TRUE(install::defer_quit(*u_));
  answer_state(kDraining);
  install::tick(*u_);
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop", "terminals", "exit 0"}));
  EXPECT_TRUE(fsys::exists(install_ / "marker"));
  // While installing, a quit waits for the install to end it.
  u_->lock()->snapshot.phase = model::Phase::installing;
  EXPECT_TRUE(install::defer_quit(*u_));
}

// Each case stages a fresh update, makes one step fail and expects the same end state. The calls
// show how far the install got: the archive cases expect none at all, because unpacking fails
// before anything is stopped. In the stop case "reopen" appears although "terminals" does not, as
// restore() brings both back together.
TEST_F(Install, AFailedStepStagesTheUpdateAgainAndBringsBackWhatWasStopped) {
  struct Case {
    const char* name;
    std::optional<std::string> stop_error;
    bool terminals_fail = false;
    std::function<void(const fsys::path&)> edit;
    std::string version = "9.9.9";
    std::string code;
    std::vector<std::string> calls;
    bool logged = false;
  };
  const std::vector<Case> cases{
      {.name = "stop timeout", .stop_error = "update_stop_timeout", .code = "update_stop_timeout",
       .calls = {"stop", "reopen", "start"}},
      {.name = "terminals", .terminals_fail = true, .code = "term_shutdown_failed",
       .calls = {"stop", "terminals", "reopen", "start"}},
      {.name = "no runner", .edit = [](const fsys::path& p) { fsys::remove(p / "morvalix-runner"); },
       .code = "update_install_failed", .logged = true},
      {.name = "older version", .version = "9.9.8", .code = "update_install_failed", .logged = true},
      {.name = "absolute link", .edit = [](const fsys::path& p) { fsys::create_symlink("/etc", p / "etc"); },
       .code = "update_install_failed", .logged = true},
  };
  answer_state(kDraining);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      stop_error_ = c.stop_error;
      terminals_fail_ = c.terminals_fail;
      calls_.clear();
    }
    stage(c.version, c.edit);
    // The log grows across the cases, so the text so far is kept and only what this case adds is
    // judged.
    const auto before = log_text();
    // The raw address is kept to show later that the very same object was staged again, not a
    // rebuilt one.
    const auto* staged = u_->lock()->staged.get();
    // Forced, so that the check on restart_anyway below proves the failure cleared it.
    ASSERT_TRUE(commands::request_restart(*u_, true));
    install::tick(*u_);
    EXPECT_EQ(calls(), c.calls);
    {
      auto s = u_->lock();
      EXPECT_EQ(s->snapshot.phase, model::Phase::ready);
      EXPECT_EQ(s->snapshot.error, c.code);
      EXPECT_EQ(s->staged.get(), staged);
      EXPECT_FALSE(s->snapshot.restart_requested);
      EXPECT_FALSE(s->restart_anyway);
    }
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"morvalix"}));
    // The marker is only in the staged copy, so its absence shows that the install folder was not
    // swapped.
    EXPECT_FALSE(fsys::exists(install_ / "marker"));
    const auto added = log_text().substr(before.size());
    if (c.logged) {
      EXPECT_NE(added.find(" install: update install: "), std::string::npos) << added;
      EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    } else {
      // Failures of the services or the terminals are reported by their code alone and leave no
      // line in the log.
      EXPECT_EQ(added, "");
    }
  }
}

TEST_F(Install, LaterAndTheTerminalsSayOverTheDrain) {
  stage("9.9.9");
  u_->lock()->snapshot.required = true;
  // The count must not move: a refused "later" returns before it talks to the server.
  const auto sent = exchanges().size();
  EXPECT_EQ(install::later(*u_).error().message(), "update_required");
  EXPECT_EQ(exchanges().size(), sent);
  EXPECT_FALSE(u_->lock()->postponed);
  // Going back to a terminal does not call off a required install.
  u_->lock()->snapshot.restart_requested = true;
  install::resume_work(*u_);
  EXPECT_TRUE(u_->lock()->snapshot.restart_requested);

  u_->lock()->snapshot.required = false;
  ASSERT_TRUE(commands::request_restart(*u_, true));
  install::TerminalAdmission admission;
  // Not attached yet, so the flag reads false although the updater has a restart requested.
  EXPECT_FALSE(admission.update_gate_flag());
  // admission holds a weak pointer, which needs a shared owner, while the fixture owns the updater
  // through u_. The empty deleter keeps it from being freed twice, and this variable must live as
  // long as the admission is asked.
  auto shared = std::shared_ptr<Updater>(u_.get(), [](Updater*) {});
  admission.attach(shared);
  EXPECT_TRUE(admission.update_gate_flag());
  admission.resume_work();
  {
    auto s = u_->lock();
    EXPECT_TRUE(s->postponed);
    EXPECT_FALSE(s->snapshot.restart_requested);
    EXPECT_FALSE(s->restart_anyway);
  }
  EXPECT_EQ(exchanges().back(), R"(PUT /v1/update/state {"draining":false,"required":false,"terminals":0})");
  EXPECT_FALSE(admission.update_gate_flag());
  ASSERT_TRUE(admission.admit_terminal());
  EXPECT_EQ(exchanges().back(), "POST /v1/update/terminal {}");
  {
    std::lock_guard lock(mu_);
    // The same status is tried with two bodies: one with a code, which comes through as the error,
    // and then one that is not JSON, which turns into "network".
    terminal_answer_ = StandinAnswer{.status = 409, .body = R"({"code":"update_required"})"};
  }
  EXPECT_EQ(admission.admit_terminal().error().message(), "update_required");
  {
    std::lock_guard lock(mu_);
    terminal_answer_ = StandinAnswer{.status = 409, .body = "closed"};
  }
  EXPECT_EQ(admission.admit_terminal().error().message(), "network");
}

}  // namespace
}  // namespace morvalix::desktop::updater
