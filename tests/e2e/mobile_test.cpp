// The phone's API through the real server: a real HTTP client on the mobile
// listener sends the Tailscale login header itself, as the tailnet's serve
// proxy would. Pairing with the desktop's routes, the device token on the
// forwarded API routes and their extra checks, push tokens, revocation, and
// the listener's refusal of other local users.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "re2/re2.h"
#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using json = nlohmann::json;
using Headers = std::map<std::string, std::string>;
constexpr const char* kLogin = "me@example.com";

// GoogleTest builds a new fixture object for each test, so each one has its own server, directory
// and database, and starts with no paired phone.
class Mobile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable holds for all the tests here, but only the POST to /v1/runs is expected to show
    // it, with 409 and update_required.
    s = testing::start_server(MORVALIX_SERVER_BIN, dir, {{"MORVALIX_UPDATE_REQUIRED", "1"}});
    std::string addr;
    // The listener's address is known only from the server's stderr; the capture ends at the first
    // white space. A failed ASSERT in SetUp keeps the test body from running against an empty
    // address.
    ASSERT_TRUE(RE2::PartialMatch(s.proc->stderr_text(), R"(mobile_addr=(\S+))", &addr)) << s.proc->stderr_text();
    mobile = addr;
  }

  // Sends a request as the paired phone would. A header given by the caller wins over the default,
  // and a header given with an empty value is left out: {"Authorization", ""} sends no token even
  // when one is held. Before pair() has run, no Authorization header is added.
  testing::Response phone(const std::string& method, const std::string& target, const std::string& body = "",
                          Headers headers = {}) {
    if (!headers.contains("Tailscale-User-Login")) headers["Tailscale-User-Login"] = kLogin;
    if (!token.empty() && !headers.contains("Authorization")) headers["Authorization"] = "Bearer " + token;
    // This runs after the defaults are filled in, so an empty value first blocks its default and
    // is then dropped. erase() returns the next iterator, which is why the loop header doesn't
    // advance.
    for (auto it = headers.begin(); it != headers.end();) {
      it = it->second.empty() ? headers.erase(it) : std::next(it);
    }
    return testing::request(mobile, method, target, headers, body);
  }
  // Gives the error code of an answer, or "" when the body is not a JSON object. Parsing is told
  // not to throw, so an empty or plain text body fails the caller's EXPECT and doesn't end the
  // test with an exception.
  static std::string code(const testing::Response& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("code", "") : "";
  }

  // Pairs a phone through the desktop's allow; leaves its token in `token`.
  void pair(const std::string& name = "phone") {
    // On a second pairing phone() still sends the earlier token, even a revoked one; starting a
    // pairing is expected to work all the same. A failed ASSERT here leaves only this helper: the
    // calling test goes on with `token` as it was.
    auto started = phone("POST", "/m/v1/pair", json{{"device_name", name}}.dump());
    ASSERT_EQ(started.status, 201) << started.body;
    const auto id = json::parse(started.body).at("id").get<std::string>();
    ASSERT_EQ(s.call("POST", "/v1/mobile/pairing/" + id + "/allow").status, 204);
    // The first read after the allow is the one that carries the token. A further read answers
    // 404, so the token has to be taken from this response.
    auto got = phone("GET", "/m/v1/pair/" + id);
    ASSERT_EQ(got.status, 200) << got.body;
    token = json::parse(got.body).at("token").get<std::string>();
  }

  // Declared before `s` so that it is destroyed after it: the server's handle goes first, then the
  // directory it was started in.
  testing::TempDir dir;
  testing::StartedServer s;
  std::string mobile, token;
};

