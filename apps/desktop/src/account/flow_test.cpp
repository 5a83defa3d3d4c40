// The browser sign-in and the account commands against a TLS stand-in of
// the account service, whose token endpoint checks the verifier against
// the challenge the authorize page was shown. The browser is either the
// desktop's default https handler (a desktop entry whose script plays the
// browser with curl) or a stand-in in this process that follows the same
// redirect with raw sockets.
#include "apps/desktop/src/account/flow.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "apps/desktop/src/account/callback.h"
#include "apps/desktop/src/account/commands.h"
#include "apps/desktop/src/account/pkce.h"
#include "apps/desktop/src/account/test_fakes.h"
#include "apps/desktop/src/updater/test_support.h"
#include "common/keychain/secret_service.h"
#include "tests/support/http_standin.h"
#include "tests/support/keyring.h"
#include "tests/support/process.h"
#include "tests/support/standin.h"
#include "tests/support/test_ca.h"

namespace morvalix::desktop::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::StandinAnswer;
using testing::StandinRequest;
using updater::test::EnvGuard;

// The one code the token endpoint accepts; the authorize answer hands it out.
const std::string kCode = "c0de-from-the-service";

// The service's n-th refresh token.
std::string rt(int n) { return "rt-" + std::to_string(n) + std::string(20, 'r'); }

// Splits a query or a form body, which share one syntax, by placing it in a dummy address. A plus
// is read as a space, as in forms, and the order is kept because a test compares it.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  boost::urls::url u("http://x/");
  u.set_encoded_query(query);
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  for (const auto& p : u.params(form)) out.emplace_back(p.key, p.value);
  return out;
}

// The first match; a missing name and an empty value both give an empty string.
std::string value_of(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return {};
}

// The account service: the authorize page sends the browser back to the
// redirect address, the token endpoint grants only the verifier of the
// challenge it was shown, the profile is Ayşe's.
class Service {
 public:
  // Which iss the callback carries: the service's own, none at all, or that of a different
  // service.
  enum class Iss { right, none, other };

  Service() : http_(testing::StandinTls{ca_.cert_file(), ca_.key_file()}) {
    http_.respond([this](const StandinRequest& r) { return answer(r); });
  }
  // It ends in a slash, so the tests append paths such as "en/desktop/done" without one.
  std::string url() const { return http_.url() + "/"; }
  const std::string& ca_file() const { return ca_.ca_file(); }
  std::size_t count() const { return http_.count(); }
  std::vector<StandinRequest> requests() const { return http_.requests(); }

  // Guards the fields below, which answer changes while a test may be reading them.
  std::mutex mu;
  Iss iss = Iss::right;
  std::string callback_error;
  std::chrono::milliseconds token_delay{0};
  std::vector<std::string> authorize_names;
  // What the last authorize request held, and the verifier of the last code exchange. The token
  // endpoint checks against them, so one Service follows one sign-in at a time.
  std::string redirect_uri, state, challenge, verifier;
  std::vector<std::string> grant_types;
  std::vector<std::string> revoked;
  // Counts granted sessions and numbers their refresh tokens: a sign-in gives rt(1) and the first
  // refresh after it rt(2).
  int grants = 0;

