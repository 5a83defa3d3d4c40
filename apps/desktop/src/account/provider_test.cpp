/*
 * Checks when the account exists, which addresses are accepted, and the exact text of the
 * addresses a Web builds. Every test starts from shipped(), which has no default address, so the
 * address comes from the environment unless a test sets a default. The environment and the
 * configuration home belong to the whole process: their guards must be constructed before the call
 * that reads them and outlive it. The later tests share a fixture that adds device files and a
 * connected Web.
 */
#include "apps/desktop/src/account/provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/desktop/src/account/device.h"
#include "apps/desktop/src/account/web.h"
#include "apps/desktop/src/updater/test_support.h"

namespace morvalix::desktop::account {
namespace {

using updater::test::ConfigHome;
using updater::test::EnvGuard;

// The identifiers are equal, so the identifier condition of configured() holds until a test
// changes one of them. default_url stays empty.
Settings shipped() {
  Settings s;
  s.identifier = "dev.morvalix.desktop";
  s.production_identifier = "dev.morvalix.desktop";
  s.version = "0.1.26";
  return s;
}

TEST(AccountProvider, ConnectTakesOnlyAnHttpsOriginAndEndsItWithASlash) {
  ConfigHome home;
  struct Case {
    const char* url;
    const char* identity;  // null: refused with the code
    const Sentinel* code;
  } cases[] = {
      {"https://accounts.example.com", "https://accounts.example.com/", nullptr},
      {"https://accounts.example.com/", "https://accounts.example.com/", nullptr},
      {"https://accounts.example.com:8443", "https://accounts.example.com:8443/", nullptr},
      {"https://accounts.example.com:8443/", "https://accounts.example.com:8443/", nullptr},
      {"HTTPS://accounts.example.com", "https://accounts.example.com/", nullptr},
      {"https://127.0.0.1:9/", "https://127.0.0.1:9/", nullptr},
      {"http://accounts.example.com/", nullptr, &ErrInvalidUrl},
      {"https://accounts.example.com/api", nullptr, &ErrInvalidUrl},
      {"https://accounts.example.com/api/", nullptr, &ErrInvalidUrl},
      {"https://accounts.example.com//", nullptr, &ErrInvalidUrl},
      {"https://accounts.example.com/?x=1", nullptr, &ErrInvalidUrl},
      {"https://accounts.example.com/?", nullptr, &ErrInvalidUrl},
      {"https://accounts.example.com/#top", nullptr, &ErrInvalidUrl},
      {"https://user@accounts.example.com/", nullptr, &ErrInvalidUrl},
      {"https://user:pw@accounts.example.com/", nullptr, &ErrInvalidUrl},
      {"https://@accounts.example.com/", nullptr, &ErrInvalidUrl},
      {"https:///", nullptr, &ErrInvalidUrl},
      {"accounts.example.com", nullptr, &ErrInvalidUrl},
      {" https://accounts.example.com/", nullptr, &ErrInvalidUrl},
      {"https://accounts.example.com/ ", nullptr, &ErrInvalidUrl},
      {"", nullptr, &ErrDisabled},
  };
  // The last row differs from the other refusals: with no default to fall back on, an empty
  // address means no account, so connect() answers ErrDisabled and not ErrInvalidUrl.
  for (const auto& c : cases) {
    EnvGuard url(kUrlVariable, c.url);
    auto web = connect(shipped());
    if (!c.identity) {
      ASSERT_FALSE(web) << c.url;
      EXPECT_TRUE(web.error().is(*c.code)) << c.url << ": " << web.error().message();
      continue;
    }
    ASSERT_TRUE(web) << c.url << ": " << web.error().message();
    EXPECT_EQ(web->identity(), c.identity) << c.url;
  }
}

// The last two rows separate the two functions: configured() says yes to an http address or one
// with a path, and resolve() then fails with ErrInvalidUrl.
TEST(AccountProvider, OnlyTheShippedStableApplicationWithAnAddressHasTheAccount) {
  struct Case {
    const char* name;
    std::optional<std::string> instance;
    std::string identifier;
    std::optional<std::string> url;
    std::string default_url;
    bool configured;
    const Sentinel* resolve_code;  // null: resolves
  } cases[] = {
      {"stable with an origin", std::nullopt, "dev.morvalix.desktop", "https://a.example/", "", true, nullptr},
      {"stable by name", "stable", "dev.morvalix.desktop", "https://a.example", "", true, nullptr},
      {"dev", "dev", "dev.morvalix.desktop", "https://a.example/", "", false, &ErrDisabled},
      {"another identifier", std::nullopt, "org.fork.desktop", "https://a.example/", "", false, &ErrDisabled},
      {"switched off", std::nullopt, "dev.morvalix.desktop", "", "https://default.example/", false, &ErrDisabled},
      {"unset without a default", std::nullopt, "dev.morvalix.desktop", std::nullopt, "", false, &ErrDisabled},
      {"unset with a default", std::nullopt, "dev.morvalix.desktop", std::nullopt, "https://default.example/", true,
       nullptr},
      {"http is configured but invalid", std::nullopt, "dev.morvalix.desktop", "http://a.example/", "", true,
       &ErrInvalidUrl},
      {"a path is configured but invalid", std::nullopt, "dev.morvalix.desktop", "https://a.example/api", "", true,
       &ErrInvalidUrl},
  };
  for (const auto& c : cases) {
    // Both guards are made anew for each row and must precede configured(), which reads the
    // instance and the variable when called. A row without an instance name counts as stable.
    ConfigHome home(c.instance);
    EnvGuard url(kUrlVariable, c.url);
    Settings s = shipped();
    s.identifier = c.identifier;
    s.default_url = c.default_url;
    auto on = configured(s);
    ASSERT_TRUE(on) << c.name << ": " << on.error().message();
    EXPECT_EQ(*on, c.configured) << c.name;
    auto p = resolve(s);
    if (c.resolve_code) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_TRUE(p.error().is(*c.resolve_code)) << c.name << ": " << p.error().message();
    } else {
      ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    }
  }
  // Instance names are case-sensitive: "Stable" is an error, not another spelling of "stable".
  // Both functions must hand on the instance's own code, not turn it into ErrDisabled.
  ConfigHome bad("Stable");
  EXPECT_TRUE(configured(shipped()).error().is(runtime::ErrInstanceInvalid));
  EXPECT_TRUE(resolve(shipped()).error().is(runtime::ErrInstanceInvalid));
}

TEST(AccountProvider, AnAddressThatIsNotUtf8ReadsAsUnset) {
  // The byte 0xff never occurs in UTF-8, so the whole value is ignored: first there is no default
  // and the result is empty, then the default is returned.
  EnvGuard url(kUrlVariable, std::string("https://a.example/\xff"));
  Settings s = shipped();
  EXPECT_EQ(configured_url(s), std::nullopt);
  s.default_url = "https://default.example/";
  EXPECT_EQ(configured_url(s), "https://default.example/");
  // The valid value now beats the default, and its spaces come back untouched; refusing them is
  // left to connect().
  EnvGuard padded(kUrlVariable, " https://a.example/ ");
  EXPECT_EQ(configured_url(s), " https://a.example/ ");
}

TEST(AccountProvider, TheBuildHasNoDefaultAddressUnlessPackagingGivesOne) {
  EXPECT_EQ(client_id(), "keflqdtl-bivldvq");
  // Compared with build_default_url() and not with "", so that it also holds in a build that
  // defines an address.
  EXPECT_EQ(Settings::from(appconfig::AppConfig{}).default_url, build_default_url());
}

// GoogleTest makes a new fixture object for each test, so a test may delete a device file or
// change settings_ without affecting the next one.
class AccountAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    // The literal is split because a hex escape takes every hex digit that follows: unsplit,
    // "\x9F" and the "e" would be read as one escape, too large for a char. The temporary stream
    // closes at the end of the statement, so the file is complete before a test reads it.
    std::ofstream(dir_.path + "/machine-info") << "PRETTY_HOSTNAME=\"Ay\xC5\x9F" "e\xE2\x80\x99s Laptop\"\n";
    std::ofstream(dir_.path + "/machine-id") << "4c4c4544003957108052b4c04f384433\n";
    settings_ = shipped();
    settings_.machine_info = dir_.path + "/machine-info";
    settings_.machine_id = dir_.path + "/machine-id";
  }
  // The guard ends when this function returns, so the Web must carry its address itself: the tests
  // call its methods afterwards.
  Web web(const std::string& base = "https://accounts.example.com") {
    EnvGuard url(kUrlVariable, base);
    auto w = connect(settings_);
    EXPECT_TRUE(w) << w.error().message();
    return std::move(*w);
  }
  // The redirect address contains ':' and '/', which makes the escaping visible: they must arrive
  // as %3A and %2F.
  AuthorizeRequest request() const {
    return {.redirect_uri = "http://127.0.0.1:53124/account/callback",
            .state = "s0Rq8qF4bA2n9w7yX1c3v5b7n9m1k3j5h7g9f1d3s5a",
            .code_challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
            .challenge_method = "S256",
            .kind = "register",
            .language = "tr"};
  }

  ConfigHome home_;
  testing::TempDir dir_;
  Settings settings_;
};

