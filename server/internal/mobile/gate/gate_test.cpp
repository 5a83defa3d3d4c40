/*
 * Runs the mobile gate against in-memory fakes and checks the status, the body and what got
 * through to the API. The fixture builds the gate with New over a fake device store, a fake thread
 * store and a stub API handler; call() sends one request through it on the test's own thread. The
 * stub answers 299 and records the request, so a case can tell a forwarded request from one the
 * gate answered itself. ParsePushBody and Login are tested directly, without the fixture.
 */
#include "server/internal/mobile/gate/gate.h"

#include <gtest/gtest.h>

#include "server/internal/store/threadstore/store.h"
#include "tests/support/recording_writer.h"

namespace morvalix::mobile::gate {
namespace {

using testing::RecordingWriter;

// One paired phone, token "good", paired by "me@example.com".
class FakeDevices final : public DeviceStore {
 public:
  // The token is judged before the login, so "revoked" fails as revoked whoever asks. Only a good
  // token gets as far as the login comparison. The gate answers the first two failures with 401
  // and the mismatch with 403, as the tables below expect.
  Result<devices::Device> Authenticate(const Context&, const std::string& token, const std::string& login) override {
    if (token == "revoked") return fail(devices::ErrRevoked);
    if (token != "good") return fail(devices::ErrUnknown);
    if (login != "me@example.com") return fail(devices::ErrMismatch);
    devices::Device d;
    d.ID = "DEV";
    return d;
  }
  Result<void> PutPush(const Context&, const std::string& id, const std::string& token,
                       const devices::PushTexts& texts) override {
    // Keeps just the latest registration, for the test to read back after the call.
    pushed = {token, texts};
    (void)id;
    return {};
  }
  Result<void> Revoke(const Context&, const std::string& id) override {
    // Records the id the gate took from the device that Authenticate returned.
    revoked = id;
    return {};
  }
  PushBody pushed;
  std::string revoked;
};

class FakeThreads final : public ThreadStore {
 public:
  // "old" is the one thread that exists, so a PUT to /v1/threads/old is refused as existing, while
  // "new" goes on to the body checks.
  Result<bool> ThreadExists(const Context&, const std::string& id) override { return id == "old"; }
};

// Fills the reference that pairing::Service requires. No test here allows a pairing, so Create is
// not reached.
class NoCreator final : public pairing::Creator {
 public:
  morvalix::Result<std::tuple<devices::Device, std::string>> Create(const Context&, const std::string&,
                                                                   const std::string&) override {
    return fail(Error("unused"));
  }
};

// Terminals, Attention, Feed and Media stay unset in the options, so their routes are not
// registered; this is why the terminals and inbox cases expect not_found even with valid headers.
class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    Options o;
    o.API = [this](http::ResponseWriter& w, http::Request& r) {
      // Method, target and body are joined by single blanks, so an empty body leaves a trailing
      // blank: "GET /v1/threads?x=1 ".
      forwarded.push_back(r.method + " " + r.target + " " + r.body);
      // Overwritten by each forwarded request, so it tells about the latest one only. A refused
      // request leaves the old value in place.
      create_only = store::threadstore::IsCreateOnly(r.context);
      // No expected answer of the gate itself uses 299, which makes it proof that the API handler
      // ran.
      w.write_header(299);
    };
    o.Devices = &devices_;
    o.Threads = &threads_;
    o.Pairing = &pairing_;
    o.Name = "box";
    o.Version = "1.2.3";
    gate_ = New(std::move(o));
  }

  // The default headers are a valid login and a valid device token. A caller that passes its own
  // list replaces both, so it has to name every header the request needs.
  RecordingWriter call(std::string method, std::string target, std::string body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {
                           {"Tailscale-User-Login", "me@example.com"}, {"Authorization", "Bearer good"}}) {
    auto r = testing::make_request(std::move(method), std::move(target), std::move(body));
    // add keeps an earlier value of the same name, which the case with two logins depends on.
    for (auto& [k, v] : headers) r.headers.add(k, v);
    RecordingWriter w;
    gate_(w, r);
    return w;
  }

  FakeDevices devices_;
  FakeThreads threads_;
  NoCreator creator_;
  // Must come after creator_, whose reference it keeps. The empty clock makes the service use the
  // real time.
  pairing::Service pairing_{creator_, {}};
  // Declared after the fakes, so it is destroyed before the objects its options point to.
  http::Handler gate_;
  std::vector<std::string> forwarded;
  bool create_only = false;
};