 private:
  std::optional<StandinAnswer> answer(const StandinRequest& r) {
    std::lock_guard<std::mutex> l(mu);
    // Without a question mark, find gives npos and substr takes the whole target.
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/api/auth/oauth2/authorize") {
      const auto q = form_pairs(r.target.substr(r.target.find('?') + 1));
      authorize_names.clear();
      for (const auto& [k, v] : q) authorize_names.push_back(k);
      redirect_uri = value_of(q, "redirect_uri");
      state = value_of(q, "state");
      challenge = value_of(q, "code_challenge");
      std::string back = redirect_uri + "?state=" + state;
      // An error takes the place of both the code and the iss, so such a callback has nothing to
      // exchange.
      if (!callback_error.empty()) {
        back += "&error=" + callback_error;
      } else {
        back += "&code=" + kCode;
        if (iss == Iss::right) back += "&iss=" + url_in_query(url() + "api/auth");
        if (iss == Iss::other) back += "&iss=" + url_in_query("https://elsewhere.example/api/auth");
      }
      return StandinAnswer{.status = 302, .body = "", .content_type = "text/plain", .headers = {{"Location", back}}};
    }
    if (path == "/api/auth/oauth2/token") {
      const auto f = form_pairs(r.body);
      // Noted before the delayed answer is returned, so a test can see that the request has
      // arrived while the client still waits.
      grant_types.push_back(value_of(f, "grant_type"));
      StandinAnswer a;
      a.delay = token_delay;
      if (value_of(f, "grant_type") == "authorization_code") {
        verifier = value_of(f, "code_verifier");
        // The PKCE check itself: the hash of the verifier must be the challenge the authorize page
        // was given. A refresh skips it, as it has no code, and a refused exchange does not raise
        // grants.
        if (value_of(f, "code") != kCode || pkce::challenge(verifier) != challenge ||
            value_of(f, "redirect_uri") != redirect_uri) {
          a.status = 400;
          a.body = R"({"error":"invalid_grant"})";
          return a;
        }
      }
      ++grants;
      a.body = R"({"name":"Ayşe","access_token":")" + std::string(32, 'a') + R"(","refresh_token":")" + rt(grants) +
               R"(","expires_in":900,"token_type":"Bearer"})";
      return a;
    }
    if (path == "/api/auth/oauth2/revoke") {
      revoked.push_back(value_of(form_pairs(r.body), "token"));
      return StandinAnswer{.status = 200, .body = ""};
    }
    if (path == "/api/desktop/me") {
      return StandinAnswer{.status = 200,
                           .body = R"({"name":"Ayşe","email":"ayse@example.com","email_verified":true,)"
                                   R"("device_id":"dev-1"})"};
    }
    return StandinAnswer{.status = 404, .body = "{}"};
  }
  // Percent-encodes all but letters, digits and three marks, so ':' becomes %3A and '/' becomes
  // %2F. The unsigned type keeps isalnum defined for bytes above 127 and the output at two digits.
  static std::string url_in_query(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", c);
        out += b;
      }
    }
    return out;
  }

  // Declared before http_, so the certificate files exist when the server is built with their
  // paths.
  testing::TestCa ca_;
  testing::HttpStandin http_;
};