TEST_F(AccountAddresses, AuthorizeNamesEveryParameterInOrder) {
  // Whole addresses are compared, so the order of the parameters counts as well as their values. A
  // space is written as '+', as in the scope and the device name. device_key is left out here
  // because it comes last and may be absent.
  const std::string prefix =
      "https://accounts.example.com/api/auth/oauth2/authorize?client_id=keflqdtl-bivldvq&response_type=code"
      "&scope=desktop+offline_access&redirect_uri=http%3A%2F%2F127.0.0.1%3A53124%2Faccount%2Fcallback"
      "&state=s0Rq8qF4bA2n9w7yX1c3v5b7n9m1k3j5h7g9f1d3s5a&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
      "&code_challenge_method=S256&kind=register&lang=tr&device_name=Ay%C5%9Fe%E2%80%99s+Laptop&app_version=0.1.26"
      "&platform=linux";
  // The expected key comes from the same settings, so this checks where the key goes in the
  // address and not how it is made.
  auto key = device::key(settings_, "stable");
  ASSERT_TRUE(key);
  auto with_key = web().authorize(request());
  ASSERT_TRUE(with_key) << with_key.error().message();
  EXPECT_EQ(*with_key, prefix + "&device_key=" + *key);

  // Must come after the first half, which needs the file for its key. Without it authorize() still
  // succeeds and leaves the parameter out.
  std::filesystem::remove(settings_.machine_id);
  AuthorizeRequest english = request();
  english.language = "tr-TR";
  english.kind = "login";
  auto without = web("https://accounts.example.com:8443/").authorize(english);
  ASSERT_TRUE(without) << without.error().message();
  std::string want = prefix;
  want.replace(0, std::string("https://accounts.example.com").size(), "https://accounts.example.com:8443");
  // 21 is the length of "kind=register&lang=tr". The request said "tr-TR", but only the exact "tr"
  // is passed on as Turkish, so "en" is expected.
  want.replace(want.find("kind=register&lang=tr"), 21, "kind=login&lang=en");
  EXPECT_EQ(*without, want);
  EXPECT_EQ(without->find("device_key"), std::string::npos);
}

