#include "apps/desktop/src/account/web.h"

#include <gtest/gtest.h>

#include <set>

#include "apps/desktop/src/account/test_web.h"
#include "apps/desktop/src/updater/test_support.h"
#include "common/json/json.h"
#include "tests/support/http_standin.h"
#include "tests/support/test_ca.h"

namespace morvalix::desktop::account {
namespace {

using testing::StandinAnswer;
using updater::test::EnvGuard;

// Both lengths lie within the 20 to 512 characters accepted for a token, and the different letters
// let a swap of the two show up.
const std::string kAccess(32, 'a');
const std::string kRefresh(40, 'r');

// The parts of a token answer, valid by default, so a case names just the member it wants to
// change and the rest stays acceptable.
struct Grant {
  std::optional<std::string> name = "Ayşe Yılmaz";
  std::string access = kAccess;
  std::string refresh = kRefresh;
  // Text rather than a number, so that a case can write 900.5, -1 or a quoted value.
  std::string expires = "900";  // the JSON text of "expires_in"
  std::string type = "bearer";
  // Lands right before the closing brace, so a non-empty value has to begin with its own comma.
  std::string extra;            // further members, written as they stand
};

// Only the name is escaped. The other members are pasted in raw, which is what lets a case write a
// mistyped lifetime or a repeated member.
std::string grant_json(const Grant& g) {
  std::string out = "{";
  // A null name leaves the member out, which is not the same as an empty one: the first is
  // refused, the second accepted.
  if (g.name) {
    out += "\"name\":";
    json::append_string(out, *g.name);
    out += ",";
  }
  out += "\"access_token\":\"" + g.access + "\",\"refresh_token\":\"" + g.refresh + "\",\"expires_in\":" + g.expires +
         ",\"token_type\":\"" + g.type + "\"" + g.extra + "}";
  return out;
}

class AccountWeb : public test::WebStandin {
 protected:
  // The Web keeps its own copy of the settings, so a test that changes settings_ has to do it
  // before this call.
  Web web() { return web_at(""); }
};

// Two kinds of refusal are kept apart. A missing name, a repeated member or a lifetime of the
// wrong JSON form gives ErrExchangeFailed; a well-formed value outside its range gives
// ErrInvalidSession. So a lifetime of -1 counts as malformed, while 0 and 901 just miss the
// accepted 1 to 900. Tokens pass at 20 and 512 characters and fail at 19 and 513, and the type is
// matched without regard to case.
TEST_F(AccountWeb, TheTokenAnswerBecomesASessionOnlyWithinItsRules) {
  struct Case {
    const char* name;
    Grant grant;
    const Sentinel* code;  // null: a session
  } cases[] = {
      {"lower-case type", {}, nullptr},
      {"capitalised type", {.type = "Bearer"}, nullptr},
      {"upper-case type", {.type = "BEARER"}, nullptr},
      {"another type", {.type = "mac"}, &ErrInvalidSession},
      {"lifetime 900", {.expires = "900"}, nullptr},
      {"lifetime 1", {.expires = "1"}, nullptr},
      {"lifetime 0", {.expires = "0"}, &ErrInvalidSession},
      {"lifetime 901", {.expires = "901"}, &ErrInvalidSession},
      {"negative lifetime", {.expires = "-1"}, &ErrExchangeFailed},
      {"lifetime as text", {.expires = "\"900\""}, &ErrExchangeFailed},
      {"fractional lifetime", {.expires = "900.5"}, &ErrExchangeFailed},
      {"access token of 20", {.access = std::string(20, 'x')}, nullptr},
      {"access token of 512", {.access = std::string(512, 'x')}, nullptr},
      {"access token of 19", {.access = std::string(19, 'x')}, &ErrInvalidSession},
      {"access token of 513", {.access = std::string(513, 'x')}, &ErrInvalidSession},
      {"refresh token of 19", {.refresh = std::string(19, 'x')}, &ErrInvalidSession},
      {"refresh token of 513", {.refresh = std::string(513, 'x')}, &ErrInvalidSession},
      {"no name", {.name = std::nullopt}, &ErrExchangeFailed},
      {"an empty name", {.name = ""}, nullptr},
      {"unknown members", {.extra = ",\"scope\":\"desktop\",\"id_token\":null"}, nullptr},
      {"a member twice", {.extra = ",\"token_type\":\"bearer\""}, &ErrExchangeFailed},
  };
  Web w = web();
  for (const auto& c : cases) {
    answer(200, grant_json(c.grant));
    auto s = w.exchange("code", "verifier", "http://127.0.0.1:1/account/callback");
    if (c.code) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(s.error().is(*c.code)) << c.name << ": " << s.error().message();
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(s->name, c.grant.name.value_or("")) << c.name;
    EXPECT_EQ(s->access_token, c.grant.access) << c.name;
    EXPECT_EQ(s->refresh_token, c.grant.refresh) << c.name;
    // Reached by accepted cases alone, whose lifetime text is a plain number; std::stoull would
    // throw on the quoted one.
    EXPECT_EQ(s->lifetime, std::stoull(c.grant.expires)) << c.name;
  }
}

// A 2xx must carry a grant. A 5xx is a connection failure whatever its body says, even a grant or
// a token error. For other statuses the body's "error" decides: invalid_grant, invalid_token and
// access_denied, matched exactly, mean ErrRevoked, and the rest ErrExchangeFailed. 600 lies past
// the 5xx range and so is judged by its body. The 2 MiB grant is valid JSON, so its size alone,
// twice kAnswerLimit, gets it refused.
TEST_F(AccountWeb, OtherStatusesMapToTheirCodes) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const Sentinel* code;  // null: a session
  } cases[] = {
      {"201 with a grant", 201, grant_json({}), nullptr},
      {"200 not JSON", 200, "<html>", &ErrExchangeFailed},
      {"200 an array", 200, "[]", &ErrExchangeFailed},
      {"2 MiB grant", 200, grant_json({.extra = ",\"pad\":\"" + std::string(2u << 20, 'p') + "\""}), &ErrExchangeFailed},
      {"503", 503, "", &ErrConnectionFailed},
      {"500 with a token error", 500, R"({"error":"invalid_grant"})", &ErrConnectionFailed},
      {"599", 599, grant_json({}), &ErrConnectionFailed},
      {"400 invalid_grant", 400, R"({"error":"invalid_grant"})", &ErrRevoked},
      {"401 invalid_token", 401, R"({"error":"invalid_token","error_description":"x"})", &ErrRevoked},
      {"403 access_denied", 403, R"({"error":"access_denied"})", &ErrRevoked},
      {"case differs", 400, R"({"error":"Invalid_Grant"})", &ErrExchangeFailed},
      {"another error", 400, R"({"error":"invalid_client"})", &ErrExchangeFailed},
      {"error not a string", 400, R"({"error":1})", &ErrExchangeFailed},
      {"no error", 400, R"({})", &ErrExchangeFailed},
      {"400 not JSON", 400, "Bad Request", &ErrExchangeFailed},
      {"600 token error", 600, R"({"error":"invalid_grant"})", &ErrRevoked},
      {"302 token error", 302, R"({"error":"invalid_grant"})", &ErrRevoked},
      {"302 without a body", 302, "", &ErrExchangeFailed},
  };
  Web w = web();
  for (const auto& c : cases) {
    // Every answer carries a Location, so a redirect that was followed would show as a second
    // request in the count below.
    answer(c.status, c.body, {{"Location", server_.url() + "/elsewhere"}});
    const std::size_t before = server_.count();
    auto s = w.refresh(kRefresh);
    EXPECT_EQ(server_.count(), before + 1) << c.name << ": one request, no redirect followed";
    if (c.code) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(s.error().is(*c.code)) << c.name << ": " << s.error().message();
      // The refresh token is a secret and must not leak into an error message that may end up in a
      // log.
      EXPECT_EQ(s.error().message().find(kRefresh), std::string::npos);
    } else {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    }
  }
}