// All the command prints on standard output; its exit status is not looked at, so a failed command
// shows as missing text.
std::string shell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Bytes to the callback listener and its whole answer ("" when it closes
// without one).
std::string send_raw(const std::string& callback_url, const std::string& target) {
  const auto u = boost::urls::parse_uri(callback_url);
  if (!u) return "bad url";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(u->port_number()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: " + std::string(u->encoded_host_and_port()) +
                             "\r\nUser-Agent: stand-in\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    char buf[4096];
    // Reads until the other side closes, which works because the listener closes its connection
    // after the answer.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The path with its query, still encoded, as the request line needs it; empty when the address
// does not parse.
std::string target_of(const std::string& url) {
  const auto u = boost::urls::parse_uri(url);
  return u ? std::string(u->encoded_resource()) : std::string();
}

// The exact bytes of a refusal without a body. Comparing the whole text also catches a header that
// is lost or added.
std::string answer_of(std::string_view status) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The condition is tested before the clock, so it is tried at least once even with a limit of
// zero.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// App hands out a new vault object at each call, so this one forwards to a shared MemoryVault:
// what one call stores the next can read, and the test can look inside.
struct SharedVault : Vault {
  explicit SharedVault(std::shared_ptr<test::MemoryVault> v) : v(std::move(v)) {}
  Result<std::optional<std::string>> read() const override { return v->read(); }
  Result<void> write(std::string_view b) const override { return v->write(b); }
  Result<void> remove() const override { return v->remove(); }
  std::shared_ptr<test::MemoryVault> v;
};

class AccountSignIn : public ::testing::Test {
 protected:
  // The environment is set before App::for_settings and the first connection. service_ is declared
  // ahead of the guards because its address goes into one of them.
  AccountSignIn() : url_(kUrlVariable, service_.url()), instance_("MORVALIX_INSTANCE", "stable") {
    std::ofstream(dir_.path + "/machine-id") << "0123456789abcdef0123456789abcdef\n";
    std::ofstream(dir_.path + "/machine-info") << "PRETTY_HOSTNAME=\"Ayşe's laptop\"\n";
    // The process id keeps keyring items of test runs at the same time apart.
    settings_.identifier = settings_.production_identifier = "org.morvalix.signin" + std::to_string(::getpid());
    settings_.version = "0.1.26";
    settings_.ca_file = service_.ca_file();
    settings_.machine_id = dir_.path + "/machine-id";
    settings_.machine_info = dir_.path + "/machine-info";
    app_ = App::for_settings(settings_);
    app_.vault = [v = vault_] { return std::make_unique<SharedVault>(v); };
    app_.raise = [this] { ++raised_; };
  }
  ~AccountSignIn() override {
    // The threads use members of this fixture, and destroying a thread that was not joined would
    // end the process.
    for (auto& t : browsers_) t.join();
  }

  // The in-process browser: it opens the authorize address, takes the
  // service's redirect, sends `before` to the listener first (each answered
  // in turn), then the redirect itself, and keeps every answer.
  void browse(std::vector<std::function<std::string(const std::string& back)>> before = {}) {
    app_.open = [this, before](const std::string& url) -> Result<void> {
      ++opened_;
      // Opening returns at once and a thread does the rest: the sign-in starts to serve the
      // callback after open comes back, so a browser that waited for its answer here would block
      // both. The address and the list are copied because the thread outlives this call.
      browsers_.emplace_back([this, url, before] {
        // curl does not follow the redirect but prints where it leads, so the test can first send
        // altered requests to the same listener.
        const std::string back = shell("curl -sS --noproxy '*' --cacert '" + service_.ca_file() +
                                       "' -o /dev/null -w '%{redirect_url}' '" + url + "'");
        for (const auto& f : before) {
          auto got = send_raw(back, f(back));
          std::lock_guard<std::mutex> l(mu_);
          answers_.push_back(got);
        }
        auto got = send_raw(back, target_of(back));
        std::lock_guard<std::mutex> l(mu_);
        answers_.push_back(got);
      });
      return {};
    };
  }
  std::vector<std::string> answers() {
    // Joining first makes sure the last answer is in. Clearing the list allows another round of
    // browse and leaves the destructor nothing to join twice.
    for (auto& t : browsers_) t.join();
    browsers_.clear();
    std::lock_guard<std::mutex> l(mu_);
    return answers_;
  }
  Result<std::string> start(std::string_view kind = "login", std::string_view language = "en") {
    return commands::start(app_, account_, kind, language);
  }
  // An empty vault and a failed read both give nothing, so the tests check the vault's bytes where
  // the difference matters.
  std::optional<Saved> stored() {
    auto s = load(*vault_);
    return s ? *s : std::nullopt;
  }

  Service service_;
  EnvGuard url_, instance_;
  testing::TempDir dir_;
  Settings settings_;
  std::shared_ptr<test::MemoryVault> vault_ = std::make_shared<test::MemoryVault>();
  App app_;
  Account account_;
  std::atomic<int> raised_{0}, opened_{0};
  std::mutex mu_;
  std::vector<std::string> answers_;
  std::vector<std::thread> browsers_;
};

// The service's profile also has email_verified, which is not passed on to the page.
const std::string kUser = R"({"name":"Ayşe","email":"ayse@example.com","device_id":"dev-1"})";

// The desktop's default handler for https is a desktop entry of the
// process's data folder whose script plays the browser with curl.
TEST_F(AccountSignIn, TheDefaultBrowserSignsInAndTheSessionRenewsItselfFromTheKeyring) {
  // GIO looks for handlers in this folder, so the test's browser becomes the default without
  // touching the user's own settings.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(data_home) << "the binary's environment sets the data folder";
  const fs::path apps = fs::path(data_home) / "applications";
  fs::create_directories(apps);
  const std::string seen = dir_.path + "/seen";
  const std::string script = dir_.path + "/browser.sh";
  // The headers go to a .part file that is renamed when curl is done, so the final name appears
  // with its whole content.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "echo \"$1\" >> '" << dir_.path << "/opened'\n"
                        << "back=$(curl -sS --noproxy '*' --cacert '" << service_.ca_file()
                        << "' -o /dev/null -w '%{redirect_url}' \"$1\")\n"
                        << "curl -sS --noproxy '*' -D '" << seen << ".part' -o /dev/null \"$back\"\n"
                        << "mv '" << seen << ".part' '" << seen << "'\n";
  std::ofstream(apps / "signin-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Sign-in browser\nExec=/bin/sh " << script
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(apps / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=signin-browser.desktop\n";
  // GLib notices the new entry on its own thread.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    GAppInfo* info = g_app_info_get_default_for_uri_scheme("https");
    // The id belongs to info, so it is copied before the reference is given back.
    const std::string id = info ? g_app_info_get_id(info) : "";
    if (info) g_object_unref(info);
    if (id == "signin-browser.desktop") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "default https handler: " << id;
    std::this_thread::sleep_for(50ms);
  }

  ASSERT_TRUE(testing::Keyring::process().ok());
  auto backend = std::make_shared<keychain::SecretServiceBackend>();
  const std::string service_name = Keychain::service_name(settings_.identifier);
  // Each call makes a new Keychain on the same backend, as each command asks for a vault of its
  // own.
  app_.vault = [service_name, backend] { return std::make_unique<Keychain>(service_name, backend); };

  auto u = start("login", "en");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(json::parse(*u), json::parse(kUser));
  {
    std::lock_guard<std::mutex> l(service_.mu);
    // Both the names and their order are fixed here, so a parameter added to the address has to be
    // added to this list.
    EXPECT_EQ(service_.authorize_names,
              (std::vector<std::string>{"client_id", "response_type", "scope", "redirect_uri", "state",
                                        "code_challenge", "code_challenge_method", "kind", "lang", "device_name",
                                        "app_version", "platform", "device_key"}));
    EXPECT_TRUE(service_.redirect_uri.starts_with("http://127.0.0.1:")) << service_.redirect_uri;
    EXPECT_TRUE(service_.redirect_uri.ends_with("/account/callback")) << service_.redirect_uri;
    // 43 characters are the least PKCE allows for a verifier.
    EXPECT_EQ(service_.verifier.size(), 43u);
    EXPECT_EQ(pkce::challenge(service_.verifier), service_.challenge);
    // The state travels through the browser, so if the two were equal the verifier would be shown
    // there as well.
    EXPECT_NE(service_.state, service_.verifier);
  }
  // start may return before the script has renamed its file, hence the wait.
  EXPECT_TRUE(eventually([&] { return fs::exists(seen); }, 10s));
  const std::string head = testing::read_file(seen);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 303 See Other\r\n")) << head;
  EXPECT_NE(head.find("Location: " + service_.url() + "en/desktop/done\r\n"), std::string::npos) << head;
  EXPECT_EQ(raised_, 1);
  const std::string item = testing::Keyring::process().lookup(service_name, "session");
  ASSERT_FALSE(item.empty());
  // The item is base64 of the saved record. It has the refresh token, the issuer and the profile,
  // but not the access token, which stays in memory.
  EXPECT_EQ(shell("printf %s '" + item + "' | base64 -d"),
            R"({"name":"Ayşe","refresh_token":")" + rt(1) + R"(","issuer":")" + service_.url() +
                R"(","profile":{"name":"Ayşe","email":"ayse@example.com","device_id":"dev-1"}})");

  // Who is signed in: from the cache within the lifetime.
  const std::string want_status = R"({"enabled":true,"user":)" + kUser + R"(,"version":"0.1.26"})";
  EXPECT_EQ(commands::status(app_, account_), want_status);
  const std::size_t asked = service_.count();
  EXPECT_EQ(commands::status(app_, account_), want_status);
  // The second status made no request, so it was answered from the cache.
  EXPECT_EQ(service_.count(), asked);

  // A restart: the first status refreshes once and keeps the rotated token.
  Account restarted;
  EXPECT_EQ(commands::status(app_, restarted), want_status);
  EXPECT_EQ(commands::status(app_, restarted), want_status);
  {
    std::lock_guard<std::mutex> l(service_.mu);
    // Two calls but one refresh: the first fills the new cache and the second reads it.
    EXPECT_EQ(service_.grant_types, (std::vector<std::string>{"authorization_code", "refresh_token"}));
  }
  auto saved = load(*app_.vault());
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->refresh_token, rt(2));

  // Signing out revokes the stored token and forgets the item.
  EXPECT_EQ(commands::sign_out(app_, restarted), "null");
  {
    std::lock_guard<std::mutex> l(service_.mu);
    // The token revoked is the one from the refresh, not the one from the sign-in.
    EXPECT_EQ(service_.revoked, std::vector<std::string>{rt(2)});
  }
  EXPECT_EQ(testing::Keyring::process().lookup(service_name, "session"), "");
  EXPECT_EQ(commands::status(app_, restarted), R"({"enabled":true,"user":null,"version":"0.1.26"})");
  // The folder is shared by the process, so the handler is taken away before another test could
  // open it.
  fs::remove(apps / "signin-browser.desktop");
  fs::remove(apps / "mimeapps.list");
}

TEST_F(AccountSignIn, AWrongStateIsRefusedAndTheRightCallbackStillSignsIn) {
  browse({[](const std::string& back) {
    std::string t = target_of(back);
    // Changes just the first character after "state=", 6 being the length of that text. The code
    // and the issuer stay right, so the state alone is the reason for the refusal.
    return t.replace(t.find("state=") + 6, 1, "~");
  }});
  ::testing::internal::CaptureStderr();
  auto u = start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(u) << u.error().message();
  // The whole output is compared: one line with the code, and nothing of the request that was
  // refused.
  EXPECT_EQ(err, "account: ignored callback connection (account_state_mismatch)\n");
  const auto got = answers();
  // The listener answers the wrong request and goes on waiting, so a stray connection cannot end a
  // sign-in.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], answer_of("400 Bad Request"));
  EXPECT_TRUE(got[1].starts_with("HTTP/1.1 303 See Other\r\nLocation: " + service_.url() + "en/desktop/done\r\n"))
      << got[1];
  EXPECT_EQ(stored()->refresh_token, rt(1));
}

TEST_F(AccountSignIn, AnIssuerThatIsMissingOrAnotherClosesTheBrowserUnanswered) {
  for (auto iss : {Service::Iss::none, Service::Iss::other}) {
    // Set while no browser thread is running, so the service's lock is not needed.
    service_.iss = iss;
    browse();
    auto u = start();
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().is(ErrInvalidCallback)) << u.error().message();
    const auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "");
    // answers returns a copy and keeps the list, so it is emptied before the next round counts
    // again.
    answers_.clear();
  }
  // No grant was made, which shows that the issuer is checked before the code is exchanged.
  EXPECT_EQ(service_.grants, 0);
  EXPECT_FALSE(vault_->bytes);
  EXPECT_EQ(raised_, 0);
}

