#include "apps/desktop/src/updater/check.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/updater/commands.h"
#include "apps/desktop/src/updater/package/test_keys.h"
#include "apps/desktop/src/updater/test_support.h"
#include "common/jsonread/parse.h"
#include "common/runtime/instance.h"
#include "tests/support/http_standin.h"
#include "tests/support/standin.h"
#include "tests/support/test_ca.h"

namespace morvalix::desktop::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StandinAnswer;
using testing::StandinRequest;

// The update service over TLS on loopback: a policy, a release and an
// archive signed with keys made here, each replaceable by a case.
class Checks : public ::testing::Test {
 protected:
  Checks() : feed_(testing::StandinTls{ca_.cert_file(), ca_.key_file()}) {
    // Must be filled before release_json() runs below, since the signature is made over these
    // bytes.
    archive_ = std::string(200000, 'z');
    policy_ = {.body = R"({"min_version":null,"channel":"stable"})"};
    release_ = {.body = release_json()};
    archive_answer_ = {.body = archive_, .content_type = "application/octet-stream"};
    // Policy and release match by prefix because their targets carry a query or more path; the
    // archive must match exactly. Anything else gets a 404.
    feed_.respond([this](const StandinRequest& r) -> std::optional<StandinAnswer> {
      std::lock_guard lock(mu_);
      if (r.target.starts_with("/api/policy")) return policy_;
      if (r.target.starts_with("/api/linux/")) return release_;
      if (r.target == "/archive") return archive_answer_;
      return StandinAnswer{.status = 404, .body = "{}"};
    });
  }

  // Both identifiers are made equal because set-up leaves a build with a differing one unarmed, as
  // a case below shows.
  Settings settings() const {
    Settings s;
    s.identifier = runtime::Instance::resolve("stable", {})->identifier;
    s.production_identifier = s.identifier;
    // The base ends in a slash on purpose: the requests must still come out as "/api/policy", not
    // "/api//policy".
    s.feed = json::Ordered::parse(R"({"baseUrl":")" + feed_.url() + R"(/api/"})");
    s.pubkey = keys_.pubkey();
    s.ca_file = ca_.ca_file();
    return s;
  }
  // Armed as set-up arms it, without the watch loop: each case runs its checks.
  std::unique_ptr<Updater> armed(Settings s) const {
    auto u = std::make_unique<Updater>(std::move(s));
    // The guard is released when this function returns, while the Updater stays where it is on the
    // heap, so the caller gets it unlocked.
    auto st = u->lock();
    st->snapshot.enabled = true;
    st->feed = feed_.url() + "/api/";
    st->storage_path = data_dir() / "updater.json";
    return u;
  }
  std::unique_ptr<Updater> armed() const { return armed(settings()); }