// Drops the value but keeps the error, so that calls returning a Session, a User or nothing fit
// the one function type of the table below.
template <class T>
Result<void> done(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

// A body that never ends is cut at the limit, or not read at all where the
// status alone decides, instead of running into the time limit.
TEST_F(AccountWeb, AnEndlessAnswerIsCutOrLeftUnread) {
  Web w = web();
  struct Case {
    const char* name;
    int status;
    // Held as a function because the request may go out only after the loop has scripted its
    // endless answer.
    std::function<Result<void>()> call;
    const Sentinel* code;  // null: succeeds
  } cases[] = {
      {"token 200", 200, [&]() -> Result<void> { return done(w.refresh(kRefresh)); },
       &ErrExchangeFailed},
      {"token 400", 400, [&]() -> Result<void> { return done(w.refresh(kRefresh)); },
       &ErrExchangeFailed},
      {"token 503", 503, [&]() -> Result<void> { return done(w.refresh(kRefresh)); },
       &ErrConnectionFailed},
      {"profile 200", 200,
       [&]() -> Result<void> { return done(w.profile(Session{.access_token = kAccess})); },
       &ErrInvalidSession},
      {"revocation 200", 200, [&] { return w.revoke(kRefresh); }, nullptr},
  };
  for (const auto& c : cases) {
    server_.script({StandinAnswer{.status = c.status, .endless = true}});
    const auto start = std::chrono::steady_clock::now();
    auto r = c.call();
    // The bound sits below the 15 s of kRequestTimeout, so a call that merely ran into the time
    // limit fails here even if its code is right.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    if (c.code) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(*c.code)) << c.name << ": " << r.error().message();
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    }
  }
}