TEST_F(AccountSignIn, TheServicesCancelPageEndsTheSignIn) {
  service_.callback_error = "account_cancelled";
  browse();
  auto u = start();
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().is(ErrCancelled));
  // Unlike a wrong issuer, the service's own error does get an answer, yet the window is not
  // brought forward.
  EXPECT_EQ(answers(), std::vector<std::string>{answer_of("400 Bad Request")});
  EXPECT_EQ(raised_, 0);
}

TEST_F(AccountSignIn, ACancelDuringTheWaitEndsItAtOnceAndLeavesTheWindowAlone) {
  // This opener starts nothing, so no callback will come and only the cancel can end the wait
  // before the timeout.
  app_.open = [this](const std::string&) -> Result<void> {
    ++opened_;
    return {};
  };
  auto run = std::async(std::launch::async, [this] { return start(); });
  while (opened_ == 0) std::this_thread::sleep_for(10ms);
  // Gives the sign-in time to get from opening the browser into the wait, which is where the
  // cancel should find it.
  std::this_thread::sleep_for(100ms);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(commands::cancel(account_), "null");
  auto u = run.get();
  // Far below the app's timeout, so the wait has to notice the flag by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 200ms);
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().is(ErrCancelled));
  EXPECT_EQ(raised_, 0);
  EXPECT_EQ(service_.grants, 0);
  // The slot is free again.
  EXPECT_TRUE(account_.begin());
}