TEST_F(GateTest, ChecksRunInOrderBeforeAnyRoute) {
  const std::pair<std::string, std::string> login{"Tailscale-User-Login", "me@example.com"};
  const std::pair<std::string, std::string> bearer{"Authorization", "Bearer good"};
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"hello needs no login", "GET", "/m/v1/hello", {}, 200,
       "{\"api\":1,\"server_version\":\"1.2.3\",\"name\":\"box\"}\n"},
      {"hello with an origin", "GET", "/m/v1/hello", {{"Origin", "https://x"}}, 403, "{\"code\":\"origin_forbidden\"}\n"},
      {"terminals origin on another route", "GET", "/v1/threads", {login, bearer, {"Origin", "https://h"}, {"Host", "h"}},
       403, "{\"code\":\"origin_forbidden\"}\n"},
      {"terminals with another origin", "GET", "/m/v1/terminals", {login, {"Origin", "https://x"}, {"Host", "h"}}, 403,
       "{\"code\":\"origin_forbidden\"}\n"},
      {"terminals with its own origin passes to routing", "GET", "/m/v1/terminals",
       {login, {"Origin", "https://h"}, {"Host", "h"}}, 404, "{\"code\":\"not_found\"}\n"},
      {"no login", "GET", "/m/v1/inbox", {}, 403, "{\"code\":\"tailscale_required\"}\n"},
      {"blank login", "GET", "/v1/threads", {{"Tailscale-User-Login", "  "}, bearer}, 403,
       "{\"code\":\"tailscale_required\"}\n"},
      {"two logins", "GET", "/v1/threads", {login, login, bearer}, 403, "{\"code\":\"tailscale_required\"}\n"},
      {"HEAD", "HEAD", "/m/v1/hello", {}, 404, "{\"code\":\"not_found\"}\n"},
      {"trailing slash needs a login first", "GET", "/m/v1/hello/", {}, 403, "{\"code\":\"tailscale_required\"}\n"},
      {"trailing slash", "GET", "/m/v1/hello/", {login}, 404, "{\"code\":\"not_found\"}\n"},
      {"inbox with a slash", "GET", "/m/v1/inbox/", {login, bearer}, 404, "{\"code\":\"not_found\"}\n"},
      {"double slash", "GET", "/v1//threads", {login, bearer}, 404, "{\"code\":\"not_found\"}\n"},
      {"dot dot", "GET", "/v1/threads/../projects", {login, bearer}, 404, "{\"code\":\"not_found\"}\n"},
      {"unlisted route", "DELETE", "/v1/threads/x", {login, bearer}, 404, "{\"code\":\"not_found\"}\n"},
      {"listed path, other method", "POST", "/v1/threads", {login, bearer}, 404, "{\"code\":\"not_found\"}\n"},
      {"feed not wired", "GET", "/m/v1/inbox", {login, bearer}, 404, "{\"code\":\"not_found\"}\n"},
      {"bearer alone", "GET", "/v1/threads", {login, {"Authorization", "Bearer "}}, 401,
       "{\"code\":\"device_unknown\"}\n"},
      {"lower-case scheme", "GET", "/v1/threads", {login, {"Authorization", "bearer good"}}, 401,
       "{\"code\":\"device_unknown\"}\n"},
      {"no authorization", "GET", "/v1/threads", {login}, 401, "{\"code\":\"device_unknown\"}\n"},
      {"revoked", "GET", "/v1/threads", {login, {"Authorization", "Bearer revoked"}}, 401,
       "{\"code\":\"device_revoked\"}\n"},
      {"another login", "GET", "/v1/threads", {{"Tailscale-User-Login", "you@example.com"}, bearer}, 403,
       "{\"code\":\"tailscale_mismatch\"}\n"},
      {"forwarded", "GET", "/v1/threads?x=1", {login, bearer}, 299, ""},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, c.target, "", c.headers);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
  // The list is not cleared between cases, so a size of one shows that no refused request reached
  // the API. ASSERT stops the test here, since the next line reads the first element.
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0], "GET /v1/threads?x=1 ");
}

