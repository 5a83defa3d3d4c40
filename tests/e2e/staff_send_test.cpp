// Staff messages through the real programs: the server with a real Secret
// Service (gnome-keyring on a private bus) and a loopback stand-in for the
// Telegram Bot API behind MORVALIX_TELEGRAM_URL, the real runner whose claude
// is the stand-in. The user links the bot with its token and the shown code;
// a routine run's agent then calls send_message over "/mcp" with its own
// token, and the message reaches the app and the linked chat.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/fs/fs.h"
#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/http_standin.h"
#include "tests/support/keyring.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StandinAnswer;
namespace fsys = std::filesystem;

// Links a Telegram bot through the HTTP API, then sends messages as a running agent and checks
// each place they may end up: the tool's reply, the requests the loopback Telegram got, the
// notices table and the keyring. The loopback answers from three strings, me, updates and sent,
// which a test swaps with answer to play success, refusal or garbage. Linking takes two calls in
// order: the PUT stores the token and gives a code, and the check looks for a chat that sent that
// code. Agent messages need a started run, since send_message uses the token recorded for it.
const std::string kToken = "123456:AAbb-cc_DD";
// The part of the token after the colon. Searching for it alone also finds a leak that lost the
// number in front.
const std::string kSecret = "AAbb-cc_DD";
// The tests read, clear and restore the token under this service name, so it has to equal the one
// the server stores under.
const std::string kService = "app.halvorek.staff.stable";
const std::string kDaily = R"({"kind":"daily","at":"09:00","tz":"Europe/Berlin"})";

class StaffSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyring.ok());
    // The token is part of the request path, so methods are told apart by how the target ends.
    // Targets that match none of the three get no prepared answer.
    telegram->respond([this](const testing::StandinRequest& r) -> std::optional<StandinAnswer> {
      // The test may replace a string while a request is being answered; the answer is copied out
      // under the same lock that answer takes.
      std::lock_guard lock(mu);
      if (r.target.ends_with("/getMe")) return StandinAnswer{.body = me};
      if (r.target.ends_with("/getUpdates")) return StandinAnswer{.body = updates};
      if (r.target.ends_with("/sendMessage")) return StandinAnswer{.body = sent};
      return std::nullopt;
    });
    // The server inherits these variables at its start, so the private bus and both Telegram
    // settings have to be in place before start_server.
    testing::Env env = keyring.env();
    env["MORVALIX_TELEGRAM_URL"] = telegram->url();
    env["MORVALIX_TELEGRAM_LINK_HOST"] = "links.test";
    s = testing::start_server(MORVALIX_SERVER_BIN, dir, env);
  }
  // Two of the tests never create a runner, and resetting the empty pointer does nothing. The
  // token is cleared after the server has been told to end, whether or not a test already removed
  // it.
  void TearDown() override {
    runner.reset();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
    keyring.clear(kService, "staff-telegram");
  }

  json ok(const testing::Response& r, int status) {
    EXPECT_EQ(r.status, status) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The pointer must name me, updates or sent, the strings that mu guards. The new body applies to
  // requests answered after the call.
  void answer(std::string* which, std::string body) {
    std::lock_guard lock(mu);
    *which = std::move(body);
  }
  std::string sql(const std::string& q) { return testing::sql(s.db, q); }
  // The token is in none of the server's files or its log.
  void expect_token_nowhere() {
    // SQLite may hold fresh writes in the "-wal" file before they reach the database file, so both
    // are searched. A file that cannot be read counts as empty.
    for (const std::string suffix : {"", "-wal"}) {
      EXPECT_EQ(fs::read_file(s.db + suffix).value_or("").find(kSecret), std::string::npos) << "in " << s.db + suffix;
    }
    EXPECT_EQ(s.proc->stderr_text().find(kSecret), std::string::npos) << "the token reached the log";
  }
  // Calls the tool as the agent of role run n would, with the token recorded for that run. A
  // refusal by the tool itself arrives as text inside the result. An answer without a result is
  // returned whole, so the caller's comparison fails and shows it.
  std::string send_message(int n, const json& args) {
    const std::string token = testing::read_file(standin + "/role-runs/" + std::to_string(n) + "/mcp_token");
    auto r = testing::request(s.addr, "POST", "/mcp",
                              {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                              json{{"jsonrpc", "2.0"},
                                   {"id", 1},
                                   {"method", "tools/call"},
                                   {"params", {{"name", "send_message"}, {"arguments", args}}}}
                                  .dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const json v = json::parse(r.body, nullptr, false);
    if (!v.contains("result")) return v.dump();
    return v["result"]["content"][0].value("text", "");
  }
  // Message bodies in the order the requests were recorded, with getMe and getUpdates left out. It
  // needs the loopback Telegram to be still there.
  std::vector<json> messages() {
    std::vector<json> out;
    for (const auto& r : telegram->requests()) {
      if (r.target.ends_with("/sendMessage")) out.push_back(json::parse(r.body, nullptr, false));
    }
    return out;
  }

  testing::TempDir dir;
  testing::Keyring keyring;
  // Held by pointer so that a test can destroy it midway and leave the server with nobody to
  // reach.
  std::unique_ptr<testing::HttpStandin> telegram = std::make_unique<testing::HttpStandin>();
  testing::StartedServer s;
  std::string standin;
  std::unique_ptr<testing::StandinRunner> runner;
  std::mutex mu;
  // The defaults let linking start and sends succeed, with no chat found yet; a test replaces just
  // the answer it is about.
  std::string me = R"({"ok":true,"result":{"id":1,"is_bot":true,"username":"standin_bot"}})";
  std::string updates = R"({"ok":true,"result":[]})";
  std::string sent = R"({"ok":true,"result":{"message_id":1}})";
};

TEST_F(StaffSend, TheUserLinksABotAndAgentsMessagesReachItsChat) {
  const json status = ok(s.call("PUT", "/v1/staff/integrations/telegram",
                                json{{"fields", {{"token", kToken}}}}.dump()),
                         200);
  // The fallback is the opposite of the expected value, so a missing field fails too.
  EXPECT_EQ(status.value("connected", true), false);
  EXPECT_EQ(status.value("account", ""), "@standin_bot");
  const std::string next = status.value("next", "");
  // "/start " is 7 characters and the code 6, so the size is 13 and substr(7) leaves the bare
  // code.
  ASSERT_EQ(next.size(), std::string("/start 123456").size()) << status.dump();
  const std::string code = next.substr(7);
  EXPECT_EQ(status.value("url", ""), "https://links.test/standin_bot?start=" + code);
  EXPECT_EQ(telegram->requests().at(0).target, "/bot" + kToken + "/getMe");
  EXPECT_EQ(keyring.lookup(kService, "staff-telegram"), kToken);
  expect_token_nowhere();

  // Another code links nothing; the newest chat that sent ours is linked.
  answer(&updates, R"({"ok":true,"result":[{"update_id":1,"message":{"text":"111111","chat":{"id":5,"first_name":"X"}}}]})");
  EXPECT_EQ(ok(s.call("POST", "/v1/staff/integrations/telegram/check"), 200).value("connected", true), false);
  // Update 2 has the bare code between spaces from chat 11, update 3 has the /start form from chat
  // -22. The later one wins: the account ends in Shop, not Ada, and the first message below goes
  // to chat_id -22.
  answer(&updates, R"({"ok":true,"result":[{"update_id":2,"message":{"text":"  )" + code +
                       R"( ","chat":{"id":11,"first_name":"Ada"}}},{"update_id":3,"message":{"text":"/start )" +
                       code + R"(","chat":{"id":-22,"title":"Shop"}}}]})");
  EXPECT_EQ(ok(s.call("POST", "/v1/staff/integrations/telegram/check"), 200),
            json::parse(R"({"connected":true,"account":"@standin_bot \u00b7 Shop"})"));
  const json listed = ok(s.call("GET", "/v1/staff/integrations"), 200);
  EXPECT_EQ(listed.at(1).at("id"), "telegram");
  // The listing describes which fields an account takes; the stored token is not among them.
  EXPECT_EQ(listed.at(1).at("account"), json::parse(R"([{"key":"token","type":"secret","required":true}])"));
  EXPECT_EQ(listed.at(1).at("status").at("connected"), true);

  // An agent with both channels; its routine run sends.
  standin = dir.path + "/standin";
  runner = std::make_unique<testing::StandinRunner>(s, dir.path, standin, MORVALIX_RUNNER_BIN, MORVALIX_STANDIN_PATH);
  const std::string folder = dir.path + "/shop";
  fsys::create_directories(folder);
  const std::string project = ok(s.call("POST", "/v1/projects", json{{"path", folder}}.dump()), 201).value("id", "");
  // No routines are given, yet the agent list shows one at index 0, and that is the one started
  // below.
  const json agent = ok(s.call("POST", "/v1/projects/" + project + "/staff",
                               json{{"name", "Scout"},
                                    {"provider", "claude"},
                                    {"schedule", json::parse(kDaily)},
                                    {"outputs",
                                     {{{"name", "App"}, {"integration", "app"}},
                                      {{"name", "Telegram"}, {"integration", "telegram"}}}}}
                                   .dump()),
                        201);
  const json list = ok(s.call("GET", "/v1/staff/agents?project_id=" + project), 200);
  const std::string routine = list.at(0).at("routines").at(0).at("id");
  const std::string run = ok(s.call("POST", "/v1/staff/routines/" + routine + "/run"), 202).value("id", "");
  // The run has to be under way before send_message can read the token file recorded for it.
  ASSERT_FALSE(runner->input_text(1).empty());

  // Without a channel the message goes to both outputs. Telegram gets agent name, title and text
  // in one string, while the notice keeps title and body apart and leaves the agent's name out.
  EXPECT_EQ(send_message(1, {{"title", "Prices"}, {"text", "up 3%"}}), "Sent to App, Telegram.");
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0],
            json::parse(R"({"chat_id":-22,"text":"Scout: Prices\nup 3%","link_preview_options":{"is_disabled":true}})"));
  EXPECT_EQ(sql("SELECT title || ' ' || body FROM staff_notices WHERE run_id = '" + run + "'"), "Prices up 3%");
  // The channel name matches whatever its case. The message skips the app, so the notice count
  // below stays at one.
  EXPECT_EQ(send_message(1, {{"text", "only there"}, {"channel", "TELEGRAM"}}), "Sent to Telegram.");
  EXPECT_EQ(sql("SELECT count(*) FROM staff_notices"), "1");
  EXPECT_EQ(send_message(1, {{"text", "x"}, {"channel", "nosuch"}}),
            "channel_unknown: you have no channel called nosuch; use the names listed in your instructions");
  // Telegram's answer is no longer JSON. The app's delivery still counts, and the reply names the
  // failed channel instead of failing the whole call.
  answer(&sent, "not json");
  EXPECT_EQ(send_message(1, {{"text", "again"}}),
            "Sent to App (failed: Telegram: telegram_unreachable: Telegram did not answer; try again later).");
  // The user removes the token from the keyring behind the server's back:
  // the very next message stays off Telegram; put back, it is used again.
  answer(&sent, R"({"ok":true,"result":{"message_id":2}})");
  ASSERT_TRUE(keyring.clear(kService, "staff-telegram"));
  // Counted after the token is gone, so a request that still went out would show as a higher
  // number.
  const std::size_t before = messages().size();
  EXPECT_EQ(send_message(1, {{"text", "gone"}}), "Sent to App (failed: Telegram: integration_not_connected).");
  EXPECT_EQ(messages().size(), before);
  // Storing the token again is enough: the link to the chat outlived its absence, and no new PUT
  // or check is needed.
  ASSERT_TRUE(keyring.store(kService, "staff-telegram", kToken));
  EXPECT_EQ(send_message(1, {{"text", "back"}}), "Sent to App, Telegram.");
  ASSERT_EQ(messages().size(), before + 1);
  EXPECT_EQ(messages().back().value("text", ""), "Scout: back");
  runner->answer(1, "Done.");

  // Unlinking removes the token and the link.
  EXPECT_EQ(s.call("DELETE", "/v1/staff/integrations/telegram").status, 204);
  EXPECT_EQ(keyring.lookup(kService, "staff-telegram"), "");
  // The link lives in this settings row, apart from the token in the keyring, so both places are
  // checked.
  EXPECT_EQ(sql("SELECT count(*) FROM app_settings WHERE key = 'staff_integration_telegram'"), "0");
  EXPECT_EQ(ok(s.call("GET", "/v1/staff/integrations"), 200).at(1).at("status"), json::parse(R"({"connected":false})"));
  expect_token_nowhere();
}