TEST_F(AccountSignIn, ACancelWhileTheTokenAnswerIsDelayedRevokesTheNewGrant) {
  // Leaves room for the cancel between the arrival of the token request and its answer.
  service_.token_delay = 600ms;
  browse();
  auto run = std::async(std::launch::async, [this] { return start(); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(service_.mu);
      // From here the request is at the service and its answer still held back, so the session
      // arrives after the cancel.
      if (!service_.grant_types.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(commands::cancel(account_), "null");
  auto u = run.get();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "account: sign-in failed after callback (account_cancelled)\n");
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().is(ErrCancelled));
  {
    std::lock_guard<std::mutex> l(service_.mu);
    // The exchange succeeded in spite of the cancel, so its refresh token has to be given back and
    // nothing may reach the vault.
    EXPECT_EQ(service_.revoked, std::vector<std::string>{rt(1)});
  }
  EXPECT_FALSE(vault_->bytes);
  const auto got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].find("Location: " + service_.url() + "en/desktop/done?error=1\r\n") != std::string::npos)
      << got[0];
}

TEST_F(AccountSignIn, ASessionThatCannotBeStoredIsRevokedAndTheBrowserToldOfTheError) {
  // The exchange works and the save fails, which leaves a session at the service that the computer
  // cannot keep.
  vault_->fail_write = true;
  browse();
  auto u = start("register", "tr");
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().is(ErrStorageFailed));
  {
    std::lock_guard<std::mutex> l(service_.mu);
    EXPECT_EQ(service_.revoked, std::vector<std::string>{rt(1)});
  }
  const auto got = answers();
  ASSERT_EQ(got.size(), 1u);
  // With "tr" the completion page has no language in its path, while "en" gives "en/desktop/done".
  EXPECT_NE(got[0].find("Location: " + service_.url() + "desktop/done?error=1\r\n"), std::string::npos) << got[0];
  // Once the callback is taken the window comes forward after a failure too, so the user sees the
  // error there.
  EXPECT_EQ(raised_, 1);
}