  // Without a signature it signs archive_ as it is at the call. extra is spliced in after the
  // signature, so it must bring its own leading comma, as in ,"mandatory":true.
  std::string release_json(const std::string& version = "9.9.9", const std::string& extra = "",
                           const std::string& signature = "") const {
    return R"({"version":")" + version + R"(","notes":"new","url":")" + feed_.url() + R"(/archive","signature":")" +
           (signature.empty() ? keys_.sign(archive_) : signature) + "\"" + extra + "}";
  }
  // The lock keeps the handler from reading an answer while it is being replaced.
  void set(StandinAnswer* which, StandinAnswer a) {
    std::lock_guard lock(mu_);
    *which = std::move(a);
  }
  std::size_t requests(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : feed_.requests()) n += r.target.starts_with(prefix) ? 1 : 0;
    return n;
  }
  fs::path data_dir() const { return home_.data_dir(); }
  // A log that was never written counts as no lines, not as a failure.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    const auto p = data_dir() / "logs" / "updater.log";
    if (!fs::exists(p)) return out;
    std::istringstream in(testing::read_file(p.string()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The copy is made while the temporary guard still holds the lock, so the fields belong together
  // and later changes do not show in it.
  model::Snapshot snap(Updater& u) { return u.lock()->snapshot; }

  test::ConfigHome home_;
  // Takes its path from home_, which must therefore stay declared before it.
  test::EnvGuard no_server_{"MORVALIX_CONNECTION_FILE", home_.dir.path + "/no-connection.json"};
  testing::TestCa ca_;
  testing::HttpStandin feed_;
  test::Keys keys_;
  std::string archive_;
  std::mutex mu_;
  StandinAnswer policy_, release_, archive_answer_;
};

TEST_F(Checks, SetUpArmsAndTheFirstCheckStagesTheRelease) {
  Updater u(settings());
  ASSERT_TRUE(u.setup());
  // setup() returns before the first check is over, so the result is awaited; on a timeout the
  // snapshot's error is printed.
  ASSERT_TRUE(testing::eventually([&] { return snap(u).phase == model::Phase::ready; }, 30s)) << snap(u).error.value_or("");
  const auto s = snap(u);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.version, "9.9.9");
  EXPECT_FALSE(s.error);
  const auto reqs = feed_.requests();
  // Exactly one request each for policy, release and archive, in that order.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/policy?channel=stable");
  std::string version = model::Snapshot::running_version();
  // A plus sign in a query or path can be read as a space, so the version is expected escaped:
  // "1.2.3+4" becomes "1.2.3%2B4". The loop ends because the replacement holds no plus sign.
  for (auto at = version.find('+'); at != std::string::npos; at = version.find('+')) version.replace(at, 1, "%2B");
  EXPECT_EQ(reqs[1].target, "/api/linux/" + std::string(package::arch()) + "/" + version + "?channel=stable");
  EXPECT_EQ(reqs[1].header("Accept"), "application/json");
  EXPECT_EQ(reqs[2].target, "/archive");
  EXPECT_EQ(reqs[2].header("Accept"), "application/octet-stream");
  {
    // The block ends the guard before the wait below, so the updater's thread can take the lock
    // meanwhile.
    auto st = u.lock();
    ASSERT_TRUE(st->staged);
    EXPECT_EQ(st->staged->archive.size, archive_.size());
  }
  // The record is written once the check's outcome is published.
  std::string saved;
  EXPECT_TRUE(testing::eventually([&] {
    saved = testing::read_file((data_dir() / "updater.json").string());
    return saved.find(R"("last_checked":")") != std::string::npos;
  }, 10s)) << saved;
  EXPECT_EQ(saved.find('\n'), std::string::npos) << saved;
  // Pins the key order as well as the values: preferences come first, then the release.
  EXPECT_TRUE(saved.starts_with(R"({"preferences":{"automatic":true,"channel":"stable"},"release":{)")) << saved;
  const auto record = jsonread::parse(saved);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["version"], "9.9.9");
  // The time is saved with a numeric UTC offset, not with "Z".
  EXPECT_TRUE((*record)["last_checked"].get<std::string>().ends_with("+00:00")) << saved;
}

TEST_F(Checks, SetUpLeavesOtherBuildsAndInstancesUnarmed) {
  {
    auto s = settings();
    s.identifier = "org.example.other";
    Updater u(s);
    ASSERT_TRUE(u.setup());
    EXPECT_FALSE(snap(u).enabled);
    // Updates are off for this build, yet the release history stays on offer.
    EXPECT_TRUE(snap(u).history);
  }
  {
    test::EnvGuard dev("MORVALIX_INSTANCE", "dev");
    Updater u(settings());
    ASSERT_TRUE(u.setup());
    EXPECT_FALSE(snap(u).enabled);
  }
  {
    auto s = settings();
    // A key that set-up cannot use is an error, unlike the two cases above, where setup() succeeds
    // and merely leaves the updater unarmed.
    s.pubkey = "bm90IGEga2V5";
    Updater u(s);
    auto r = u.setup();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "update_config_invalid");
  }
  // That nothing happens cannot be polled for, so a check started by mistake gets this long to
  // reach the feed.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(feed_.count(), 0u);
  EXPECT_FALSE(fs::exists(data_dir() / "updater.json"));
}