// Covers the form encoding: a space becomes "+", a literal "+" becomes %2B and "~" becomes %7E,
// while ".", "_", "-" and "*" stand as they are. Thus "c0de a+b" is sent as c0de+a%2Bb.
TEST_F(AccountWeb, FormBodiesAreSentByteForByte) {
  server_.fallback({.status = 200, .body = grant_json({})});
  Web w = web();
  ASSERT_TRUE(w.exchange("c0de a+b", "v~e.r_i-f*ier", "http://127.0.0.1:53124/account/callback"));
  ASSERT_TRUE(w.refresh("rt/with=odd&chars"));
  // The first two calls need a grant to succeed; a revocation is content with an empty 204.
  server_.fallback({.status = 204, .body = ""});
  ASSERT_TRUE(w.revoke("rt/with=odd&chars"));

  auto reqs = server_.requests();
  // Must stop the test on a mismatch, since the loop below uses the same index for the requests
  // and the three wanted entries.
  ASSERT_EQ(reqs.size(), 3u);
  const std::string client = "client_id=keflqdtl-bivldvq";
  struct Want {
    const char* target;
    std::string body;
  } want[] = {
      {"/api/auth/oauth2/token",
       client + "&grant_type=authorization_code&code=c0de+a%2Bb&code_verifier=v%7Ee.r_i-f*ier"
                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53124%2Faccount%2Fcallback"},
      {"/api/auth/oauth2/token", client + "&grant_type=refresh_token&refresh_token=rt%2Fwith%3Dodd%26chars"},
      {"/api/auth/oauth2/revoke", client + "&token=rt%2Fwith%3Dodd%26chars&token_type_hint=refresh_token"},
  };
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, want[i].target);
    EXPECT_EQ(reqs[i].body, want[i].body);
    EXPECT_EQ(reqs[i].header("Content-Type"), "application/x-www-form-urlencoded");
    // Header names are case-insensitive, so they are lowered before comparing. The cast to
    // unsigned char is needed because std::tolower is undefined for negative values.
    std::set<std::string> names;
    for (const auto& [n, v] : reqs[i].headers) {
      std::string lower = n;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      names.insert(lower);
    }
    EXPECT_EQ(names, (std::set<std::string>{"host", "content-type", "content-length"})) << "no default headers";
  }
}

TEST_F(AccountWeb, RevocationSucceedsOnAny2xxOnly) {
  Web w = web();
  for (int status : {200, 204, 299}) {
    answer(status, "");
    EXPECT_TRUE(w.revoke(kRefresh).has_value()) << status;
  }
  // The body would mean ErrRevoked at the token endpoint; for a revocation the status alone
  // counts, so it stays a connection failure.
  for (int status : {302, 400, 404, 500}) {
    answer(status, R"({"error":"invalid_grant"})");
    auto r = w.revoke(kRefresh);
    ASSERT_FALSE(r) << status;
    EXPECT_TRUE(r.error().is(ErrConnectionFailed)) << status;
  }
}

