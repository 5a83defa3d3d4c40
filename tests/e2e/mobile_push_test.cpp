// Phone access and push notices through the real server: the tailscale
// stand-in on the server's PATH for the access switch, and a loopback
// stand-in of the Expo push service that a paired phone's notices reach
// when a scripted runner's run asks for a permission or ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "re2/re2.h"
#include "tests/support/http_client.h"
#include "tests/support/http_standin.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/terminal_bridge.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
// The one login used on both sides of these tests: the tailscale status written below reports it,
// and phone() sends it in the Tailscale-User-Login header.
constexpr const char* kLogin = "me@example.com";

// Returns the whole file. A file that can't be opened gives an empty string rather than an error,
// so a log that was never written shows up as a failed comparison.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the full text is on disk before the next request makes the server look at it.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Polls every 20 ms and tests the condition before the deadline, so it runs at least once even
// with a zero wait, and once more after the last sleep. False means that the time ran out.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds wait = 15s) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(MobileAccess, WithoutTheProgram) {
  testing::TempDir dir, bin;
  // A PATH with the basic tools only: no tailscale anywhere on it.
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir, {{"PATH", bin.path + ":/usr/bin:/bin"}});
  auto got = s.call("GET", "/v1/mobile/access");
  ASSERT_EQ(got.status, 200) << got.body;
  // The body is compared as text, so the order of the fields, the null url and the closing newline
  // are all part of what is checked.
  EXPECT_EQ(got.body,
            R"({"installed":false,"running":false,"login":"","dns_name":"","https":false,"serving":false,"url":null})"
            "\n");
  auto put = s.call("PUT", "/v1/mobile/access", R"({"enabled":true})");
  EXPECT_EQ(put.status, 409);
  EXPECT_EQ(put.body, "{\"code\":\"tailscale_not_installed\"}\n");
  // The desktop's switch needs its bearer token.
  EXPECT_EQ(testing::request(s.addr, "GET", "/v1/mobile/access").status, 401);
}

class MobileAccessStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::symlink((std::string(MORVALIX_STANDIN_PATH) + "/tailscale").c_str(), (bin.path + "/tailscale").c_str()),
              0);
    s = testing::start_server(MORVALIX_SERVER_BIN, dir,
                              {{"PATH", bin.path + ":" + std::getenv("PATH")}, {"MORVALIX_TAILSCALE_DIR", state.path}});
    // The ports depend on the instance that the started server reports, so they can only be set
    // after the start: 7328 and 8444 for "dev", 7327 and 8443 otherwise.
    mobilePort = s.instance == "dev" ? "7328" : "7327";
    httpsPort = s.instance == "dev" ? "8444" : "8443";
  }
  std::string file(const std::string& name) const { return state.path + "/" + name; }
  // The login is reached in two steps: Self.UserID is 3, and the entry "3" under User holds the
  // name. DNSName ends in a dot, which the server must drop, as the expected dns_name is
  // "mac.tail1.ts.net".
  void status(const std::string& backend) {
    write(file("status.json"), R"({"BackendState":")" + backend +
                                   R"(","Self":{"DNSName":"mac.tail1.ts.net.","UserID":3},"User":{"3":{"LoginName":")" +
                                   kLogin + R"("}},"CertDomains":["mac.tail1.ts.net"]})");
  }
  void serve(const std::string& json_text) { write(file("serve.json"), json_text); }
  std::string site(const std::string& port, bool https, const std::string& proxy) const {
    return R"({"TCP":{")" + port + R"(":{"HTTPS":)" + (https ? "true" : "false") +
           R"(}},"Web":{"mac.tail1.ts.net:)" + port + R"(":{"Handlers":{"/":{"Proxy":")" + proxy + R"("}}}}})";
  }
  // Parsing without exceptions turns a malformed body into a discarded value, so the caller's
  // comparison fails instead of the test being thrown out of.
  json access() {
    auto r = s.call("GET", "/v1/mobile/access");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Members are destroyed in reverse order, so the server handle goes before the directories that
  // its process was started with.
  testing::TempDir dir, bin, state;
  testing::StartedServer s;
  std::string mobilePort, httpsPort;
};