TEST_F(Checks, WhatTheReleaseSaysDecidesWhetherItIsFetched) {
  // An empty release stands for a 204 answer, and archives is how many archive requests the case
  // adds. The mandatory row has automatic and manual both false, so only the release itself can
  // cause its download.
  struct Case {
    const char* name;
    std::string release;
    bool automatic;
    bool manual;
    model::Phase phase;
    std::optional<std::string> version;
    bool required;
    std::size_t archives;
  };
  const std::string running = model::Snapshot::running_version();
  const std::vector<Case> cases = {
      {"no release", "", true, false, model::Phase::idle, std::nullopt, false, 0},
      {"the running version", release_json(running), true, false, model::Phase::idle, std::nullopt, false, 0},
      {"automatic off: shown only", release_json(), false, false, model::Phase::idle, "9.9.9", false, 0},
      {"automatic off, asked for", release_json(), false, true, model::Phase::ready, "9.9.9", false, 1},
      {"mandatory", release_json("9.9.9", R"(,"mandatory":true)"), false, false, model::Phase::ready, "9.9.9", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(&release_, c.release.empty() ? StandinAnswer{.status = 204, .body = ""} : StandinAnswer{.body = c.release});
    auto u = armed();
    // The temporary guard ends with this statement; check() could not take the lock if it were
    // kept in a variable.
    u->lock()->snapshot.preferences.automatic = c.automatic;
    // The request list grows across the cases, so only the difference belongs to this one.
    const auto before = requests("/archive");
    check(*u, c.manual);
    const auto s = snap(*u);
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_FALSE(s.error) << *s.error;
    // Set even when there was nothing to offer: the check itself succeeded.
    EXPECT_TRUE(s.last_checked);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.required, c.required);
    EXPECT_EQ(requests("/archive") - before, c.archives);
  }
}

TEST_F(Checks, AStagedReleaseIsKeptAndNotFetchedTwice) {
  auto u = armed();
  check(*u, false);
  ASSERT_EQ(snap(*u).phase, model::Phase::ready);
  ASSERT_EQ(requests("/archive"), 1u);
  // The second check may ask for policy and release again, but 9.9.9 is already staged, so the
  // archive count stays at one.
  check(*u, false);
  EXPECT_EQ(snap(*u).phase, model::Phase::ready);
  EXPECT_EQ(requests("/archive"), 1u) << "the same version again";

  // Automatic off and something staged: a newer release changes nothing.
  u->lock()->snapshot.preferences.automatic = false;
  set(&release_, {.body = release_json("10.0.0")});
  check(*u, false);
  // The shown version must go on naming the archive that is staged, so 10.0.0 is not even
  // recorded.
  EXPECT_EQ(snap(*u).version, "9.9.9");
  EXPECT_EQ(snap(*u).phase, model::Phase::ready);
  EXPECT_EQ(requests("/archive"), 1u);
}

TEST_F(Checks, AnArchiveThatDoesNotVerifyIsLoggedAndNothingStaged) {
  test::Keys other;
  std::string flipped = archive_;
  // One bit changes and the length does not ('z' becomes '{'), so only the signature can tell the
  // difference.
  flipped[100] ^= 1;
  struct Case {
    const char* name;
    std::string release;
    std::string archive;
  };
  const std::vector<Case> cases = {
      {"another key", release_json("9.9.9", "", other.sign(archive_)), archive_},
      {"a flipped byte", release_json(), flipped},
      {"a forged trusted comment", release_json("9.9.9", "", keys_.sign(archive_, false, true)), archive_},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    set(&release_, {.body = c.release});
    set(&archive_answer_, {.body = c.archive, .content_type = "application/octet-stream"});
    auto u = armed();
    check(*u, false);
    const auto s = snap(*u);
    EXPECT_EQ(s.error, "update_download_failed");
    EXPECT_EQ(s.phase, model::Phase::idle);
    // The release stays visible after a failed download; only the staging is missing.
    EXPECT_EQ(s.version, "9.9.9");
    EXPECT_FALSE(u->lock()->staged);
    const auto lines = log_lines();
    // The cases share one data folder, so the log grows by exactly one line per failed check: one
    // after the first case, three after the last.
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_NE(lines.back().find(" download: signature"), std::string::npos) << lines.back();
  }
  // Over the cap.
  auto s = settings();
  // One byte under the archive's size, 199999 against 200000. The signature is valid here, so the
  // cap alone makes the download fail.
  s.download_limit = archive_.size() - 1;
  set(&release_, {.body = release_json()});
  set(&archive_answer_, {.body = archive_, .content_type = "application/octet-stream"});
  auto u = armed(s);
  check(*u, false);
  EXPECT_EQ(snap(*u).error, "update_download_failed");
  EXPECT_NE(log_lines().back().find("larger than"), std::string::npos);
}

