#include "apps/desktop/src/updater/config.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/desktop/src/appconfig/appconfig.h"
#include "common/jsonread/parse.h"
#include "tests/support/http_standin.h"
#include "tests/support/process.h"
#include "tests/support/test_ca.h"

namespace morvalix::desktop::updater::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::Channel;
using model::Policy;

// The parse result is dereferenced unchecked, so feed_json has to be valid JSON even where its
// content is to be refused. The other settings keep their defaults.
Settings with_feed(std::string_view feed_json) {
  Settings s;
  s.feed = *jsonread::parse(feed_json);
  return s;
}

TEST(UpdaterConfig, NamedAcceptsAnAbsoluteHttpsAddressWithAHostAndNoQuery) {
  struct Case {
    const char* feed;  // the plugin settings' JSON
    const char* want;  // the base kept, or null for no feed
  } cases[] = {
      {R"({"baseUrl":"https://updates.example.com/api/updates"})", "https://updates.example.com/api/updates"},
      {R"({"baseUrl":"https://h/api/updates/","other":1})", "https://h/api/updates/"},
      {R"({"baseUrl":"https://h/api/updates///"})", "https://h/api/updates///"},
      {R"({"baseUrl":"HTTPS://h"})", "HTTPS://h"},
      {R"({"baseUrl":"https://h:8443/x#part"})", "https://h:8443/x#part"},
      {R"(["https://h/api"])", "https://h/api"},
      {R"({"baseUrl":"http://h/api"})", nullptr},
      {R"({"baseUrl":"https:///api"})", nullptr},
      {R"({"baseUrl":"https:/api"})", nullptr},
      {R"({"baseUrl":"https://h/api?"})", nullptr},
      {R"({"baseUrl":"https://h/api?channel=x"})", nullptr},
      {R"({"baseUrl":"h/api"})", nullptr},
      {R"({"baseUrl":"not a url"})", nullptr},
      {R"({"baseUrl":""})", nullptr},
      {R"({"baseUrl":1})", nullptr},
      {R"({"baseUrl":null})", nullptr},
      {R"({})", nullptr},
      {R"(["https://h/api","https://i/api"])", nullptr},
      {R"([])", nullptr},
      {R"([1])", nullptr},
      {R"("https://h/api")", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Config::named(with_feed(c.feed));
    // A refused feed is an empty optional without a reason, so these rows have nothing further to
    // compare.
    if (!c.want) {
      EXPECT_FALSE(got) << c.feed;
      continue;
    }
    ASSERT_TRUE(got) << c.feed;
    EXPECT_EQ(got->base_url, c.want) << c.feed;
  }
  // Here the feed was never set, unlike the `{}` row, where an object is present but lacks the
  // key.
  EXPECT_FALSE(Config::named(Settings{}));
}

// The base with three slashes tells dropping all of them from dropping just one, which would leave
// "updates///policy" as "updates//policy".
TEST(UpdaterConfig, AddressesDropEveryTrailingSlash) {
  for (const char* base : {"https://h/api/updates", "https://h/api/updates/", "https://h/api/updates///"}) {
    EXPECT_EQ(policy_url(base, Channel::stable), "https://h/api/updates/policy?channel=stable") << base;
    EXPECT_EQ(policy_url(base, Channel::beta), "https://h/api/updates/policy?channel=beta") << base;
    EXPECT_EQ(history_url(base, Channel::beta), "https://h/api/updates/history?channel=beta") << base;
    // The double-brace placeholders have to come through literally, neither filled nor
    // percent-encoded, or the plugin would find nothing to replace.
    EXPECT_EQ(release_url(base, Channel::stable),
              "https://h/api/updates/{{target}}/{{arch}}/{{current_version}}?channel=stable")
        << base;
  }
}

// Follows the whole way from the file through appconfig::load() and Settings::from() to
// Config::named(). A missing or broken file is no error on this way: it ends as settings without a
// feed, with the install folder still set.
TEST(UpdaterConfig, AppJsonGivesAFeedOnlyWhenItReadsAndIsHttps) {
  testing::TempDir dir;
  const fs::path file = fs::path(dir.path) / appconfig::kFileName;
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool feed;
  } cases[] = {
      {"missing", nullptr, false},
      {"not json", "{\"plugins\":", false},
      {"http", R"({"plugins":{"halvorekUpdater":{"baseUrl":"http://h/api"},"updater":{"pubkey":"k"}}})", false},
      {"empty", R"({"plugins":{"halvorekUpdater":{"baseUrl":""},"updater":{"pubkey":""}}})", false},
      {"https", R"({"plugins":{"halvorekUpdater":{"baseUrl":"https://h/api"},"updater":{"pubkey":"k"}}})", true},
  };
  for (const auto& c : cases) {
    // All rows use the same path, so each starts from no file; removing one that does not exist is
    // not an error.
    fs::remove(file);
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before load() reads it.
    if (c.content) std::ofstream(file) << c.content;
    const auto s = Settings::from(appconfig::load(dir.path), dir.path);
    EXPECT_EQ(Config::named(s).has_value(), c.feed) << c.name;
    EXPECT_EQ(s.install_dir, fs::path(dir.path)) << c.name;
    if (c.feed) {
      EXPECT_EQ(s.pubkey, "k");
    }
  }
}

// A pre-release comes before its release, so 1.2.0-rc.1 is below the floor 1.2.0, while build data
// does not count, so 1.2.0+5 is level with it. Pre-release parts are compared from the left:
// "alpha" sorts before "beta", whatever follows it. "1.0" and "1.2" lack a part and "v1.3.0" has a
// prefix, so none of them is a semantic version.
TEST(UpdaterPolicy, RequiresWhileBelowTheFloor) {
  struct Case {
    std::optional<std::string> floor;
    const char* version;
    std::optional<bool> want;  // nothing: update_policy_invalid
  } cases[] = {
      {"1.2.0", "1.1.9", true},       {"1.2.0", "1.2.0", false},   {"1.2.0", "1.2.0-rc.1", true},
      {"1.2.0", "1.2.0+5", false},    {"1.2.0", "1.3.0", false},   {std::nullopt, "1.0.0", false},
      {std::nullopt, "1.0", std::nullopt}, {"1.2.0", "v1.3.0", std::nullopt}, {"1.2", "1.3.0", std::nullopt},
      {"1.0.0-beta", "1.0.0-alpha.1", true},
  };
  for (const auto& c : cases) {
    Policy p;
    p.min_version = c.floor;
    auto got = requires_update(p, c.version);
    if (!c.want) {
      ASSERT_FALSE(got) << c.version;
      EXPECT_EQ(got.error().message(), "update_policy_invalid");
      continue;
    }
    ASSERT_TRUE(got) << c.version;
    EXPECT_EQ(*got, *c.want) << c.floor.value_or("none") << " / " << c.version;
  }
}

TEST(UpdaterPolicy, RetainFloorKeepsTheHigherOne) {
  using Opt = std::optional<std::string>;
  // The two levels of optional differ in meaning: an empty outer one expects the error, while
  // Opt() expects success with no floor left. Writing std::nullopt for the latter would turn the
  // row into a failure case.
  struct Case {
    Opt mine;
    Opt other;
    std::optional<Opt> want;  // nothing: update_policy_invalid, mine unchanged
  } cases[] = {
      {std::nullopt, "1.3.0", Opt("1.3.0")},
      {"1.2.0", "1.3.0", Opt("1.3.0")},
      {"1.4.0", "1.3.0", Opt("1.4.0")},
      {"1.4.0", std::nullopt, Opt("1.4.0")},
      {std::nullopt, std::nullopt, Opt()},
      {"1.3.0-rc.1", "1.3.0", Opt("1.3.0")},
      {"1.3.0+2", "1.3.0+1", Opt("1.3.0+2")},
      {"bad", "1.3.0", std::nullopt},
      {"bad", std::nullopt, std::nullopt},
      {"1.2.0", "bad", std::nullopt},
      // Without a floor of its own the other one's text is copied unread.
      {std::nullopt, "bad", Opt("bad")},
  };
  for (const auto& c : cases) {
    // Every field of p differs from its counterpart in o, so copying the whole policy instead of
    // the floor would show. In the row 1.3.0+2 against 1.3.0+1 the two are level in precedence,
    // and p keeps its own text.
    Policy p{c.mine, "tr", "en", Channel::beta};
    Policy o{c.other, "x", "y", Channel::stable};
    auto done = retain_floor(p, o);
    const std::string name = c.mine.value_or("none") + " / " + c.other.value_or("none");
    if (!c.want) {
      ASSERT_FALSE(done) << name;
      EXPECT_TRUE(done.error().is(ErrPolicyInvalid)) << name;
      // The floor has to survive a failed call, also in the row where p's own floor is good and
      // the other one is bad.
      EXPECT_EQ(p.min_version, c.mine) << name;
      continue;
    }
    ASSERT_TRUE(done) << name;
    EXPECT_EQ(p.min_version, *c.want) << name;
    // Only the floor moves.
    EXPECT_EQ(p.message_tr, "tr");
    EXPECT_EQ(p.channel, Channel::beta);
  }
}

// The update service over TLS on loopback, with a certificate of a CA made
// for the test.
class UpdateFeed : public ::testing::Test {
 protected:
  // Naming the test CA in the settings is what lets get() accept the server's certificate.
  UpdateFeed() : server_(testing::StandinTls{ca_.cert_file(), ca_.key_file()}) { settings_.ca_file = ca_.ca_file(); }
  // Declared before server_ because members are built in this order and the server's constructor
  // takes the certificate and key files from here.
  testing::TestCa ca_;
  testing::HttpStandin server_;
  Settings settings_;
};

TEST_F(UpdateFeed, GetReturnsAnswersBelow400AsTheyAre) {
  ASSERT_TRUE(server_.url().starts_with("https://127.0.0.1:"));
  // Three answers for the three calls below, taken in order; the first sets no status and is
  // expected to arrive as 200.
  server_.script({{.body = R"({"min_version":null})"},
                  {.status = 302, .body = "moved", .content_type = "text/plain",
                   .headers = {{"Location", server_.url() + "/elsewhere"}}},
                  {.status = 204, .body = ""}});
  auto ok = get(settings_, server_.url() + "/policy?channel=stable");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"min_version":null})");
  auto moved = get(settings_, server_.url() + "/history?channel=beta");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->body, "moved");
  auto none = get(settings_, server_.url() + "/x");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  // The redirect was not followed.
  const auto reqs = server_.requests();
  // Taking up the Location header would have added a fourth request, for /elsewhere.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/policy?channel=stable");
  EXPECT_EQ(reqs[1].target, "/history?channel=beta");

  // Exactly at the limit is still an answer.
  server_.script({{.body = std::string(kAnswerLimit, 'a'), .content_type = "text/plain"}});
  // The limit is inclusive: a body of 4 << 20 = 4194304 bytes is still returned whole.
  auto full = get(settings_, server_.url() + "/big");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->body.size(), kAnswerLimit);
}

// Each row ends in the same error, so a caller cannot tell a 404 from an oversized answer, and the
// body of an error status is not handed on. The 5 MiB row is 1 MiB over the limit; the endless one
// has no end to wait for, so get() has to break it off by itself.
TEST_F(UpdateFeed, FailuresAreNetwork) {
  struct Case {
    const char* name;
    testing::StandinAnswer answer;
  } cases[] = {
      {"404", {.status = 404, .body = R"({"code":"missing"})"}},
      {"503", {.status = 503, .body = ""}},
      {"599", {.status = 599, .body = ""}},
      {"5 MiB", {.body = std::string(5u << 20, 'a'), .content_type = "text/plain"}},
      {"endless", {.body = "", .endless = true}},
  };
  for (const auto& c : cases) {
    server_.script({c.answer});
    auto got = get(settings_, server_.url() + "/policy?channel=stable");
    ASSERT_FALSE(got) << c.name << ": " << got->status;
    EXPECT_TRUE(got.error().is(ErrNetwork)) << c.name;
    EXPECT_EQ(got.error().message(), "network") << c.name;
  }

  // A certificate nobody vouches for, a plain-HTTP address, an address that
  // does not parse: no request goes out.
  const std::size_t before = server_.count();
  // Default settings do not name the test CA, so the handshake fails before a request can be sent.
  EXPECT_FALSE(get(Settings{}, server_.url() + "/policy"));
  testing::HttpStandin plain;
  EXPECT_FALSE(get(settings_, plain.url() + "/policy"));
  // The plain server would have answered; its count of 0 shows that the http scheme is refused
  // before anything is sent.
  EXPECT_EQ(plain.count(), 0u);
  EXPECT_FALSE(get(settings_, "https://"));
  EXPECT_EQ(server_.count(), before);
}

// The answer is held back one second longer than the limit, so an end between 15 and 16 s can only
// come from get()'s own timeout. The test really waits that long.
TEST_F(UpdateFeed, AStalledAnswerEndsAfterFifteenSeconds) {
  server_.script({{.body = "{}", .delay = 16s}});
  // A steady clock, so that setting the system time during the wait cannot shift the measured
  // span.
  const auto start = std::chrono::steady_clock::now();
  auto got = get(settings_, server_.url() + "/policy?channel=stable");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "network");
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 16s);
}

}  // namespace
}  // namespace morvalix::desktop::updater::config