TEST_F(MobileAccessStandin, TheTailnetStateAndTheServeMatch) {
  status("Running");
  // The proxy address ends in a slash here, while the switching test below serves it without one.
  // Both forms have to count as a match.
  const std::string target = "http://127.0.0.1:" + mobilePort + "/";
  serve(site(httpsPort, true, target));
  auto a = access();
  EXPECT_EQ(a, (json{{"installed", true},
                     {"running", true},
                     {"login", kLogin},
                     {"dns_name", "mac.tail1.ts.net"},
                     {"https", true},
                     {"serving", true},
                     {"url", "https://mac.tail1.ts.net:" + httpsPort}}));

  // Each case changes the matching configuration in one respect, so a wrong result points at a
  // single rule: where the site is listed, which address it proxies to, or whether its port speaks
  // HTTPS.
  struct Case {
    std::string name, serve;
    bool serving;
  };
  const std::vector<Case> cases = {
      {"only inside Foreground", R"({"Foreground":{"x":)" + site(httpsPort, true, target) + "}}", true},
      {"another port", site(httpsPort, true, "http://127.0.0.1:1/"), false},
      {"HTTPS off", site(httpsPort, false, target), false},
  };
  for (const auto& c : cases) {
    serve(c.serve);
    a = access();
    EXPECT_EQ(a["serving"], c.serving) << c.name;
    // The url is given exactly when the site is being served; a phone must not be offered an
    // address that leads elsewhere.
    EXPECT_EQ(a["url"].is_null(), !c.serving) << c.name;
  }

  // A stopped tailnet: no serve status is asked for.
  status("Stopped");
  ::unlink(file("log").c_str());
  // The log was removed just before this call, so the exact comparison below covers the commands
  // of this one request.
  a = access();
  EXPECT_EQ(a["running"], false);
  EXPECT_EQ(a["serving"], false);
  EXPECT_EQ(read(file("log")), "status --json\n");
}

TEST_F(MobileAccessStandin, SwitchingOnWhereServeIsOff) {
  status("Running");
  // The text ends in a full stop after the link. The url expected in the answer ends in "nXYZ", so
  // the server has to cut the punctuation off.
  write(file("disabled"), "https://login.tailscale.com/f/serve?node=nXYZ.");
  const auto start = std::chrono::steady_clock::now();
  auto r = s.call("PUT", "/v1/mobile/access", R"({"enabled":true})");
  // The clock is part of the check: a correct refusal that takes 5 s or longer still fails, so the
  // desktop's switch can't hang on the command.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json::parse(r.body, nullptr, false),
            (json{{"code", "serve_disabled"}, {"url", "https://login.tailscale.com/f/serve?node=nXYZ"}}));
  // This is the entire log, so the refused switch ran one command and asked for no status
  // afterwards.
  EXPECT_EQ(read(file("log")), "serve --bg --https=" + httpsPort + " http://127.0.0.1:" + mobilePort + "\n");

  // Once Serve is on: published, then the fresh state.
  ::unlink(file("disabled").c_str());
  // The test writes the configuration that a successful publish would leave, because the answer to
  // the switch is built from the state read after the command.
  serve(site(httpsPort, true, "http://127.0.0.1:" + mobilePort));
  r = s.call("PUT", "/v1/mobile/access", R"({"enabled":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["url"], "https://mac.tail1.ts.net:" + httpsPort);
  // With this file present the command for switching off fails. The answer carries a fixed code
  // only, and the text "serve config denied" must not appear in it.
  write(file("fail"), "serve config denied");
  r = s.call("PUT", "/v1/mobile/access", R"({"enabled":false})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"code\":\"tailscale_failed\"}\n");
  // A search instead of an equality, because the log was not cleared and still holds the commands
  // of the two earlier requests.
  EXPECT_NE(read(file("log")).find("serve --https=" + httpsPort + " off\n"), std::string::npos);
}