// The error code itself does not reach the page: either code in the table gives the same
// "?error=1".
TEST_F(AccountAddresses, CompletionDropsThePrefixOnlyForExactTurkish) {
  Web w = web("https://accounts.example.com/");
  struct Case {
    const char* language;
    std::optional<std::string> error;
    const char* want;
  } cases[] = {
      {"tr", std::nullopt, "https://accounts.example.com/desktop/done"},
      {"tr-TR", std::nullopt, "https://accounts.example.com/en/desktop/done"},
      {"TR", std::nullopt, "https://accounts.example.com/en/desktop/done"},
      {"de", "account_exchange_failed", "https://accounts.example.com/en/desktop/done?error=1"},
      {"tr", "account_revoked", "https://accounts.example.com/desktop/done?error=1"},
      {"", std::nullopt, "https://accounts.example.com/en/desktop/done"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.completion(c.language, c.error), c.want) << c.language;
}

// The base has an explicit port so that an issuer without it can be seen to fail. A final slash,
// other letter case in the path or the http scheme is refused too.
TEST_F(AccountAddresses, TheIssuerMustBeTheServicesAuthPathExactly) {
  Web w = web("https://accounts.example.com:8443");
  EXPECT_TRUE(w.validate_issuer("https://accounts.example.com:8443/api/auth").has_value());
  // The list type is spelled out because nullopt and string literals have no common type to
  // deduce. A missing issuer and an empty one are separate cases, and both must be refused.
  for (std::optional<std::string> issuer : std::initializer_list<std::optional<std::string>>{
           std::nullopt, "", "https://accounts.example.com:8443/api/auth/", "https://accounts.example.com/api/auth",
           "https://accounts.example.com:8443/API/auth", "http://accounts.example.com:8443/api/auth"}) {
    auto r = w.validate_issuer(issuer);
    ASSERT_FALSE(r) << issuer.value_or("<none>");
    EXPECT_TRUE(r.error().is(ErrInvalidCallback)) << issuer.value_or("<none>");
  }
}

}  // namespace
}  // namespace morvalix::desktop::account
