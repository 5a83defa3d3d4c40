// The feedback commands against a TLS stand-in that is both the account
// service and the feedback service, the session in a real Secret Service.
#include "apps/desktop/src/feedback/commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "apps/desktop/src/account/commands.h"
#include "apps/desktop/src/account/lifecycle.h"
#include "apps/desktop/src/account/web.h"
#include "apps/desktop/src/feedback/test_support.h"
#include "apps/desktop/src/updater/test_support.h"
#include "common/keychain/secret_service.h"
#include "common/jsonread/parse.h"
#include "tests/support/http_standin.h"
#include "tests/support/keyring.h"
#include "tests/support/process.h"
#include "tests/support/test_ca.h"

namespace morvalix::desktop::feedback {
namespace {

namespace fs = std::filesystem;
using testing::StandinAnswer;
using testing::StandinRequest;
using updater::test::EnvGuard;

TEST(OsVersion, VersionIdByTheRuleElseTheKernel) {
  struct Case {
    std::optional<std::string> id;
    const char* want;
  } cases[] = {
      {"12", "12.0"},        {"24.04", "24.04"}, {"3.19.1", "3.19.1"}, {std::nullopt, "6.1"},
      {"rolling", "6.1"},    {"", "6.1"},        {"1234", "6.1"},      {"1.2.3.4", "6.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_version_of(c.id, "6.1.0-18-amd64"), c.want) << c.id.value_or("(none)");
  // With neither source usable the version is empty text, not a failure.
  EXPECT_EQ(os_version_of(std::nullopt, "weird"), "");

  // Quoted and bare values give the same result, and a file that has PRETTY_NAME but no VERSION_ID
  // counts as having no version.
  EXPECT_EQ(os_release_version("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"), "12");
  EXPECT_EQ(os_release_version("VERSION_ID=24.04\n"), "24.04");
  EXPECT_EQ(os_release_version("PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nID=debian\n"), std::nullopt);
  // The machine's own answer meets the service's pattern.
  EXPECT_EQ(os_version_of(os_version(), "x"), os_version());
}

// The profile route compares the bearer token with kAccessB and treats any other value as the
// first user, so a test picks its user by the token granted at sign-in.
const std::string kAccessA(32, 'a');
const std::string kAccessB(32, 'b');

using test::report;

// The account service (tokens, profiles by access token) and the feedback
// endpoint, whose answers a test scripts; a refresh grants a new pair.
class Service {
 public:
  Service() : http_(testing::StandinTls{ca_.cert_file(), ca_.key_file()}) {
    http_.respond([this](const StandinRequest& r) { return answer(r); });
  }
  std::string url() const { return http_.url() + "/"; }
  const std::string& ca_file() const { return ca_.ca_file(); }
  // Filters by the exact target, so sign-in, token and profile requests do not disturb the counts
  // the tests compare.
  std::vector<StandinRequest> feedback_requests() {
    std::vector<StandinRequest> out;
    for (auto& r : http_.requests()) {
      if (r.target == "/api/feedback") out.push_back(r);
    }
    return out;
  }

  // Guards the three fields below: answer() holds it for the whole of a request, and a test takes
  // it to script an answer or choose a token.
  std::mutex mu;
  std::deque<StandinAnswer> feedback;
  // The access token the next sign-in is granted: it picks the user.
  std::string next_access = kAccessA;
  // Counts token grants of both kinds. The number goes into the refresh token, so a first sign-in
  // yields "rt-first-1…" and the renewal after it "rt-renewed-2…", which tells a test which grant
  // was stored.
  int grants = 0;

 private:
  std::optional<StandinAnswer> answer(const StandinRequest& r) {
    std::lock_guard<std::mutex> l(mu);
    if (r.target == "/api/feedback") {
      // An unscripted report is accepted as "f-x", so a test scripts just the answers it cares
      // about.
      if (feedback.empty()) return StandinAnswer{.status = 201, .body = R"({"id":"f-x"})"};
      auto a = feedback.front();
      feedback.pop_front();
      return a;
    }
    // The authorize request carries its parameters in the query, so the path is compared without
    // them.
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/api/auth/oauth2/authorize") {
      // Straight back to the desktop's listener with a code.
      const auto u = boost::urls::parse_relative_ref(r.target);
      std::string back, state;
      for (const auto& p : u->params()) {
        if (p.key == "redirect_uri") back = p.value;
        if (p.key == "state") state = p.value;
      }
      boost::urls::url to(back);
      to.params().append({"state", state});
      // The state goes back exactly as it came, since the desktop matches the redirect to its own
      // request by it. url() already ends in a slash, so the issuer reads ".../api/auth".
      to.params().append({"code", "c0de"});
      to.params().append({"iss", url() + "api/auth"});
      return StandinAnswer{.status = 302, .body = "", .content_type = "text/plain",
                           .headers = {{"Location", std::string(to.buffer())}}};
    }
    if (path == "/api/auth/oauth2/token") {
      ++grants;
      const bool code = r.body.find("grant_type=authorization_code") != std::string::npos;
      const std::string rt = (code ? "rt-first-" : "rt-renewed-") + std::to_string(grants) + std::string(20, 'r');
      // A renewed token is thirty-two times 'c', whoever signed in. It differs from kAccessB, so
      // the profile route answers a renewed session with the first user.
      const std::string access = code ? next_access : std::string(32, 'c');
      return StandinAnswer{.status = 200,
                           .body = R"({"name":"Ayşe","access_token":")" + access + R"(","refresh_token":")" + rt +
                                   R"(","expires_in":900,"token_type":"Bearer"})"};
    }
    if (r.target == "/api/desktop/me") {
      const bool b = r.header("Authorization") == "Bearer " + kAccessB;
      return StandinAnswer{.status = 200,
                           .body = b ? R"({"name":"Bora","email":"bora@example.com","email_verified":true,)"
                                       R"("device_id":"dev-b"})"
                                     : R"({"name":"Ayşe","email":"ayse@example.com","email_verified":true,)"
                                       R"("device_id":"dev-1"})"};
    }
    if (r.target == "/api/auth/oauth2/revoke") return StandinAnswer{.status = 200, .body = ""};
    return StandinAnswer{.status = 404, .body = "{}"};
  }