// Every case passes the login and device checks, so a refusal comes from the rule of its own
// route. A cursor has to be a positive signed 64-bit number: 7 passes, 0 and -1 do not, and
// 9223372036854775808 is one past the largest. Last-Event-ID overrides the query, so "0" is
// refused even beside cursor=5. An approval passes only as an object whose single member is a null
// scheduled_at.
TEST_F(GateTest, ExtraChecksOfForwardedRoutes) {
  struct Case {
    const char* name;
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> extra;
    int status;
    // Empty for the cases that are forwarded; their body is then not compared.
    std::string code;
  } cases[] = {
      {"no cursor", "GET", "/v1/events", "", {}, 400, "cursor_required"},
      {"cursor 0", "GET", "/v1/events?cursor=0", "", {}, 400, "cursor_required"},
      {"negative cursor", "GET", "/v1/events?cursor=-1", "", {}, 400, "cursor_required"},
      {"letters", "GET", "/v1/events?cursor=x", "", {}, 400, "cursor_required"},
      {"past 64 bits", "GET", "/v1/events?cursor=9223372036854775808", "", {}, 400, "cursor_required"},
      {"cursor 7", "GET", "/v1/events?cursor=7", "", {}, 299, ""},
      {"Last-Event-ID", "GET", "/v1/events", "", {{"Last-Event-ID", "42"}}, 299, ""},
      {"Last-Event-ID wins over the query", "GET", "/v1/events?cursor=5", "", {{"Last-Event-ID", "0"}}, 400,
       "cursor_required"},
      {"maybe", "POST", "/v1/runs/r/permissions/q", R"({"decision":"maybe"})", {}, 403, "decision_forbidden"},
      {"empty decision", "POST", "/v1/runs/r/permissions/q", R"({})", {}, 403, "decision_forbidden"},
      {"decision not a text", "POST", "/v1/runs/r/permissions/q", R"({"decision":1})", {}, 400, "invalid_request"},
      {"no body", "POST", "/v1/runs/r/permissions/q", "", {}, 400, "invalid_request"},
      {"Allow in capitals", "POST", "/v1/runs/r/permissions/q", R"({"decision":"Allow"})", {}, 403,
       "decision_forbidden"},
      {"deny", "POST", "/v1/runs/r/permissions/q", R"({"decision":"deny","note":"x"})", {}, 299, ""},
      {"approve now", "POST", "/v1/marketing/posts/p/approve", " {\"scheduled_at\": null} ", {}, 299, ""},
      {"approve empty object", "POST", "/v1/marketing/posts/p/approve", "{}", {}, 400, "schedule_forbidden"},
      {"approve later", "POST", "/v1/marketing/posts/p/approve", R"({"scheduled_at":"2027-01-01T00:00:00Z"})", {},
       400, "schedule_forbidden"},
      {"approve with a second member", "POST", "/v1/marketing/posts/p/approve", R"({"scheduled_at":null,"x":1})", {},
       400, "schedule_forbidden"},
      {"approve trailing data", "POST", "/v1/marketing/posts/p/approve", R"({"scheduled_at":null}{})", {}, 400,
       "schedule_forbidden"},
      {"approve no body", "POST", "/v1/marketing/posts/p/approve", "", {}, 400, "schedule_forbidden"},
      {"existing thread", "PUT", "/v1/threads/old", "{}", {}, 403, "thread_exists"},
      {"access", "PUT", "/v1/threads/new", R"({"access":"full"})", {}, 403, "access_forbidden"},
      {"thread without body", "PUT", "/v1/threads/new", "", {}, 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Tailscale-User-Login", "me@example.com"},
                                                                {"Authorization", "Bearer good"}};
    // Extra headers are added to the valid pair rather than put in its place, unlike the headers
    // of the table above.
    for (auto& h : c.extra) headers.push_back(h);
    // Cleared for each case, so the checks below speak of this request alone.
    forwarded.clear();
    auto w = call(c.method, c.target, c.body, headers);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    if (!c.code.empty()) {
      EXPECT_EQ(w.body, "{\"code\":\"" + c.code + "\"}\n") << c.name;
    }
    if (c.status == 299) {
      ASSERT_EQ(forwarded.size(), 1u) << c.name;
      // Reading the body for a check must not consume or rewrite it: the approval sent with blanks
      // around its object has to arrive with those blanks.
      EXPECT_EQ(forwarded[0], c.method + " " + c.target + " " + c.body) << c.name << ": the same bytes go on";
    } else {
      EXPECT_TRUE(forwarded.empty()) << c.name;
    }
  }

  auto created = call("PUT", "/v1/threads/new", R"({"project_id":"p"})");
  EXPECT_EQ(created.status, 299);
  EXPECT_TRUE(create_only) << "the API's write is told to only create";
  // A plain read after the creation shows that the mark belongs to one request and does not carry
  // over to the next.
  call("GET", "/v1/threads");
  EXPECT_FALSE(create_only);
}