// Only a 200 is read as a profile; 201 and 204 fail like a 503. A 401 means ErrRevoked but a 403
// does not. An address reported as unverified also gives ErrRevoked, whereas a missing flag makes
// the answer invalid. E-mail and device may be absent and then come back empty.
TEST_F(AccountWeb, TheProfileIsAskedWithTheAccessTokenAndChecked) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const Sentinel* code;
    User want;
  } cases[] = {
      {"whole", 200, R"({"name":"Ayşe","email":"a@example.com","email_verified":true,"device_id":"dev-1","x":1})",
       nullptr, {"Ayşe", "a@example.com", "dev-1"}},
      {"no e-mail", 200, R"({"name":"Ayşe","email_verified":true,"device_id":"dev-1"})", nullptr,
       {"Ayşe", "", "dev-1"}},
      {"no device", 200, R"({"name":"Ayşe","email":"a@example.com","email_verified":true})", nullptr,
       {"Ayşe", "a@example.com", ""}},
      {"not verified", 200, R"({"name":"Ayşe","email":"a@example.com","email_verified":false})", &ErrRevoked, {}},
      {"no verified flag", 200, R"({"name":"Ayşe","email":"a@example.com"})", &ErrInvalidSession, {}},
      {"no name", 200, R"({"email":"a@example.com","email_verified":true})", &ErrInvalidSession, {}},
      {"not JSON", 200, "ok", &ErrInvalidSession, {}},
      {"too long", 200, R"({"name":")" + std::string(2u << 20, 'n') + R"(","email_verified":true})",
       &ErrInvalidSession, {}},
      {"204", 204, "", &ErrConnectionFailed, {}},
      {"201", 201, R"({"name":"Ayşe","email_verified":true})", &ErrConnectionFailed, {}},
      {"401", 401, "", &ErrRevoked, {}},
      {"403", 403, "", &ErrConnectionFailed, {}},
      {"302", 302, "", &ErrConnectionFailed, {}},
      {"503", 503, "", &ErrConnectionFailed, {}},
  };
  Web w = web();
  const Session session{.name = "Ayşe", .access_token = kAccess, .refresh_token = kRefresh, .lifetime = 900};
  for (const auto& c : cases) {
    answer(c.status, c.body);
    auto u = w.profile(session);
    if (c.code) {
      ASSERT_FALSE(u) << c.name;
      EXPECT_TRUE(u.error().is(*c.code)) << c.name << ": " << u.error().message();
      continue;
    }
    ASSERT_TRUE(u) << c.name << ": " << u.error().message();
    EXPECT_EQ(*u, c.want) << c.name;
  }
  auto reqs = server_.requests();
  ASSERT_FALSE(reqs.empty());
  // The first request stands for all, as every case asks with the same session.
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/desktop/me");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kAccess);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(reqs[0].header("Accept"), std::nullopt);

  // A token that would end the header line is never sent.
  const std::size_t before = server_.count();
  Session broken = session;
  // The token has 35 characters, within the accepted length, so it is the line break and not the
  // size that gets it refused.
  broken.access_token = std::string(20, 'a') + "\r\nX-Injected: 1";
  EXPECT_TRUE(w.profile(broken).error().is(ErrInvalidSession));
  EXPECT_EQ(server_.count(), before);
}

TEST_F(AccountWeb, ProxiesOfTheEnvironmentAreNotUsed) {
  // A proxy that would refuse every connection.
  const std::string proxy = "http://127.0.0.1:1";
  // The exemption variables get no value, so that an entry for the local host cannot hide a proxy
  // being used.
  EnvGuard a("http_proxy", proxy), b("https_proxy", proxy), c("HTTPS_PROXY", proxy), d("ALL_PROXY", proxy),
      e("all_proxy", proxy), f("NO_PROXY", std::nullopt), g("no_proxy", std::nullopt);
  server_.fallback({.status = 200, .body = grant_json({})});
  auto s = web().exchange("code", "verifier", "http://127.0.0.1:1/account/callback");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(server_.count(), 1u);
}

TEST_F(AccountWeb, AFailedConnectionIsAConnectionFailure) {
  // Nothing listens there.
  {
    EnvGuard url(kUrlVariable, "https://127.0.0.1:1/");
    auto w = connect(settings_);
    // Succeeds although nothing listens: connect() checks the address without contacting it, and
    // the failure appears with the first request.
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->refresh(kRefresh).error().is(ErrConnectionFailed));
    EXPECT_TRUE(w->revoke(kRefresh).error().is(ErrConnectionFailed));
    EXPECT_TRUE(w->profile(Session{.access_token = kAccess}).error().is(ErrConnectionFailed));
  }
  // A certificate the system's store does not know.
  server_.fallback({.status = 200, .body = grant_json({})});
  settings_.ca_file.clear();
  auto s = web().exchange("code", "verifier", "http://127.0.0.1:1/account/callback");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrConnectionFailed));
}

}  // namespace
}  // namespace morvalix::desktop::account