TEST_F(StaffSend, ACheckThatCannotLinkSaysWhy) {
  const std::string connect = json{{"fields", {{"token", kToken}}}}.dump();
  ok(s.call("PUT", "/v1/staff/integrations/telegram", connect), 200);
  EXPECT_EQ(s.call("DELETE", "/v1/staff/integrations/telegram").status, 204);
  auto gone = s.call("POST", "/v1/staff/integrations/telegram/check");
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.body, "{\"code\":\"integration_not_connected\"}\n");

  // Linked again; Telegram refuses the check and repeats the token.
  ok(s.call("PUT", "/v1/staff/integrations/telegram", connect), 200);
  // Telegram's error text repeats the whole token. The server passes the text on with an ellipsis
  // in the token's place: "Unauthorized: … was revoked".
  answer(&updates, R"({"ok":false,"error_code":401,"description":"Unauthorized: )" + kToken + R"( was revoked"})");
  auto refused = s.call("POST", "/v1/staff/integrations/telegram/check");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json::parse(refused.body, nullptr, false),
            json({{"code", "telegram_rejected"}, {"detail", "Unauthorized: \u2026 was revoked"}}));
  EXPECT_EQ(refused.body.find(kSecret), std::string::npos) << refused.body;

  // Telegram is gone altogether.
  telegram.reset();
  // A refusal by Telegram gives 409 with its reason, while no connection at all gives 502 and no
  // detail.
  auto unreachable = s.call("POST", "/v1/staff/integrations/telegram/check");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_EQ(unreachable.body, "{\"code\":\"telegram_unreachable\"}\n");
  // The link waits for its chat as before.
  EXPECT_EQ(ok(s.call("GET", "/v1/staff/integrations"), 200).at(1).at("status").value("account", ""), "@standin_bot");
  expect_token_nowhere();
}