TEST(PushBody, Rules) {
  // The six kinds a non-empty token must bring. "post" may be added as a seventh; any other name,
  // or one of the six missing, is refused.
  const std::string six =
      R"("approval":"A","input":"I","question":"Q","decision":"D","done":"Done","turn":"T")";
  // Nothing is escaped here: the texts are pasted in as raw JSON. The \n of a raw string therefore
  // becomes a line feed only when the parser reads it.
  auto body = [](const std::string& token, const std::string& texts) {
    return "{\"token\":\"" + token + "\",\"texts\":{" + texts + "}}";
  };
  // The token limit is 200 characters, wrapper included: "ExponentPushToken[" is 18 long, so 181
  // letters and the bracket make exactly 200, and 182 letters make 201.
  const std::string tok = "ExponentPushToken[abc]";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"six kinds", body(tok, six), true},
      {"six and post", body(tok, six + R"(,"post":"P")"), true},
      {"short prefix", body("ExpoPushToken[abc]", six), true},
      {"200 characters", body("ExponentPushToken[" + std::string(181, 'a') + "]", six), true},
      {"201 characters", body("ExponentPushToken[" + std::string(182, 'a') + "]", six), false},
      {"no closing bracket", body("ExponentPushToken[abc", six), false},
      {"other prefix", body("FcmToken[abc]", six), false},
      {"five kinds", body(tok, R"("approval":"A","input":"I","question":"Q","decision":"D","done":"Done")"), false},
      {"seventh kind", body(tok, six + R"(,"other":"O")"), false},
      {"line feed", body(tok, six + R"(,"post":"a\nb")"), false},
      {"line separator", body(tok, six + ",\"post\":\"a\u2028b\""), false},
      {"tab is fine", body(tok, six + R"(,"post":"a\tb")"), true},
      {"blank text", body(tok, six + R"(,"post":"  ")"), false},
      {"121 characters", body(tok, six + ",\"post\":\"" + std::string(121, 'x') + "\""), false},
      {"120 characters", body(tok, six + ",\"post\":\"" + std::string(120, 'x') + "\""), true},
      {"empty token with any texts", body("", R"("x":"\n")"), true},
      {"no token", R"({"texts":{}})", false},
      {"null token", R"({"token":null,"texts":{}})", false},
      {"unknown member", R"({"token":"","texts":{},"x":1})", false},
      {"trailing data", R"({"token":"","texts":{}} 1)", false},
      {"not an object", R"([])", false},
  };
  for (const auto& c : cases) {
    // Only the verdict is compared. With an empty token the texts are not checked, so even an
    // unknown kind holding a line feed passes.
    PushBody out;
    EXPECT_EQ(ParsePushBody(c.body, out), c.ok) << c.name;
  }
}

TEST_F(GateTest, PushTokenAndRevocation) {
  auto bad = call("PUT", "/m/v1/push-token", R"({"token":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"code\":\"push_token_invalid\"}\n");
  // One kind instead of six is accepted here because the token is empty.
  auto off = call("PUT", "/m/v1/push-token", R"({"token":"","texts":{"done":"D"}})");
  EXPECT_EQ(off.status, 204);
  EXPECT_EQ(devices_.pushed.token, "");
  auto gone = call("DELETE", "/m/v1/device");
  EXPECT_EQ(gone.status, 204);
  // The request names no device: the id comes from the device its token belongs to, so a phone can
  // revoke only itself.
  EXPECT_EQ(devices_.revoked, "DEV");
}

TEST(Login, OneValueTrimmed) {
  auto r = testing::make_request("GET", "/");
  EXPECT_EQ(Login(r), "");
  r.headers.add("Tailscale-User-Login", " me@example.com \t");
  EXPECT_EQ(Login(r), "me@example.com");
  // Once trimmed, both values are the same login, yet the result is empty: two values are refused
  // without being compared.
  r.headers.add("Tailscale-User-Login", "me@example.com");
  EXPECT_EQ(Login(r), "");
}

}  // namespace
}  // namespace morvalix::mobile::gate