  testing::TestCa ca_;
  testing::HttpStandin http_;
};

// The service's Web whose feedback requests go to a closed port while the
// test says the service is down.
class Switchable : public account::AccountProvider {
 public:
  // Keeps a reference to the flag, not its value, so the flag must outlive the provider.
  Switchable(account::Web up, account::Web down, const std::atomic<bool>& is_down)
      : up_(std::move(up)), down_(std::move(down)), is_down_(is_down) {}
  std::string identity() const override { return up_.identity(); }
  Result<account::Session> refresh(std::string_view t) const override { return up_.refresh(t); }
  Result<void> revoke(std::string_view t) const override { return up_.revoke(t); }
  Result<account::User> profile(const account::Session& s) const override { return up_.profile(s); }
  Answer<std::string> feedback(const account::Session& s, const json::Ordered& r) const override {
    // The flag is read at each report, and no other call looks at it. Sign-in, renewal and profile
    // therefore still work while the test says the service is down, which separates "cannot
    // deliver" from "cannot identify the user".
    return is_down_.load() ? down_.feedback(s, r) : up_.feedback(s, r);
  }
  Result<void> validate_issuer(const std::optional<std::string>& i) const override { return up_.validate_issuer(i); }
  Result<std::string> authorize(const account::AuthorizeRequest& r) const override { return up_.authorize(r); }
  Result<account::Session> exchange(std::string_view c, std::string_view v, std::string_view u) const override {
    return up_.exchange(c, v, u);
  }
  std::string completion(std::string_view l, const std::optional<std::string>& e) const override {
    return up_.completion(l, e);
  }

