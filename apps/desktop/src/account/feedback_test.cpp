// Feedback as the signed-in user against a TLS stand-in of the account
// service: the request the feedback endpoint gets, how its answers map to
// failures, and the one renewal of a refused token.
#include "apps/desktop/src/account/feedback.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <ctime>

#include "apps/desktop/src/account/test_fakes.h"
#include "apps/desktop/src/account/test_web.h"
#include "apps/desktop/src/account/web.h"
#include "apps/desktop/src/feedback/test_support.h"
#include "apps/desktop/src/updater/test_support.h"
#include "common/jsonread/parse.h"

namespace morvalix::desktop::account {
namespace {

using feedback::Failure;
using updater::test::EnvGuard;

// The access token of the first session; the renewed one is made of b, so the tests can tell which
// of the two was sent.
const std::string kAccess(32, 'a');

using feedback::test::report;

// The expected failure of a case; without the second argument it must carry no waiting time at
// all.
Failure failure(std::string_view code, std::optional<std::uint64_t> retry = std::nullopt) {
  return Failure{std::string(code), retry};
}

TEST(RetryAfter, DigitsDatesAndTheRest) {
  // A fixed clock makes the dates exact: the header built below lies 10 seconds ahead, so the
  // answer must be 10.
  const std::int64_t now = 1'700'000'000;
  char ahead[64];
  const std::time_t at = static_cast<std::time_t>(now + 10);
  std::tm tm{};
  gmtime_r(&at, &tm);
  std::strftime(ahead, sizeof ahead, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
  } cases[] = {
      {"120", 120},
      {"0", 1},
      {"+5", 5},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 60},
      {"+", 60},
      {"-5", 60},
      {"soon", 60},
      {"", 60},
      {std::nullopt, 60},
      {std::string(ahead), 10},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 1},
  };
  // Zero and a date in the past are raised to 1, so a wait is never nothing. The largest 64-bit
  // number is taken as it is, while one more than that, a sign without digits, other text and a
  // missing header all fall back to 60.
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_seconds(c.value, now), c.want) << c.value.value_or("(none)");
  }
}

class FeedbackWeb : public test::WebStandin {
 protected:
  Web web() { return web_at("/"); }
  // A session made by hand, so these tests reach the feedback endpoint without signing in or
  // touching a vault.
  Session session(std::string access = kAccess) {
    return Session{.name = "Ayşe", .access_token = std::move(access), .refresh_token = std::string(40, 'r'),
                   .lifetime = 900};
  }
};

TEST_F(FeedbackWeb, TheTrimmedReportGoesAsJsonWithTheBearerToken) {
  Web w = web();
  answer(201, R"({"id":"f-1"})");
  auto id = w.feedback(session(), report("  it broke \n"));
  ASSERT_TRUE(id) << id.error().code;
  EXPECT_EQ(*id, "f-1");
  const auto requests = server_.requests();
  // Exactly one request: the token and the report go together, with nothing asked beforehand.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/feedback");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kAccess);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The body is parsed instead of compared as text, so the order of its fields does not matter
  // here.
  auto sent = jsonread::parse(requests[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["description"], "it broke");

  // A report validate refuses is never sent.
  EXPECT_EQ(w.feedback(session(), report(" ")).error(), failure(feedback::kInvalidFeedback));
  EXPECT_EQ(server_.count(), 1u);
}

// The status decides first and the body's code can only refine it. With 400, the two codes about
// the screenshot and the feedback are taken over and others become an invalid body; with 401 and
// 500 the body's code is ignored. Success needs 201 and an id that is a string and not empty, so a
// 200 with a good id still fails.
TEST_F(FeedbackWeb, EachStatusGivesItsCode) {
  struct Case {
    int status;
    std::string body;
    Failure want;
  } cases[] = {
      {400, R"({"code":"INVALID_SCREENSHOT"})", failure(feedback::kInvalidScreenshot)},
      {400, R"({"code":"INVALID_FEEDBACK"})", failure(feedback::kInvalidFeedback)},
      {400, R"({"code":"RATE_LIMITED"})", failure(feedback::kInvalidBody)},
      {400, "", failure(feedback::kInvalidBody)},
      {400, "not json", failure(feedback::kInvalidBody)},
      {401, R"({"code":"RATE_LIMITED"})", failure(feedback::kUnauthorized)},
      {403, "{}", failure(feedback::kInvalidOrigin)},
      {413, "{}", failure(feedback::kBodyTooLarge)},
      {415, "{}", failure(feedback::kInvalidContentType)},
      {429, "{}", failure(feedback::kRateLimited, 60)},
      {500, R"({"code":"INVALID_BODY"})", failure(feedback::kOperationFailed)},
      {200, R"({"id":"f-2"})", failure(feedback::kOperationFailed)},
      {201, R"({"id":""})", failure(feedback::kOperationFailed)},
      {201, R"({"id":7})", failure(feedback::kOperationFailed)},
      {201, "", failure(feedback::kOperationFailed)},
  };
  Web w = web();
  for (const auto& c : cases) {
    answer(c.status, c.body);
    auto r = w.feedback(session(), report("x"));
    ASSERT_FALSE(r) << c.status << " " << c.body;
    EXPECT_EQ(r.error(), c.want) << c.status << " " << c.body << ": " << r.error().code;
  }
  answer(429, "{}", {{"Retry-After", "120"}});
  // The 429 in the table had no header and gave 60; here the header's own number has to come
  // through.
  EXPECT_EQ(w.feedback(session(), report("x")).error(), failure(feedback::kRateLimited, 120));
  // A 3xx is an answer, not a way elsewhere: the token goes nowhere else.
  answer(307, "", {{"Location", server_.url() + "/elsewhere"}});
  EXPECT_EQ(w.feedback(session(), report("x")).error(), failure(feedback::kOperationFailed));
  // Had the redirect been followed, the last request would be for /elsewhere.
  EXPECT_EQ(server_.requests().back().target, "/api/feedback");
}

TEST_F(FeedbackWeb, NoServiceIsANetworkFailure) {
  settings_.ca_file = ca_.ca_file();
  // Nothing is expected to listen on port 1, so the connection itself fails. The variable is set
  // before connect, and the guard stays until the end of the test.
  EnvGuard url(kUrlVariable, "https://127.0.0.1:1/");
  auto w = connect(settings_);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->feedback(session(), report("x")).error(), failure(feedback::kNetwork));
}