TEST_F(Checks, PolicyAndReleaseFailures) {
  struct Case {
    const char* name;
    StandinAnswer policy;
    std::string release;
    std::optional<std::string> error;
    // Tells whether the check got past the policy. A 404 counts as no policy and goes on, while an
    // unusable policy stops the check before the release is asked for.
    bool asked_release;
  };
  const std::vector<Case> cases = {
      {"policy 404 goes on", {.status = 404, .body = "{}"}, release_json(), std::nullopt, true},
      {"no channel", {.body = R"({"min_version":null})"}, release_json(), "update_policy_invalid", false},
      {"beta while stable", {.body = R"({"min_version":null,"channel":"beta"})"}, release_json(), "update_policy_invalid",
       false},
      {"a redirect", {.status = 302, .body = "moved", .headers = {{"Location", "/elsewhere"}}}, release_json(),
       "update_policy_invalid", false},
      {"an http archive", {.body = R"({"min_version":null,"channel":"stable"})"},
       R"({"version":"9.9.9","url":"http://127.0.0.1:9/a","signature":"c2ln"})", "network", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(&policy_, c.policy);
    set(&release_, {.body = c.release});
    auto u = armed();
    const auto before = requests("/api/linux/");
    check(*u, false);
    EXPECT_EQ(snap(*u).error, c.error);
    EXPECT_EQ(requests("/api/linux/") - before, c.asked_release ? 1u : 0u);
    // A failed check counts as a check too, so the time is set in every row.
    EXPECT_TRUE(snap(*u).last_checked);
  }
}

TEST_F(Checks, AFloorAboveTheRunningVersionRequiresTheUpdate) {
  set(&policy_, {.body = R"({"min_version":"99.0.0","channel":"stable","message_en":"update now"})"});
  std::vector<bool> passed;
  std::mutex passed_mu;
  Links links;
  // The link may be called from whichever thread runs the check, hence the separate mutex around
  // the list.
  links.set_required = [&](bool v) {
    std::lock_guard lock(passed_mu);
    passed.push_back(v);
  };
  // Armed by hand because armed() takes no links. The feed has no trailing slash here, which must
  // lead to the same addresses.
  auto u = std::make_unique<Updater>(settings(), links);
  {
    auto st = u->lock();
    st->snapshot.enabled = true;
    st->feed = feed_.url() + "/api";
    st->storage_path = data_dir() / "updater.json";
    // With automatic off and a check that is not manual, only the policy's floor can lead to the
    // download.
    st->snapshot.preferences.automatic = false;
  }
  check(*u, false);
  const auto s = snap(*u);
  EXPECT_TRUE(s.required);
  EXPECT_EQ(s.phase, model::Phase::ready) << "fetched though automatic is off";
  EXPECT_EQ(s.release.policy.min_version, "99.0.0");
  EXPECT_EQ(s.release.policy.message_en, "update now") << "the release takes the policy's message";
  std::lock_guard lock(passed_mu);
  // Only the last value passed counts; earlier calls are left open.
  ASSERT_FALSE(passed.empty());
  EXPECT_TRUE(passed.back());
}

TEST_F(Checks, TwoChecksAtOnceAreOne) {
  set(&archive_answer_, {.body = archive_, .content_type = "application/octet-stream", .delay = 1500ms});
  auto u = armed();
  // check_now() blocks until its check ends, so the first one needs its own thread. The delayed
  // archive holds it in the downloading phase.
  std::thread first([&] { (void)commands::check_now(*u); });
  ASSERT_TRUE(testing::eventually([&] { return snap(*u).phase == model::Phase::downloading; }, 20s));
  const auto start = std::chrono::steady_clock::now();
  const auto second = commands::check_now(*u);
  // Less than the 1.5 s the archive is held back: the second call must return at once instead of
  // waiting for the first.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(second.phase, model::Phase::downloading);
  first.join();
  EXPECT_EQ(requests("/api/policy"), 1u);
  EXPECT_EQ(snap(*u).phase, model::Phase::ready);
}

TEST_F(Checks, PreferencesDropAStagedUpdateOnlyForAnotherChannel) {
  auto u = armed();
  check(*u, false);
  ASSERT_TRUE(u->lock()->staged);

  // The same channel, automatic off: kept, saved, and a check starts.
  ASSERT_TRUE(commands::set_preferences(*u, {false, model::Channel::stable}));
  EXPECT_TRUE(u->lock()->staged);
  EXPECT_NE(testing::read_file((data_dir() / "updater.json").string()).find(R"("automatic":false)"), std::string::npos);
  // Waiting for the request alone is not enough: while check_running is still set, the next
  // set_preferences() would answer "update_busy".
  ASSERT_TRUE(testing::eventually([&] { return requests("/api/policy") == 2 && !u->lock()->check_running; }));

  set(&policy_, {.body = R"({"min_version":null,"channel":"beta"})"});
  set(&release_, {.status = 204, .body = ""});
  ASSERT_TRUE(commands::set_preferences(*u, {true, model::Channel::beta}));
  // Dropped by the time the command returns. The release now answers 204, so the check it started
  // cannot stage anything in its place.
  EXPECT_FALSE(u->lock()->staged);
  ASSERT_TRUE(testing::eventually([&] { return requests("/api/policy?channel=beta") == 1 && !u->lock()->check_running; }));
  EXPECT_EQ(snap(*u).phase, model::Phase::idle);
  EXPECT_FALSE(snap(*u).error);

  // Required: the channel stays.
  u->lock()->snapshot.required = true;
  // The preferred channel is beta by now, so asking for stable is a change and is refused while
  // the update is required.
  auto refused = commands::set_preferences(*u, {true, model::Channel::stable});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "update_required");

  // Never set up, so the command must refuse before it saves or sends anything.
  Updater unarmed(settings());
  const auto asked = feed_.count();
  auto off = commands::set_preferences(unarmed, {true, model::Channel::beta});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "updater_disabled");
  EXPECT_EQ(feed_.count(), asked);
}