TEST_F(StaffSend, TheAppsNoticesAreListedNewestFirstWithinTheirLimitsAndMarkedSeen) {
  standin = dir.path + "/standin";
  runner = std::make_unique<testing::StandinRunner>(s, dir.path, standin, MORVALIX_RUNNER_BIN, MORVALIX_STANDIN_PATH);
  const std::string folder = dir.path + "/shop";
  fsys::create_directories(folder);
  const std::string project = ok(s.call("POST", "/v1/projects", json{{"path", folder}}.dump()), 201).value("id", "");
  // The agent names no outputs, and its messages then go to the app alone, as the reply "Sent to
  // App." shows.
  ok(s.call("POST", "/v1/projects/" + project + "/staff",
            json{{"name", "Scout"}, {"provider", "claude"}, {"schedule", json::parse(kDaily)}}.dump()),
     201);
  const std::string routine =
      ok(s.call("GET", "/v1/staff/agents?project_id=" + project), 200).at(0).at("routines").at(0).at("id");
  const std::string run = ok(s.call("POST", "/v1/staff/routines/" + routine + "/run"), 202).value("id", "");
  ASSERT_FALSE(runner->input_text(1).empty());
  // More notices than the largest page holds.
  for (int i = 1; i <= 205; ++i) {
    ASSERT_EQ(send_message(1, {{"title", "Note " + std::to_string(i)}, {"text", "body"}}), "Sent to App.") << i;
  }
  runner->answer(1, "Done.");

  struct Case {
    std::string query;
    std::size_t want;
  };
  // With 205 notices stored, each limit shows in the count: a missing, zero or negative one gives
  // 50, 1000 is cut to 200, and 3 is taken as it is.
  const Case cases[] = {{"", 50}, {"?limit=0", 50}, {"?limit=1000", 200}, {"?limit=-5", 50}, {"?limit=3", 3},
                        {"?project_id=nosuch", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ok(s.call("GET", "/v1/staff/notices" + c.query), 200).size(), c.want) << c.query;
  }
  const json newest = ok(s.call("GET", "/v1/staff/notices?limit=1&project_id=" + project), 200).at(0);
  EXPECT_EQ(newest.value("title", ""), "Note 205");
  EXPECT_EQ(newest.value("body", ""), "body");
  EXPECT_EQ(newest.value("run_id", ""), run);
  EXPECT_EQ(newest.value("agent_name", ""), "Scout");
  EXPECT_EQ(newest.value("project_id", ""), project);
  EXPECT_TRUE(newest.at("seen_at").is_null());

  const std::string id = newest.value("id", "");
  // Marks a single notice by id; it stays first in the list, and its seen_at turns from null into
  // a time.
  EXPECT_EQ(s.call("POST", "/v1/staff/notices/seen", json{{"ids", {id}}}.dump()).status, 204);
  const json seen = ok(s.call("GET", "/v1/staff/notices?limit=1"), 200).at(0);
  EXPECT_EQ(seen.value("id", ""), id);
  EXPECT_TRUE(seen.at("seen_at").is_string()) << seen;
  EXPECT_EQ(s.call("POST", "/v1/staff/notices/seen", R"({"ids":"x"})").status, 400);
}