 private:
  account::Web up_, down_;
  const std::atomic<bool>& is_down_;
};

class FeedbackCommands : public ::testing::Test {
 protected:
  FeedbackCommands() : url_(account::kUrlVariable, service_.url()), instance_("MORVALIX_INSTANCE", "stable") {
    // The process id and this counter make the identifier unique, so tests sharing one keyring do
    // not see each other's session.
    static std::atomic<int> n{0};
    settings_.identifier = settings_.production_identifier =
        "org.morvalix.feedback" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    settings_.version = "0.1.26";
    settings_.ca_file = service_.ca_file();
    EXPECT_TRUE(testing::Keyring::process().ok());
    auto a = std::make_shared<account::App>(account::App::for_settings(settings_));
    auto backend = std::make_shared<keychain::SecretServiceBackend>();
    // Each call makes a new Keychain over the same name and backend, so stored() and the
    // destructor reach the very entry the commands use.
    a->vault = [name = account::Keychain::service_name(settings_.identifier), backend] {
      return std::make_unique<account::Keychain>(name, backend);
    };
    a->provider = [this]() -> Result<std::unique_ptr<account::AccountProvider>> {
      auto up = account::connect(settings_);
      if (!up) return fail(up.error());
      EnvGuard closed(account::kUrlVariable, "https://127.0.0.1:1/");
      auto down = account::connect(settings_);
      if (!down) return fail(down.error());
      return std::make_unique<Switchable>(std::move(*up), std::move(*down), down_);
    };
    vault_ = a->vault;
    // app_.account sees the application as const. This second handle to the same object lets
    // sign_in() replace its open function.
    account_ = a;
    app_.account = a;
    app_.state = std::make_shared<account::Account>();
    app_.data_folder = [this]() -> Result<fs::path> { return fs::path(dir_.path); };
    app_.version = "0.1.26";
  }
  // The keyring is a real one, so a session left behind would outlast the test.
  ~FeedbackCommands() override { (void)app_.account->vault()->remove(); }

  // Signs in through the browser: the desktop opens the authorize page, the
  // "browser" (curl) follows the service back to the desktop's listener.
  void sign_in(const std::string& access) {
    {
      // The lock is released before the login starts: answer() needs it for the browser's
      // requests, and holding it here would leave both sides waiting.
      std::lock_guard l(service_.mu);
      service_.next_access = access;
    }
    std::thread browser;
    account_->open = [&](const std::string& url) -> Result<void> {
      // curl runs on its own thread so that open returns at once and the login can go on to
      // receive the redirect that curl then follows.
      browser = std::thread([url, ca = service_.ca_file()] {
        const std::string cmd = "back=$(curl -sS --noproxy '*' --cacert '" + ca +
                                "' -o /dev/null -w '%{redirect_url}' '" + url +
                                "') && curl -sS --noproxy '*' -o /dev/null \"$back\"";
        (void)std::system(cmd.c_str());
      });
      return {};
    };
    auto u = account::commands::start(*account_, *app_.state, "login", "en");
    // The login may fail before it opens a page, hence the check. The join comes before the
    // assertion because ASSERT_TRUE returns from the function, and destroying a thread that is
    // still joinable ends the process.
    if (browser.joinable()) browser.join();
    ASSERT_TRUE(u) << u.error().message();
  }
  std::string status(bool flush) {
    auto s = feedback::status(app_, state_, flush);
    // The prefix keeps a failed command apart from a snapshot that merely carries an error.
    return s ? s->json() : "failure " + s.error().json();
  }
  std::string submit(std::string_view description) {
    auto d = feedback::submit(app_, state_, report(description));
    return d ? d->json() : s_failure(d.error());
  }
  static std::string s_failure(const Failure& f) { return f.json(); }
  // Builds the expected answer in the key order of Snapshot::json(). The error is inserted as raw
  // JSON, so callers pass either null or a whole object.
  std::string snapshot(bool enabled, std::string_view email, int pending, std::string_view error = "null") {
    return std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"email":")" + std::string(email) +
           R"(","app_version":"0.1.26","macos_version":")" + os_version() + R"(","pending":)" +
           std::to_string(pending) + R"(,"error":)" + std::string(error) + "}";
  }

  void script(std::vector<StandinAnswer> answers) {
    std::lock_guard l(service_.mu);
    for (auto& a : answers) service_.feedback.push_back(std::move(a));
  }
  std::optional<account::Saved> stored() {
    auto s = account::load(*vault_());
    // A keyring that cannot be read and one without a session both come out as none.
    return s ? *s : std::nullopt;
  }
  static std::string described(const StandinRequest& r) {
    return (*jsonread::parse(r.body))["description"].get<std::string>();
  }