// The cache holds Ayşe on dev-1; the provider's answers are scripted.
struct Signed {
  // save fills both the vault and the cache, so the first send can use kAccess without a renewal.
  // The lifetime of 900 seconds far outlasts a test.
  Signed() {
    auto u = save(vault, cache, provider,
                  Session{.name = "Ayşe", .access_token = kAccess, .refresh_token = std::string(40, '1'),
                          .lifetime = 900});
    // An EXPECT and not an ASSERT, because the latter returns from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(u);
  }
  test::FakeProvider provider;
  test::MemoryVault vault;
  Cache cache;
};

// Each block signs in anew, since a renewal or a sign-out in one would change the start of the
// next.
TEST(FeedbackSend, ARefusedTokenIsRenewedOnceAndASecondRefusalSignsOut) {
  const Session renewed{.name = "Ayşe", .access_token = std::string(32, 'b'), .refresh_token = std::string(40, '2'),
                        .lifetime = 900};
  {
    Signed s;
    s.provider.refreshes.push_back(renewed);
    // The scripted answers are used in order: the first request is refused and the one after the
    // renewal succeeds.
    s.provider.feedbacks = {feedback::refuse(feedback::kUnauthorized), std::string("f-2")};
    auto id = send(s.vault, s.cache, s.provider, "dev-1", report("x"));
    ASSERT_TRUE(id) << id.error().code;
    EXPECT_EQ(*id, "f-2");
    // The second try must carry the new token; repeating the old one would only be refused again.
    EXPECT_EQ(s.provider.feedback_tokens, (std::vector<std::string>{kAccess, renewed.access_token}));
    auto stored = load(s.vault);
    ASSERT_TRUE(stored && *stored);
    // The new refresh token has to reach the vault too, or the next start of the app would use the
    // old one.
    EXPECT_EQ((*stored)->refresh_token, renewed.refresh_token);
  }
  {
    Signed s;
    s.provider.refreshes.push_back(renewed);
    s.provider.feedbacks = {feedback::refuse(feedback::kUnauthorized), feedback::refuse(feedback::kUnauthorized)};
    EXPECT_EQ(send(s.vault, s.cache, s.provider, "dev-1", report("x")).error(), failure(feedback::kUnauthorized));
    EXPECT_FALSE(s.vault.bytes);
    // The first star opens the result of lock and the second reads the guarded entry, which must
    // be empty: the cache is cleared along with the vault.
    EXPECT_FALSE(**s.cache.slot.lock());
    // Two tries and no third, although the second was refused as well.
    EXPECT_EQ(s.provider.feedback_tokens.size(), 2u);
  }
  {
    // The renewal refused: signed out at once.
    Signed s;
    s.provider.refreshes.push_back(fail(ErrRevoked));
    s.provider.feedbacks = {feedback::refuse(feedback::kUnauthorized)};
    EXPECT_EQ(send(s.vault, s.cache, s.provider, "dev-1", report("x")).error(), failure(feedback::kUnauthorized));
    EXPECT_FALSE(s.vault.bytes);
  }
  {
    // The account service out of reach while renewing.
    Signed s;
    // No refresh is scripted, so the renewal fails as a network error. The session was not refused
    // for good, and the vault must still hold it afterwards.
    s.provider.feedbacks = {feedback::refuse(feedback::kUnauthorized)};
    EXPECT_EQ(send(s.vault, s.cache, s.provider, "dev-1", report("x")).error(), failure(feedback::kNetwork));
    EXPECT_TRUE(s.vault.bytes);
  }
}

TEST(FeedbackSend, OnlyTheSignedInDeviceSendsAndOtherFailuresPassThrough) {
  Signed s;
  // Another device and an empty identifier get the same answer as a signed-out user, and the empty
  // token list below shows that no request was made for them.
  EXPECT_EQ(send(s.vault, s.cache, s.provider, "dev-2", report("x")).error(), failure(feedback::kUnauthorized));
  EXPECT_EQ(send(s.vault, s.cache, s.provider, "", report("x")).error(), failure(feedback::kUnauthorized));
  EXPECT_TRUE(s.provider.feedback_tokens.empty());
  s.provider.feedbacks = {feedback::refuse(feedback::kRateLimited, 5)};
  EXPECT_EQ(send(s.vault, s.cache, s.provider, "dev-1", report("x")).error(), failure(feedback::kRateLimited, 5));
  // A rate limit says nothing against the token, so no refresh may follow it.
  EXPECT_TRUE(s.provider.refreshed.empty());

  // With an empty vault and an empty cache, status finds no user and send stops before it looks
  // for a session.
  test::FakeProvider nobody_provider;
  test::MemoryVault empty;
  Cache cache;
  EXPECT_EQ(send(empty, cache, nobody_provider, "dev-1", report("x")).error(), failure(feedback::kUnauthorized));
}

}  // namespace
}  // namespace morvalix::desktop::account