TEST_F(AccountSignIn, TheBrowserThatCannotOpenAndTheWaitThatRunsOut) {
  // The desktop's opener refuses, as GIO does without an https handler.
  EXPECT_TRUE(App::for_settings(settings_).open("file:///etc/passwd").error().is(ErrBrowserFailed));
  // The opener's own text is replaced by the account's code, so the page does not depend on the
  // desktop's wording.
  app_.open = [](const std::string&) -> Result<void> { return fail(Error("no handler")); };
  auto u = start();
  EXPECT_TRUE(u.error().is(ErrBrowserFailed)) << u.error().message();
  // The attempt is over: another may begin.
  app_.open = [](const std::string&) -> Result<void> { return {}; };
  app_.timeout = 1s;
  u = start();
  // Also shows that the failed attempt before it was finished, or this start would have been busy.
  EXPECT_TRUE(u.error().is(ErrTimeout)) << u.error().message();
  EXPECT_EQ(service_.grants, 0);
  EXPECT_EQ(raised_, 0);
}

TEST_F(AccountSignIn, StartChecksItsKindAndRunsOneAtATimeAndReopenWaitsForTheBrowser) {
  // The kind is compared exactly, with its case, and refused before an attempt begins.
  for (const char* kind : {"Login", "REGISTER", "", "signup"}) {
    EXPECT_TRUE(start(kind).error().is(ErrInvalidRequest)) << kind;
  }
  EXPECT_TRUE(commands::reopen(app_, account_).error().is(ErrNotReady));
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::string> opened;
  app_.open = [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return {};
  };
  auto run = std::async(std::launch::async, [this] { return start(); });
  // The address is set under the lock after the opener returned, so once it is there the first
  // push to opened is complete and a reopen has something to open.
  while (true) {
    auto slot = account_.attempt.lock();
    if (**slot && (**slot)->url) break;
    // Lets go of the lock before sleeping, because the sign-in needs it to open the browser and
    // set the address.
    slot.reset();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(start().error().is(ErrBusy));
  EXPECT_EQ(commands::reopen(app_, account_), "null");
  ASSERT_EQ(opened.size(), 2u);
  // The same address again, so the state and the challenge still fit the listener that is waiting.
  EXPECT_EQ(opened[0], opened[1]);
  EXPECT_TRUE(opened[0].starts_with(service_.url() + "api/auth/oauth2/authorize?")) << opened[0];
  // The running sign-in is past its own opening, so the new opener meets the reopen alone.
  app_.open = [](const std::string&) -> Result<void> { return fail(Error("gone")); };
  EXPECT_TRUE(commands::reopen(app_, account_).error().is(ErrBrowserFailed));
  // Signing out cancels the running sign-in.
  EXPECT_EQ(commands::sign_out(app_, account_), "null");
  EXPECT_TRUE(run.get().error().is(ErrCancelled));
  EXPECT_TRUE(commands::reopen(app_, account_).error().is(ErrNotReady));
}

TEST_F(AccountSignIn, WithoutAnAccountAddressTheAccountIsOff) {
  // Covers the fixture's variable with an empty one for this test and puts it back at the end.
  EnvGuard off(kUrlVariable, "");
  // Being off is an ordinary answer for status, while starting and signing out fail. A cancel
  // needs no service and still succeeds.
  EXPECT_EQ(commands::status(app_, account_), R"({"enabled":false,"user":null,"version":"0.1.26"})");
  EXPECT_TRUE(start().error().is(ErrDisabled));
  EXPECT_TRUE(commands::sign_out(app_, account_).error().is(ErrDisabled));
  EXPECT_EQ(commands::cancel(account_), "null");
  EXPECT_EQ(service_.count(), 0u);
}

TEST_F(AccountSignIn, StatusAnswersTheStoredUserWhileTheServiceIsOutOfReach) {
  auto provider = std::make_shared<test::FakeProvider>();
  // The same identity as the issuer in the saved records below; a different one would have the
  // session dropped.
  provider->id = service_.url();
  // Each call's provider answers from the one the test sets.
  struct Forward : test::FakeProvider {
    explicit Forward(std::shared_ptr<test::FakeProvider> p) : to(std::move(p)) {}
    std::string identity() const override { return to->identity(); }
    Result<Session> refresh(std::string_view t) const override { return to->refresh(t); }
    Result<User> profile(const Session& s) const override { return to->profile(s); }
    std::shared_ptr<test::FakeProvider> to;
  };
  app_.provider = [provider]() -> Result<std::unique_ptr<AccountProvider>> {
    return std::make_unique<Forward>(provider);
  };
  struct Case {
    std::optional<User> profile;
    std::string user;
  };
  // No refresh is scripted, so the service counts as out of reach. The first record has a profile
  // and gives all of it; the second has just a name, and the other fields come out empty.
  for (const auto& c : {Case{User{.name = "Ayşe Y.", .email = "a@example.com", .device_id = "d"},
                             R"({"name":"Ayşe Y.","email":"a@example.com","device_id":"d"})"},
                        Case{std::nullopt, R"({"name":"Ayşe","email":"","device_id":""})"}}) {
    const Saved s{.name = "Ayşe", .refresh_token = "rt-0", .issuer = service_.url(), .profile = c.profile};
    vault_->bytes = encode_saved(s);
    EXPECT_EQ(commands::status(app_, account_), R"({"enabled":true,"user":)" + c.user + R"(,"version":"0.1.26"})");
    // Being offline must not change the record, or the next start would have lost the session.
    EXPECT_EQ(stored(), s);
  }
  // Dropped sessions are told as the status's error.
  vault_->bytes = encode_saved(Saved{.name = "Ayşe", .refresh_token = "rt-0", .issuer = "https://old/", .profile = {}});
  EXPECT_EQ(commands::status(app_, account_),
            R"({"enabled":true,"user":null,"version":"0.1.26","error":"account_provider_changed"})");
  // The session belongs to another issuer, so it is removed and the next status would find no
  // user.
  EXPECT_FALSE(vault_->bytes);
  vault_->bytes = encode_saved(Saved{.name = "Ayşe", .refresh_token = "rt-0", .issuer = service_.url(), .profile = {}});
  provider->refreshes.push_back(fail(ErrRevoked));
  EXPECT_EQ(commands::status(app_, account_),
            R"({"enabled":true,"user":null,"version":"0.1.26","error":"account_revoked"})");
  EXPECT_FALSE(vault_->bytes);
  // An unreadable record is the command's error.
  vault_->bytes = "{";
  // The three dropped or offline cases above answer with JSON; here nothing could be read, so the
  // whole command fails.
  EXPECT_TRUE(commands::status(app_, account_).error().is(ErrStorageFailed));
}

TEST_F(AccountSignIn, ABrokenAttemptLockAnswersBusyEverywhere) {
  // Leaving the block by an exception while the lock is held marks it as broken, and later
  // attempts to take it fail.
  try {
    auto slot = account_.attempt.lock();
    throw std::runtime_error("mid-change");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(start().error().is(ErrBusy));
  EXPECT_TRUE(commands::cancel(account_).error().is(ErrBusy));
  EXPECT_TRUE(commands::reopen(app_, account_).error().is(ErrBusy));
  EXPECT_TRUE(commands::sign_out(app_, account_).error().is(ErrBusy));
  // Nothing is checked here; the call has to return without an exception although the lock is
  // broken.
  account_.finish(nullptr);
  // The lock is tried before the service is asked, so none of the refused commands sent a request.
  EXPECT_EQ(service_.count(), 0u);
}

}  // namespace
}  // namespace morvalix::desktop::account