  Service service_;
  std::atomic<bool> down_{false};
  std::function<std::unique_ptr<account::Vault>()> vault_;
  std::shared_ptr<account::App> account_;
  EnvGuard url_, instance_;
  testing::TempDir dir_;
  account::Settings settings_;
  App app_;
  Feedback state_;
};

TEST_F(FeedbackCommands, SignedOutNothingIsSent) {
  EXPECT_EQ(status(false), snapshot(false, "", 0));
  EXPECT_EQ(submit("x"), R"({"code":"UNAUTHORIZED","retry_after":null})");
  EnvGuard off(account::kUrlVariable, "");
  // Without the account, status still answers with a disabled snapshot, even when asked to flush,
  // whereas submit refuses and its code tells a missing user from a missing service.
  EXPECT_EQ(status(true), snapshot(false, "", 0));
  EXPECT_EQ(submit("x"), R"({"code":"FEEDBACK_DISABLED","retry_after":null})");
  EXPECT_TRUE(service_.feedback_requests().empty());
}

TEST_F(FeedbackCommands, SentAtOnceOrQueuedAndFlushedOldestFirst) {
  sign_in(kAccessA);
  EXPECT_EQ(status(false), snapshot(true, "ayse@example.com", 0));
  script({StandinAnswer{.status = 201, .body = R"({"id":"f-1"})"}});
  EXPECT_EQ(submit("  first  "), R"({"phase":"sent","id":"f-1"})");
  auto seen = service_.feedback_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kAccessA);
  EXPECT_EQ(described(seen[0]), "first");

  // The service out of reach: queued, 0600; the next one waits behind it
  // without a request.
  down_ = true;
  EXPECT_EQ(submit("second"), R"({"phase":"queued","id":null})");
  struct stat st{};
  ASSERT_EQ(::stat((fs::path(dir_.path) / kOutboxFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  down_ = false;
  EXPECT_EQ(submit("third"), R"({"phase":"queued","id":null})");
  EXPECT_EQ(service_.feedback_requests().size(), 1u);
  EXPECT_EQ(status(false), snapshot(true, "ayse@example.com", 2));
  EXPECT_EQ(service_.feedback_requests().size(), 1u);

  // The flush delivers both waiting reports, which brings the count from one to three, in the
  // order they were submitted.
  EXPECT_EQ(status(true), snapshot(true, "ayse@example.com", 0));
  seen = service_.feedback_requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(described(seen[1]), "second");
  EXPECT_EQ(described(seen[2]), "third");
}

TEST_F(FeedbackCommands, RateLimitsAndRefusalsAreAnsweredAndNotQueued) {
  sign_in(kAccessA);
  script({StandinAnswer{.status = 429, .body = "{}", .headers = {{"Retry-After", "120"}}}});
  EXPECT_EQ(submit("x"), R"({"code":"RATE_LIMITED","retry_after":120})");
  const auto asked = service_.feedback_requests().size();
  // The limit is remembered between commands: the second report is refused without a request, with
  // the time that is left instead of the original 120. The range from 115 allows for up to five
  // seconds spent in between.
  const auto again = feedback::submit(app_, state_, report("y"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, kRateLimited);
  EXPECT_GE(again.error().retry_after.value_or(0), 115u);
  EXPECT_LE(again.error().retry_after.value_or(0), 120u);
  EXPECT_EQ(service_.feedback_requests().size(), asked);
  EXPECT_EQ(status(false), snapshot(true, "ayse@example.com", 0));
}

TEST_F(FeedbackCommands, AFlushTheServiceRefusesReportsItsFailureAndKeepsTheReport) {
  sign_in(kAccessA);
  down_ = true;
  EXPECT_EQ(submit("waiting"), R"({"phase":"queued","id":null})");
  down_ = false;
  script({StandinAnswer{.status = 429, .body = "{}", .headers = {{"Retry-After", "30"}}}});
  // A refused delivery does not fail the command: the snapshot arrives as usual, with the refusal
  // in its error and the report still counted.
  EXPECT_EQ(status(true), snapshot(true, "ayse@example.com", 1, R"({"code":"RATE_LIMITED","retry_after":30})"));
  // The report waits its time: a flush now sends nothing.
  const auto asked = service_.feedback_requests().size();
  EXPECT_EQ(status(true), snapshot(true, "ayse@example.com", 1));
  EXPECT_EQ(service_.feedback_requests().size(), asked);
}

TEST_F(FeedbackCommands, AnEmptyIdentifierIsAFailureAndNothingIsQueued) {
  sign_in(kAccessA);
  // A success status without a usable identifier is not taken as delivery. Nor is the report
  // queued, unlike one that could not reach the service.
  script({StandinAnswer{.status = 201, .body = R"({"id":""})"}});
  EXPECT_EQ(submit("x"), R"({"code":"OPERATION_FAILED","retry_after":null})");
  EXPECT_EQ(status(false), snapshot(true, "ayse@example.com", 0));
}

TEST_F(FeedbackCommands, ARefusedTokenIsRenewedOnceThenTheUserIsSignedOut) {
  sign_in(kAccessA);
  // The first 401 leads to a renewal and the same report is sent again with the new token. The
  // sign-in was grant 1, so the stored refresh token is the one from grant 2.
  script({StandinAnswer{.status = 401, .body = "{}"}, StandinAnswer{.status = 201, .body = R"({"id":"f-7"})"}});
  EXPECT_EQ(submit("x"), R"({"phase":"sent","id":"f-7"})");
  auto kept = stored();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->refresh_token, "rt-renewed-2" + std::string(20, 'r'));
  const auto seen = service_.feedback_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + std::string(32, 'c'));

  // This time the renewal succeeds but the new token is refused as well. There is no third
  // attempt, and the session is dropped.
  script({StandinAnswer{.status = 401, .body = "{}"}, StandinAnswer{.status = 401, .body = "{}"}});
  EXPECT_EQ(submit("y"), R"({"code":"UNAUTHORIZED","retry_after":null})");
  EXPECT_FALSE(stored());
  // The keyring is already known to be empty. This also checks that the cached user is gone, since
  // a stale one would still show as signed in.
  auto who = account::status(*vault_(), *app_.state->cache, **app_.account->provider());
  ASSERT_TRUE(who);
  EXPECT_FALSE(*who);
  EXPECT_EQ(status(false), snapshot(false, "", 0));
}

TEST_F(FeedbackCommands, EachUserCountsOnlyTheirOwnReports) {
  sign_in(kAccessA);
  down_ = true;
  EXPECT_EQ(submit("a1"), R"({"phase":"queued","id":null})");
  EXPECT_EQ(submit("a2"), R"({"phase":"queued","id":null})");
  sign_in(kAccessB);
  // The two reports of the first user are in the same outbox file, but they do not count for the
  // second user.
  EXPECT_EQ(status(false), snapshot(true, "bora@example.com", 0));
  EXPECT_EQ(submit("b1"), R"({"phase":"queued","id":null})");
  EXPECT_EQ(status(false), snapshot(true, "bora@example.com", 1));
  down_ = false;
  EXPECT_EQ(status(true), snapshot(true, "bora@example.com", 0));
  const auto seen = service_.feedback_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(described(seen[0]), "b1");
  auto box = Outbox::load(fs::path(dir_.path) / kOutboxFile);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->items.size(), 2u);
}

TEST_F(FeedbackCommands, AHolderThatFailedLeavesTheLockBroken) {
  {
    auto held = state_.lock.lock();
    try {
      // The guard is moved inside the try block so that it is destroyed while the exception
      // unwinds, which is what breaks the lock. Left in the outer variable it would be released
      // normally after the catch.
      auto inner = std::move(*held);
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_EQ(status(false), R"(failure {"code":"FEEDBACK_BUSY","retry_after":null})");
  EXPECT_EQ(submit("x"), R"({"code":"FEEDBACK_BUSY","retry_after":null})");
}

}  // namespace
}  // namespace morvalix::desktop::feedback