TEST_F(Checks, NoCheckBeginsWhileOneRunsOrARestartIsAsked) {
  struct Case {
    const char* name;
    std::function<void(State&)> make;
  };
  const std::vector<Case> cases = {
      {"a check running", [](State& s) { s.check_running = true; }},
      {"a restart asked", [](State& s) { s.snapshot.restart_requested = true; }},
      {"no feed", [](State& s) { s.feed.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = armed();
    // The guard lives until the end of the statement, so the change is made under the lock.
    c.make(*u->lock());
    const auto before = snap(*u);
    // Manual, so that the automatic preference cannot be what holds the check back.
    check(*u, true);
    // Compares the whole snapshot: a refused check may not touch the phase, the error or the time
    // of the last check.
    EXPECT_EQ(snap(*u), before);
  }
  EXPECT_EQ(feed_.count(), 0u);
}

// The loop on a clock the test moves: a check at start, none 2 s on, one
// after the clock went back a day and one two hours on.
TEST_F(Checks, TheWatchLoopFollowsTheWallClock) {
  // Atomic because the loop's thread reads it through the clock. It and the links are declared
  // before the updater, so they outlive it.
  std::atomic<std::int64_t> shift_s{0};
  Links links;
  links.clock = [&] { return timefmt::now() + std::chrono::seconds(shift_s.load()); };
  Updater u(settings(), links);
  set(&release_, {.status = 204, .body = ""});
  ASSERT_TRUE(u.setup());
  ASSERT_TRUE(testing::eventually([&] { return requests("/api/policy") == 1; }, 20s));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(requests("/api/policy"), 1u);
  shift_s = -24 * 3600;
  EXPECT_TRUE(testing::eventually([&] { return requests("/api/policy") == 2; }, 10s));
  // The clock leaps 26 hours, from a day back to two hours on, and that must give one check, not
  // one for each hour skipped.
  shift_s = 2 * 3600;
  EXPECT_TRUE(testing::eventually([&] { return requests("/api/policy") == 3; }, 10s));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(requests("/api/policy"), 3u);
}

TEST(WatchClock, ChecksAtStartAfterTheClockWentBackAndHourly) {
  WatchClock clock;
  const timefmt::Time t0 = timefmt::now();
  struct Step {
    const char* name;
    timefmt::Time at;
    bool due;
  };
  // One clock runs through all steps, so their order matters: each due step starts a new hour.
  // From t0 - 24h, 3599 s is too early; from t0 + 2h, exactly 3600 s is enough.
  const std::vector<Step> steps = {
      {"start", t0, true},
      {"2 s later", t0 + 2s, false},
      {"a day back", t0 - 24h, true},
      {"just before the hour", t0 - 24h + 3599s, false},
      {"two hours on", t0 + 2h, true},
      {"2 s after that", t0 + 2h + 2s, false},
      {"an hour after that start", t0 + 3h, true},
  };
  for (const auto& s : steps) EXPECT_EQ(clock.due(s.at), s.due) << s.name;
}

}  // namespace
}  // namespace morvalix::desktop::updater