TEST_F(StaffSend, ARefusedOrUnreadableAnswerStoresNothing) {
  answer(&me, R"({"ok":false,"error_code":401,"description":"Unauthorized )" + kToken + R"("})");
  auto refused = s.call("PUT", "/v1/staff/integrations/telegram", json{{"fields", {{"token", kToken}}}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"code\":\"invalid_request\"}\n");
  // The result is a string of 2097152 characters (2u << 20) where a good answer has an object with
  // the bot's name.
  answer(&me, R"({"ok":true,"result":")" + std::string(2u << 20, 'x') + R"("})");
  EXPECT_EQ(s.call("PUT", "/v1/staff/integrations/telegram", json{{"fields", {{"token", kToken}}}}.dump()).status,
            400);
  // Not a bot token: nothing is sent at all.
  const std::size_t asked = telegram->count();
  // The token would become part of the request path, so one with slashes and dots is refused
  // before a request is made; the unchanged count shows it.
  EXPECT_EQ(s.call("PUT", "/v1/staff/integrations/telegram", R"({"fields":{"token":"1:a/../x"}})").status, 400);
  EXPECT_EQ(telegram->count(), asked);
  EXPECT_EQ(keyring.lookup(kService, "staff-telegram"), "");
  EXPECT_EQ(sql("SELECT count(*) FROM app_settings WHERE key = 'staff_integration_telegram'"), "0");
  expect_token_nowhere();
  // The app has no account to connect.
  EXPECT_EQ(s.call("PUT", "/v1/staff/integrations/app", R"({"fields":{}})").status, 404);
}

}  // namespace
}  // namespace morvalix::e2e