// A server whose push notices go to the Expo stand-in, with a paired phone.
class MobilePush : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers with one "ok" ticket for each message in the request, so a batch of two gets
    // {"data":[{"status":"ok"},{"status":"ok"}]}. A body that is not a JSON array gets an empty
    // list. The handler is installed before the server starts, so no notice can arrive without it.
    expo.respond([](const testing::StandinRequest& r) -> std::optional<testing::StandinAnswer> {
      auto body = json::parse(r.body, nullptr, false);
      json data = json::array();
      for (std::size_t i = 0; body.is_array() && i < body.size(); ++i) data.push_back({{"status", "ok"}});
      return testing::StandinAnswer{.status = 200, .body = json{{"data", data}}.dump()};
    });
    s = testing::start_server(MORVALIX_SERVER_BIN, dir, {{"MORVALIX_EXPO_URL", expo.url()}});
    // The mobile listener has an address of its own, apart from s.addr, and the server prints it
    // on stderr. The pattern takes everything after "mobile_addr=" up to the next white space.
    ASSERT_TRUE(RE2::PartialMatch(s.proc->stderr_text(), R"(mobile_addr=(\S+))", &mobile)) << s.proc->stderr_text();
  }

  // The bearer header is added only once pair() has stored a token, so the same helper serves the
  // pairing requests, which go out with the login alone.
  testing::Response phone(const std::string& method, const std::string& target, const std::string& body = "") {
    std::map<std::string, std::string> h{{"Tailscale-User-Login", kLogin}};
    if (!token.empty()) h["Authorization"] = "Bearer " + token;
    return testing::request(mobile, method, target, h, body);
  }
  // Pairing takes three steps in this order: the phone asks and gets an id, the desktop allows
  // that id with its own token, and the phone fetches the device token under the same id.
  void pair() {
    auto started = phone("POST", "/m/v1/pair", R"({"device_name":"phone"})");
    ASSERT_EQ(started.status, 201) << started.body;
    const auto id = json::parse(started.body).at("id").get<std::string>();
    ASSERT_EQ(s.call("POST", "/v1/mobile/pairing/" + id + "/allow").status, 204);
    auto got = phone("GET", "/m/v1/pair/" + id);
    ASSERT_EQ(got.status, 200) << got.body;
    token = json::parse(got.body).at("token").get<std::string>();
  }

  // Declared before the server so that it is destroyed after it: the address in MORVALIX_EXPO_URL
  // stays served for as long as the server handle exists.
  testing::HttpStandin expo;
  testing::TempDir dir;
  testing::StartedServer s;
  std::string mobile, token;
};

TEST_F(MobilePush, APermissionAndAChatRunsEndReachThePhoneOnce) {
  pair();
  const std::string pushToken = "ExponentPushToken[e2e]";
  // The phone supplies the wording for each kind of notice. The texts differ, so the body of a
  // notice shows which kind the server chose: "Approve it" for the permission and "All done" for
  // the end of the run.
  auto put = phone("PUT", "/m/v1/push-token",
                   json{{"token", pushToken},
                        {"texts", {{"approval", "Approve it"}, {"input", "I"}, {"question", "Q"}, {"decision", "D"},
                                   {"done", "All done"}, {"turn", "T"}}}}
                       .dump());
  ASSERT_EQ(put.status, 204) << put.body;

  auto runner = std::make_unique<testing::ScriptedRunner>(s.addr, s.token);
  ASSERT_TRUE(runner->ok());
  runner->hello("runner-a");
  // The welcome is awaited before a run is created, so a connected runner is there to take the
  // run.start command.
  ASSERT_TRUE(runner->next("welcome").has_value());
  auto thread = s.call("PUT", "/v1/threads/t1", R"({"project_id":"drafts","provider":"claude","title":"e2e"})");
  ASSERT_EQ(thread.status / 100, 2) << thread.body;
  auto started =
      s.call("POST", "/v1/runs", R"({"client_request_id":"req-1","thread_id":"t1","provider":"claude","text":"hi"})");
  ASSERT_EQ(started.status, 202) << started.body;
  const auto run = json::parse(started.body).at("run_id").get<std::string>();
  auto cmd = runner->next("run.start");
  ASSERT_TRUE(cmd.has_value());
  // The receipt repeats the cid of the command it answers. The run's events are sent only after
  // it.
  runner->receipt(cmd->at("cid"), "ok");

  const auto permission = testing::runnerEvent(
      run, "t1", "drafts", 1, "permission.required",
      {{"request_id", "perm-1"}, {"summary", "Run rm -rf build"}, {"supported", true}, {"tool", "Bash"}});
  runner->event(permission);
  // Notices leave the server some time after the event is accepted, so the test polls for the
  // first one. The exact count is checked at the end.
  ASSERT_TRUE(eventually([&] { return expo.count() >= 1; })) << s.proc->stderr_text();
  // The title is the project's name as stored, read from the database so that the test doesn't
  // depend on what the drafts project is called.
  const std::string project = testing::sql(s.db, "SELECT name FROM projects WHERE id = 'drafts';");
  auto first = json::parse(expo.requests()[0].body);
  // The whole request is compared, so an additional field in the message or in its data would fail
  // as well as a missing one.
  EXPECT_EQ(first, (json::array({{{"to", pushToken},
                                  {"title", project},
                                  {"body", "Approve it"},
                                  {"data",
                                   {{"kind", "approval"},
                                    {"project_id", "drafts"},
                                    {"thread_id", "t1"},
                                    {"run_id", run},
                                    {"request_id", "perm-1"}}},
                                  {"sound", "default"},
                                  {"priority", "high"}}})));
  // The event's own text never leaves the server.
  EXPECT_EQ(expo.requests()[0].body.find("rm -rf"), std::string::npos);

  runner->event(testing::runnerEvent(run, "t1", "drafts", 2, "run.completed", json::object()));
  ASSERT_TRUE(eventually([&] { return expo.count() >= 2; })) << s.proc->stderr_text();
  auto done = json::parse(expo.requests()[1].body);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["body"], "All done");
  // Unlike the approval, the notice of the end has no request_id, since there is no request left
  // to answer.
  EXPECT_EQ(done[0]["data"], (json{{"kind", "done"}, {"project_id", "drafts"}, {"thread_id", "t1"}, {"run_id", run}}));
  // Nothing further comes of those two events.
  std::this_thread::sleep_for(500ms);
  // An absence can't be polled for, hence the fixed pause and then an exact count: one notice for
  // the permission and one for the end.
  EXPECT_EQ(expo.count(), 2u);
}