TEST_F(Mobile, HelloAndTheChecksBeforeAnyRoute) {
  // Called without phone(), which would add the login header: hello has to answer a caller who
  // sends none.
  auto hello = testing::request(mobile, "GET", "/m/v1/hello");
  ASSERT_EQ(hello.status, 200) << hello.body;
  auto h = json::parse(hello.body);
  EXPECT_EQ(h["api"], 1);
  EXPECT_FALSE(h["server_version"].get<std::string>().empty());
  EXPECT_FALSE(h["name"].get<std::string>().empty());
  // Fixes the whole answer, so a field added to hello fails here, not only one that is missing.
  EXPECT_EQ(h.size(), 3u);

  auto origin = testing::request(mobile, "GET", "/m/v1/hello", {{"Origin", "https://x"}});
  EXPECT_EQ(origin.status, 403);
  EXPECT_EQ(code(origin), "origin_forbidden");
  auto anonymous = testing::request(mobile, "GET", "/m/v1/inbox");
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_EQ(code(anonymous), "tailscale_required");

  // Written by hand because the header map holds one value for a name. Two login lines are refused
  // even though both carry the same accepted login.
  testing::Conn twice(mobile);
  twice.send(std::string("GET /m/v1/inbox HTTP/1.1\r\nHost: x\r\nTailscale-User-Login: ") + kLogin +
             "\r\nTailscale-User-Login: " + kLogin + "\r\nConnection: close\r\n\r\n");
  auto both = twice.read_response();
  EXPECT_EQ(both.status, 403);
  EXPECT_EQ(code(both), "tailscale_required");

  // GET on this path answers 200 but HEAD gets 404. Only the head is read, since a response to
  // HEAD has no body to wait for.
  testing::Conn head(mobile);
  head.send("HEAD /m/v1/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.read_until("\r\n\r\n").find("HTTP/1.1 404"), std::string::npos);
  // The login header is sent so that the 404 can come only from the path; without it the answer
  // could be tailscale_required.
  auto slash = testing::request(mobile, "GET", "/m/v1/hello/", {{"Tailscale-User-Login", kLogin}});
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(code(slash), "not_found");
  // Nothing of the desktop's API answers here without the phone's checks.
  auto desktop = testing::request(mobile, "GET", "/v1/health", {{"Tailscale-User-Login", kLogin}});
  EXPECT_EQ(desktop.status, 404);
}

TEST_F(Mobile, PairingWithTheDesktop) {
  EXPECT_EQ(s.call("GET", "/v1/mobile/pairing").status, 204);
  // A name of 65 characters is refused, and so is a body that isn't JSON. Neither attempt gets in
  // the way of the valid request that follows, which must still answer 201.
  EXPECT_EQ(phone("POST", "/m/v1/pair", json{{"device_name", std::string(65, 'n')}}.dump()).status, 400);
  EXPECT_EQ(code(phone("POST", "/m/v1/pair", "not json")), "invalid_request");
  auto started = phone("POST", "/m/v1/pair", R"({"device_name":"phone"})");
  ASSERT_EQ(started.status, 201) << started.body;
  auto p = json::parse(started.body);
  EXPECT_TRUE(RE2::FullMatch(p["code"].get<std::string>(), R"(\d{6})")) << p;
  EXPECT_TRUE(p.contains("expires_at"));
  const std::string id = p["id"];

  // While one pairing is open, another login can't start its own. The desktop's view below still
  // shows the first phone's name and login, so the refused request has replaced nothing.
  auto busy = phone("POST", "/m/v1/pair", R"({"device_name":"other"})", {{"Tailscale-User-Login", "you@example.com"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(code(busy), "pairing_busy");

  // The desktop needs its bearer token for its side.
  EXPECT_EQ(testing::request(s.addr, "GET", "/v1/mobile/pairing").status, 401);
  auto pending = s.call("GET", "/v1/mobile/pairing");
  ASSERT_EQ(pending.status, 200);
  auto pj = json::parse(pending.body);
  EXPECT_EQ(pj["id"], id);
  EXPECT_EQ(pj["code"], p["code"]);
  EXPECT_EQ(pj["device_name"], "phone");
  EXPECT_EQ(pj["tailscale_login"], kLogin);

  // None of the next three requests ends the pairing: a read while pending, a read by another
  // login and an allow for an unknown id. The allow after them still finds it.
  EXPECT_EQ(json::parse(phone("GET", "/m/v1/pair/" + id).body)["status"], "pending");
  auto mismatch = phone("GET", "/m/v1/pair/" + id, "", {{"Tailscale-User-Login", "you@example.com"}});
  EXPECT_EQ(mismatch.status, 403);
  EXPECT_EQ(code(mismatch), "tailscale_mismatch");
  EXPECT_EQ(code(s.call("POST", "/v1/mobile/pairing/nope/allow")), "pairing_not_found");
  ASSERT_EQ(s.call("POST", "/v1/mobile/pairing/" + id + "/allow").status, 204);
  auto allowed = phone("GET", "/m/v1/pair/" + id);
  ASSERT_EQ(allowed.status, 200);
  auto aj = json::parse(allowed.body);
  EXPECT_EQ(aj["status"], "allowed");
  const std::string device_id = aj["device_id"], tok = aj["token"];
  EXPECT_EQ(tok.size(), 43u);
  // The token is handed out once. After that the pairing is gone, and the same phone gets the
  // answer for an unknown id.
  auto again = phone("GET", "/m/v1/pair/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(code(again), "pairing_not_found");

  EXPECT_EQ(testing::sql(s.db, "SELECT length(token_hash) FROM mobile_devices WHERE id = '" + device_id + "';"), "64");
  // Neither the database file nor its write-ahead log holds the token.
  for (const std::string& f : {s.db, s.db + "-wal"}) {
    // Both files are searched because recent SQLite writes may still be only in the write-ahead
    // log. A log file that doesn't exist reads as empty, which passes.
    std::ifstream in(f, std::ios::binary);
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(tok), std::string::npos) << f;
  }
  EXPECT_EQ(s.proc->stderr_text().find(tok), std::string::npos) << "the token is never logged";

  auto list = json::parse(s.call("GET", "/v1/mobile/devices").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], device_id);
  EXPECT_EQ(list[0]["name"], "phone");
  EXPECT_EQ(list[0]["push"], false);
  EXPECT_EQ(s.call("DELETE", "/v1/mobile/devices/" + device_id).status, 204);
  EXPECT_EQ(s.call("GET", "/v1/mobile/devices").body, "[]\n");
  // This test pairs by hand and leaves the fixture's `token` empty, so the header is given here. A
  // token that was once valid gets device_revoked, while one that was never issued gets
  // device_unknown.
  auto revoked = phone("GET", "/v1/threads", "", {{"Authorization", "Bearer " + tok}});
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(code(revoked), "device_revoked");
}

TEST_F(Mobile, TheDeviceTokenOnTheForwardedRoutes) {
  pair();
  auto threads = phone("GET", "/v1/threads");
  EXPECT_EQ(threads.status, 200);
  EXPECT_EQ(threads.body, s.call("GET", "/v1/threads").body);
  // "Bearer " is not an empty value, so phone() sends it as it stands. The second value holds the
  // right token behind a lower-case scheme, which shows that the scheme is matched by case.
  for (const std::string& auth : std::vector<std::string>{"Bearer ", "bearer " + token}) {
    auto r = phone("GET", "/v1/threads", "", {{"Authorization", auth}});
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(code(r), "device_unknown");
  }
  // The token is tied to the login it was paired under: with another login a valid token gets 403,
  // not the 401 of an unknown one.
  auto other = phone("GET", "/v1/threads", "", {{"Tailscale-User-Login", "you@example.com"}});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(code(other), "tailscale_mismatch");

  // A phone has to name a position to read events from. Zero, a negative number, a word and no
  // cursor at all are refused alike.
  for (const std::string q : {"?cursor=0", "?cursor=-1", "?cursor=x", ""}) {
    auto r = phone("GET", "/v1/events" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(code(r), "cursor_required") << q;
  }
  // Last-Event-ID takes the place of the cursor here. An event stream has no end to wait for, so
  // the test reads only the head and then closes the connection itself.
  testing::Conn stream(mobile);
  stream.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nTailscale-User-Login: " + std::string(kLogin) +
              "\r\nAuthorization: Bearer " + token + "\r\nLast-Event-ID: 42\r\n\r\n");
  const std::string head = stream.read_until("\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
  stream.close();

  // The test never creates run r1, so the 403 shows that the decision is refused without the run
  // having to exist.
  auto maybe = phone("POST", "/v1/runs/r1/permissions/q1", R"({"decision":"maybe"})");
  EXPECT_EQ(maybe.status, 403);
  EXPECT_EQ(code(maybe), "decision_forbidden");
  EXPECT_EQ(phone("DELETE", "/v1/threads/x").status, 404);
  // The refusal comes from the variable set in SetUp, and it comes before any complaint about the
  // empty object sent as the body.
  auto work = phone("POST", "/v1/runs", "{}");
  EXPECT_EQ(work.status, 409);
  EXPECT_EQ(code(work), "update_required");
  auto post = phone("GET", "/v1/marketing/posts/p1");
  EXPECT_EQ(post.status, 404) << "forwarded to an API without the marketing routes";
}

TEST_F(Mobile, ThreadCreationOnly) {
  // Every server has the drafts project.
  const std::string project = "drafts";
  pair();
  // Opened before the thread is created, so that the event can't pass before anyone listens.
  Stream events(s);
  // A phone may not choose the access. The same id is created just below with 200, so the refused
  // request left no thread behind; otherwise that would be thread_exists.
  auto access = phone("PUT", "/v1/threads/phone1", json{{"project_id", project}, {"access", "full"}}.dump());
  EXPECT_EQ(access.status, 403);
  EXPECT_EQ(code(access), "access_forbidden");
  auto created = phone("PUT", "/v1/threads/phone1", json{{"project_id", project}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(json::parse(created.body)["id"], "phone1");
  const std::string seen = events.until("\"thread.created\"", std::chrono::seconds(10));
  EXPECT_NE(seen.find("\"thread.created\""), std::string::npos) << seen;
  EXPECT_EQ(testing::sql(s.db, "SELECT count(*) FROM events WHERE type = 'thread.created' AND "
                               "json_extract(envelope, '$.payload.thread.id') = 'phone1';"),
            "1");
  // For a phone this PUT only creates. Repeating the very same body is refused, not answered with
  // the existing thread.
  auto again = phone("PUT", "/v1/threads/phone1", json{{"project_id", project}}.dump());
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(code(again), "thread_exists");
}

TEST_F(Mobile, PushTokenAndRevocation) {
  pair();
  const json six = {{"approval", "A"}, {"input", "I"}, {"question", "Q"},
                    {"decision", "D"}, {"done", "Done"}, {"turn", "T"}};
  // Takes the texts by value, so each case changes its own copy and `six` stays as it is. A new
  // key adds a kind; an existing one, such as "done", has its text replaced.
  auto with = [](json texts, const std::string& k, const std::string& v) {
    texts[k] = v;
    return texts;
  };
  const std::string tok = "ExponentPushToken[abc]";
  // The prefix "ExponentPushToken[" has 18 characters, so with 182 letters and the closing bracket
  // the first token has 201. A seventh kind is refused when it is "other" but accepted when it is
  // "post". The accepted cases stand last, so a push token is stored when the loop ends.
  struct Case {
    const char* name;
    json body;
    int status;
  } cases[] = {
      {"201 characters", {{"token", "ExponentPushToken[" + std::string(182, 'a') + "]"}, {"texts", six}}, 400},
      {"no closing bracket", {{"token", "ExponentPushToken[abc"}, {"texts", six}}, 400},
      {"seventh kind", {{"token", tok}, {"texts", with(six, "other", "O")}}, 400},
      {"line feed", {{"token", tok}, {"texts", with(six, "done", "a\nb")}}, 400},
      {"six kinds", {{"token", tok}, {"texts", six}}, 204},
      {"six and post", {{"token", tok}, {"texts", with(six, "post", "P")}}, 204},
  };
  for (const auto& c : cases) {
    auto r = phone("PUT", "/m/v1/push-token", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(code(r), "push_token_invalid") << c.name;
    }
  }
  EXPECT_EQ(json::parse(s.call("GET", "/v1/mobile/devices").body)[0]["push"], true);
  // An empty token turns push off, and the texts sent with it are not held to the rules above: the
  // unknown kind "x" and its line feed still get 204.
  EXPECT_EQ(phone("PUT", "/m/v1/push-token", R"({"token":"","texts":{"x":"\n"}})").status, 204);
  EXPECT_EQ(json::parse(s.call("GET", "/v1/mobile/devices").body)[0]["push"], false);
  // One joined value checks both columns: an empty token followed by "{}" gives "{}". If either
  // column were NULL, the result would be NULL and the check would fail.
  EXPECT_EQ(testing::sql(s.db, "SELECT push_token || push_texts FROM mobile_devices;"), "{}");

  // The phone revokes itself. `token` is left as it was, so the next request carries the revoked
  // token.
  EXPECT_EQ(phone("DELETE", "/m/v1/device").status, 204);
  auto gone = phone("GET", "/v1/threads");
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(code(gone), "device_revoked");

  // No route moves time: an old last_seen_at is set in the database.
  pair("second");
  // Shows that the new device works before it is aged, so the 401 below comes from the changed
  // time alone.
  ASSERT_EQ(phone("GET", "/v1/threads").status, 200);
  // One second more than thirty days puts the device just past the limit. The name picks out the
  // second device and leaves other rows alone.
  testing::sql(s.db, "UPDATE mobile_devices SET last_seen_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-30 days', '-1 second') "
                     "WHERE name = 'second';");
  auto idle = phone("GET", "/v1/threads");
  EXPECT_EQ(idle.status, 401);
  EXPECT_EQ(code(idle), "device_revoked");
}

TEST_F(Mobile, OnlyRootAndTheServerUserAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "runuser needs root";
  // curl as nobody: the connection is closed before anything is read.
  const std::string url = "http://" + mobile + "/m/v1/hello";
  // curl writes 000 as the status when it gets no HTTP response. Its body and error text are
  // thrown away, so `out` holds the status alone. If the command can't be started or curl doesn't
  // run, `out` stays empty and the check fails too.
  const std::string as_nobody = "runuser -u nobody -- curl -s -o /dev/null -w '%{http_code}' " + url + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(as_nobody.c_str(), "r")) {
    char buf[64];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  EXPECT_EQ(out, "000") << "no answer for another user";
  // The server's own user (here root) is served.
  EXPECT_EQ(testing::request(mobile, "GET", "/m/v1/hello").status, 200);
}

}  // namespace
}  // namespace morvalix::e2e