// The desktop's list of terminals waiting for the user, as the bridge posts
// it: each new wait is told to the phone once and shows in its inbox; while
// phones may not view terminals, nothing is told.
TEST_F(MobilePush, AWaitingTerminalReachesThePhoneOnceAndShowsInItsInbox) {
  pair();
  const std::string pushToken = "ExponentPushToken[term]";
  auto put = phone("PUT", "/m/v1/push-token",
                   json{{"token", pushToken},
                        {"texts", {{"approval", "Approve it"}, {"input", "I"}, {"question", "Q"}, {"decision", "D"},
                                   {"done", "All done"}, {"turn", "Your turn"}}}}
                       .dump());
  ASSERT_EQ(put.status, 204) << put.body;
  testing::TerminalBridge bridge(s);
  ASSERT_FALSE(bridge.id().empty());
  // Builds a batch with one attention event that lists one terminal. Only the start of the wait
  // varies, so two calls with the same time describe the same wait and a later time describes a
  // new one.
  auto waiting = [](const std::string& since) {
    return json::array({{{"event", "attention"},
                         {"items",
                          {{{"id", "term-1"}, {"project_id", "drafts"}, {"name", "api"}, {"cli", "claude"},
                            {"state", "idle"}, {"since", since}}}}}});
  };
  ASSERT_EQ(bridge.post(waiting("2026-12-30T05:00:00Z")).status, 204);
  ASSERT_TRUE(eventually([&] { return expo.count() >= 1; })) << s.proc->stderr_text();
  const std::string project = testing::sql(s.db, "SELECT name FROM projects WHERE id = 'drafts';");
  // A terminal's notice uses the "turn" text and names the terminal. It has no thread, run or
  // request id, as no run is involved.
  EXPECT_EQ(json::parse(expo.requests()[0].body),
            (json::array({{{"to", pushToken},
                           {"title", project},
                           {"body", "Your turn"},
                           {"data", {{"kind", "turn"}, {"project_id", "drafts"}, {"terminal_id", "term-1"}}},
                           {"sound", "default"},
                           {"priority", "high"}}})));
  auto inbox = phone("GET", "/m/v1/inbox");
  ASSERT_EQ(inbox.status, 200) << inbox.body;
  const json terminals = json::parse(inbox.body).at("terminals");
  ASSERT_EQ(terminals.size(), 1u) << inbox.body;
  EXPECT_EQ(terminals[0].at("id"), "term-1");

  // The same wait posted again tells nothing new.
  ASSERT_EQ(bridge.post(waiting("2026-12-30T05:00:00Z")).status, 204);
  std::this_thread::sleep_for(500ms);
  // The count is still one: the terminal and its since time are unchanged, so the second post is
  // not a new wait.
  EXPECT_EQ(expo.count(), 1u);

  // Viewing off: a new wait is kept from the phone.
  ASSERT_EQ(s.call("PUT", "/v1/settings/mobile", R"({"terminals_view":false,"terminals_type":false})").status, 200);
  // The later time matters: with the old one the phone would stay silent as a repeat, and the test
  // would show nothing about the switch.
  ASSERT_EQ(bridge.post(waiting("2026-12-30T06:00:00Z")).status, 204);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(expo.count(), 1u);
  inbox = phone("GET", "/m/v1/inbox");
  // The inbox keeps its terminals field and gives an empty list, so a phone can read it the same
  // way whether viewing is on or off.
  EXPECT_EQ(json::parse(inbox.body).at("terminals"), json::array()) << inbox.body;
}

}  // namespace
}  // namespace morvalix::e2e
