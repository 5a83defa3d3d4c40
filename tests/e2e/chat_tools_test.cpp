// The chat agent's team and UI tools through the real server and runner: the
// claude stand-in holds a chat run open and records its MCP token, the test
// calls "/mcp" with it as the agent would and answers the approval cards
// through the run's permission route as the user would; a scripted desktop
// follows the event stream and runs the terminals.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/chat_mcp.h"
#include "tests/e2e/plan_team.h"
#include "common/time/time.h"
#include "tests/support/scripted_desktop.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::read_file;

// A chat run on c1 held open by the stand-in, and the agent's side of "/mcp".
struct Agent {
  // Held by reference, so the Team has to be declared before the Agent and outlive it.
  Team& t;
  std::string run;
  std::string token;
  int n = 0;  // the stand-in's run number

  Agent(Team& team, const std::string& thread, int number) : t(team), n(number) {
    run = start_chat_run(t, thread, n);
    token = role_token(t, n);
    EXPECT_FALSE(token.empty()) << "the stand-in saw no MCP token";
  }

  json rpc(const std::string& method, const json& params) const { return mcp_rpc(t, token, method, params); }
  // The team tool's answer as JSON ({"code"} for an error result).
  json team(const json& args) const { return tool("team", args); }
  // The tool's answer is JSON inside JSON: the text of the first content item is parsed a second
  // time. The helper also holds each answer to one rule, that isError is set exactly when the
  // parsed value has a "code". A protocol error has no "result", so at() throws and the test
  // fails.
  json tool(const std::string& name, const json& args) const {
    auto answer = rpc("tools/call", {{"name", name}, {"arguments", args}});
    const auto& result = answer.at("result");
    json v = json::parse(result.at("content").at(0).at("text").get<std::string>());
    EXPECT_EQ(result.value("isError", false), v.contains("code")) << answer.dump();
    return v;
  }
  std::vector<std::string> tools() const {
    std::vector<std::string> out;
    const json list = rpc("tools/list", json::object());
    for (const auto& tool : list.at("result").at("tools")) out.push_back(tool.at("name"));
    return out;
  }
};

// Plays the user: the run comes from the caller and the request id from the card, as the
// permission route needs both.
void answer(Team& t, const std::string& run, const json& card, const std::string& decision) {
  auto r = t.s.call("POST", "/v1/runs/" + run + "/permissions/" + card.value("request_id", ""),
                    json{{"decision", decision}}.dump());
  EXPECT_EQ(r.status / 100, 2) << r.body;
}

// Waits for the event that settles this card, matched by request id because several cards are
// raised in one test. The outcome of the wait is ignored, so a card that stays open yields null
// and the caller's comparison fails.
json resolved(Team& t, const json& card) {
  json found;
  eventually([&] {
    for (const auto& r : t.payloads("permission.resolved")) {
      if (r.value("request_id", "") == card.value("request_id", "")) found = r;
    }
    return !found.is_null();
  });
  return found;
}

// Accepts 36 characters with dashes at 8, 13, 18 and 23 and lower-case hex digits elsewhere. Index
// 14, the first character of the third group, is the version digit and must be 4.
bool uuid_v4(const std::string& s) {
  if (s.size() != 36 || s[14] != '4') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string("0123456789abcdef").find(s[i]) == std::string::npos) return false;
  }
  return true;
}

TEST(TeamTool, AChatAgentReadsTheTeamAndHandsItWorkAfterTheUserAllows) {
  Team t;
  t.chat("c2");
  Agent a(t, "c1", 1);
  const auto tools = a.tools();
  EXPECT_NE(std::find(tools.begin(), tools.end(), "team"), tools.end());

  auto roster = a.team({{"action", "roster"}});
  EXPECT_EQ(roster.value("project_id", ""), t.project);
  std::vector<std::string> roles;
  for (const auto& w : roster.at("roster")) roles.push_back(w.at("role"));
  EXPECT_EQ(roles, (std::vector<std::string>{"lead", "developer", "analyst", "qa"})) << roster.dump();

  // Refused before any card.
  EXPECT_EQ(a.team({{"action", "send"}, {"brief", std::string(8001, 'x')}}), json::parse(R"({"code":"invalid_request"})"));
  EXPECT_EQ(a.team({{"action", "send"}, {"brief", "   "}}), json::parse(R"({"code":"invalid_request"})"));
  EXPECT_EQ(a.team({{"action", "list"}, {"extra", 1}}), json::parse(R"({"code":"invalid_request"})"));
  // This check has to come before the first valid send: it shows that the three bad calls were
  // turned down without asking the user anything.
  EXPECT_TRUE(t.payloads("permission.required").empty());

  // Allowed: the plan exists in an agent thread under the chat.
  auto sending = std::async(std::launch::async, [&] { return a.team({{"action", "send"}, {"brief", "add login"}}); });
  // The tool call blocks until its card is answered, so it runs on another thread while this one
  // plays the user. Cards are counted over the whole test, from 1 here to 6 at the end, so a new
  // card in between shifts the later numbers.
  const json first = card(t, 1);
  EXPECT_EQ(first.value("tool", ""), "team");
  EXPECT_EQ(first.value("summary", ""), "team.send");
  EXPECT_EQ(first.at("detail").value("brief", ""), "add login");
  EXPECT_EQ(first.at("detail").at("roster").size(), 4u);
  const std::string request = first.value("request_id", "");
  // The prefix "browser:" is 8 characters long, hence the substr(8) that leaves the bare id for
  // the UUID check.
  ASSERT_EQ(request.rfind("browser:", 0), 0u) << request;
  EXPECT_TRUE(uuid_v4(request.substr(8))) << request;
  answer(t, a.run, first, "allow");
  const json sent = sending.get();
  ASSERT_TRUE(sent.contains("plan_id")) << sent.dump();
  const std::string plan = sent.at("plan_id");
  EXPECT_EQ(resolved(t, first), (json{{"request_id", request}, {"decision", "allow"}, {"by", "user"}}));
  auto activity = json::parse(t.s.call("GET", "/v1/threads/c1/activity").body);
  ASSERT_EQ(activity.at("items").size(), 1u) << activity.dump();
  EXPECT_EQ(activity["items"][0].at("kind"), "team");
  EXPECT_EQ(activity["items"][0].at("ref"), plan);
  // The thread id is looked up in the table by plan id, and reading that thread's plan back must
  // lead to the same id.
  const std::string agent_thread = t.sql("SELECT thread_id FROM agent_plans WHERE id = '" + plan + "';");
  EXPECT_EQ(t.plan(agent_thread).value("id", ""), plan);

  // Denied: nothing is sent.
  auto denied = std::async(std::launch::async, [&] { return a.team({{"action", "send"}, {"brief", "more"}}); });
  answer(t, a.run, card(t, 2), "deny");
  EXPECT_EQ(denied.get(), json::parse(R"({"code":"action_denied"})"));
  // The one plan is from the allowed send, so the denied one left no row.
  EXPECT_EQ(t.sql("SELECT count(*) FROM agent_plans;"), "1");

  // This chat's plan in both lists; another chat of the project sees it
  // only among the project's.
  auto plans = a.team({{"action", "plans"}});
  ASSERT_EQ(plans.at("thread_plans").size(), 1u) << plans.dump();
  EXPECT_EQ(plans["thread_plans"][0].at("plan_id"), plan);
  EXPECT_EQ(plans.at("project_plans").size(), 1u);
  auto got = a.team({{"action", "plan"}, {"plan_id", plan}});
  EXPECT_EQ(got.value("status", ""), "briefing") << got.dump();
  EXPECT_EQ(a.team({{"action", "plan"}, {"plan_id", "nope"}}), json::parse(R"({"code":"plan_not_found"})"));
  // A plan still being briefed takes no message: the service's refusal is
  // the tool's answer, after the card.
  auto early = std::async(std::launch::async, [&] {
    return a.team({{"action", "message"}, {"plan_id", plan}, {"text", "use tabs"}});
  });
  answer(t, a.run, card(t, 3), "allow");
  EXPECT_EQ(early.get(), json::parse(R"({"code":"plan_state"})"));

  // The plan goes into work through the routes, as the user takes it there.
  t.answer_brief();
  // Each wait lets the plan reach the status that the next route builds on: brief_ready before
  // explore, ready before start, working before the message.
  t.wait_status(agent_thread, "brief_ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + plan + "/explore").status, 200);
  const int lead = t.lead_run(2);
  ASSERT_GT(lead, 0);
  t.answer_role(lead, fenced(plan_doc({task("T1")})));
  t.wait_status(agent_thread, "ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + plan + "/start").status, 200);
  t.wait_status(agent_thread, "working");

  // A message to the lead, then the cancel, each behind its card.
  auto messaging = std::async(std::launch::async, [&] {
    return a.team({{"action", "message"}, {"plan_id", plan}, {"text", "use tabs"}});
  });
  const json third = card(t, 4);
  EXPECT_EQ(third.value("summary", ""), "team.message");
  // The call named no receiver, so the card shows the one that was filled in, and the user sees
  // who will get the text.
  EXPECT_EQ(third.at("detail").value("to", ""), "lead");
  answer(t, a.run, third, "allow");
  auto message = messaging.get();
  EXPECT_EQ(message.value("plan_id", ""), plan) << message.dump();
  EXPECT_TRUE(message.contains("message_id"));
  // Counts one row although two messages were tried: the one refused during the briefing was not
  // stored.
  EXPECT_EQ(t.sql("SELECT count(*) FROM plan_messages WHERE plan_id = '" + plan + "' AND to_target = 'lead';"),
            "1");

  auto cancelling = std::async(std::launch::async, [&] { return a.team({{"action", "cancel"}, {"plan_id", plan}}); });
  const json fourth = card(t, 5);
  // The card shows the status as it is before the cancel, while the tool's answer shows the one
  // after it.
  EXPECT_EQ(fourth.at("detail").value("status", ""), "working");
  answer(t, a.run, fourth, "allow");
  EXPECT_EQ(cancelling.get(), (json{{"plan_id", plan}, {"status", "cancelled"}}));

  // The run ends while a card waits: the card is settled by "cancel".
  auto abandoned = std::async(std::launch::async, [&] { return a.team({{"action", "send"}, {"brief", "later"}}); });
  const json fifth = card(t, 6);
  // Ends the agent's own chat run, not a role run of the plan. The card has to be up first, or
  // there would be nothing waiting to settle. The agent gets the same action_denied as after a
  // user's "deny", and the "by" member tells the two apart.
  t.answer_role(a.n, "Done.");
  EXPECT_EQ(abandoned.get(), json::parse(R"({"code":"action_denied"})"));
  EXPECT_EQ(resolved(t, fifth).value("by", ""), "cancel");
}

// The plan is sent without the tool here, so that the lead's run exists and its token can be tried
// on "/mcp". Both ways in are covered: the tool is not listed, and calling it by name is refused
// too.
TEST(TeamTool, ARoleRunHasNoTeamTool) {
  Team t;
  t.answer_brief();
  auto sent = t.send("c1");
  const std::string agent = sent.at("thread").at("id");
  const std::string id = sent.at("plan").at("id");
  t.wait_status(agent, "brief_ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/explore").status, 200);
  const int lead = t.lead_run(1);
  ASSERT_GT(lead, 0);
  const std::string token = read_file(t.standin + "/role-runs/" + std::to_string(lead) + "/mcp_token");
  ASSERT_FALSE(token.empty());
  auto call = [&](const json& req) {
    // The plain request is enough because neither call waits on a card. It also lets tools/list go
    // out without a "params" member, which mcp_rpc would add.
    auto r = testing::request(t.s.addr, "POST", "/mcp",
                              {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                              req.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  };
  auto list = call({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  for (const auto& tool : list.at("result").at("tools")) EXPECT_NE(tool.at("name"), "team");
  auto refused = call({{"jsonrpc", "2.0"},
                       {"id", 2},
                       {"method", "tools/call"},
                       {"params", {{"name", "team"}, {"arguments", {{"action", "roster"}}}}}});
  // The refusal is a JSON-RPC error beside no result, unlike the team tool's own refusals, which
  // arrive as a result holding a "code".
  EXPECT_EQ(refused.at("error"), json::parse(R"({"code":-32602,"message":"unknown tool"})"));
  // The lead's run still finishes its plan after the refused call.
  t.answer_role(lead, fenced(plan_doc({task("T1")})));
  t.wait_status(agent, "ready");
}

TEST(ChatUITools, AScreenAndATerminalThroughTheDesktop) {
  Team t;
  // The desktop is set up before the agent, so it is there for the first UI event.
  testing::ScriptedDesktop desk(t.s, {});
  Agent a(t, "c1", 1);

  EXPECT_EQ(a.tool("app_open", {{"screen", "settings"}}), json::parse(R"({"status":"requested"})"));
  const json opened = desk.event(1);
  EXPECT_EQ(opened.value("type", ""), "ui.open");
  EXPECT_EQ(opened.value("screen", ""), "settings");
  // The fallback "x" makes a missing member fail: "command" has to be present and empty, whereas
  // "target" must be absent.
  EXPECT_EQ(opened.value("command", "x"), "");
  EXPECT_FALSE(opened.contains("target"));
  // Screen names are matched by case, so a capital letter is enough for a refusal.
  EXPECT_EQ(a.tool("app_open", {{"screen", "Settings"}}), json::parse(R"({"code":"ui_invalid"})"));

  auto running = std::async(std::launch::async, [&] { return a.tool("terminal_run", {{"command", "echo hi"}}); });
  const json c = card(t, 1);
  EXPECT_EQ(c.value("summary", ""), "echo hi");
  EXPECT_EQ(c.at("detail").value("kind", ""), "terminal.run");
  answer(t, a.run, c, "allow");
  // "started" means the desktop has claimed the request. Without a claim the same call ends in
  // terminal_unavailable, as the last test shows.
  const json started = running.get();
  ASSERT_EQ(started.value("status", ""), "started") << started.dump();
  const std::string id = started.at("request_id");
  // The screen opened above was event 1. The refused "Settings" sent none, so the terminal is
  // event 2.
  const json run = desk.event(2);
  EXPECT_EQ(run.value("type", ""), "ui.terminal_run");
  EXPECT_EQ(run.value("request_id", ""), id);
  // canonical() resolves symbolic links, so the comparison also holds where the temporary folder
  // is reached through one.
  EXPECT_EQ(run.value("cwd", ""), std::filesystem::canonical(t.repo).string());
  auto expires = timefmt::parse_rfc3339(run.value("expires_at", ""));
  ASSERT_TRUE(expires) << run.dump();
  const auto ahead = *expires - timefmt::now();
  // The event gives the desktop at most 10 seconds to claim. Some of that has passed by the time
  // it is measured here, so the lower bound leaves 5 seconds of slack for a slow machine.
  EXPECT_GT(ahead, 5s);
  EXPECT_LE(ahead, 10s);

  auto read = a.tool("terminal_read", {{"request_id", id}, {"wait_seconds", 5}});
  EXPECT_EQ(read, json::parse(R"({"status":"exited","exit_code":0,"tail":"hi\n"})"));
  // A wait of 121 seconds is refused at once, not shortened to a permitted one.
  EXPECT_EQ(a.tool("terminal_read", {{"request_id", id}, {"wait_seconds", 121}}),
            json::parse(R"({"code":"ui_invalid"})"));

  // The report route's refusals.
  const std::string project = run.value("project_id", "");
  struct Case {
    std::string name;
    std::string request;
    std::string body;
    int status;
    std::string code;
  };
  // Each case breaks one rule and otherwise sends a proper report, so the code can be traced to
  // that rule. The refused reports must leave the request as it was, because the "closed" report
  // after the loop still has to be accepted.
  for (const Case& k : std::vector<Case>{
           {"second claim", id, json{{"project_id", project}, {"status", "starting"}}.dump(), 409, "ui_conflict"},
           {"exit code while running", id, json{{"project_id", project}, {"status", "running"}, {"exit_code", 1}}.dump(),
            400, "ui_invalid"},
           {"unknown member", id, json{{"project_id", project}, {"status", "closed"}, {"extra", 1}}.dump(), 400,
            "ui_invalid"},
           {"65537 bytes", id, [&] {
              // A report one byte over the limit: the tail is padded to make it so.
              json big = {{"project_id", project}, {"status", "closed"}, {"tail", ""}};
              // With an empty tail the dump has some length n, and 65537 - n letters are added.
              // Each "x" takes one byte and needs no escape, so the body is exactly 65537 bytes:
              // for n = 70 the tail would be 65467 long.
              big["tail"] = std::string(65537 - big.dump().size(), 'x');
              return big.dump();
            }(),
            400, "ui_invalid"},
           {"unknown request", "NOPE", json{{"project_id", project}, {"status", "closed"}}.dump(), 404,
            "terminal_request_not_found"}}) {
    auto r = t.s.call("POST", "/v1/ui/terminal-runs/" + k.request, k.body);
    EXPECT_EQ(r.status, k.status) << k.name << " " << r.body;
    EXPECT_EQ(r.body, "{\"code\":\"" + k.code + "\"}\n") << k.name;
  }
  auto closed = t.s.call("POST", "/v1/ui/terminal-runs/" + id, json{{"project_id", project}, {"status", "closed"}}.dump());
  EXPECT_EQ(closed.status, 204) << closed.body;
}

TEST(ChatUITools, ATerminalTheDesktopNeverClaimsIsUnavailable) {
  Team t;
  // This desktop follows the events but leaves the terminal request unclaimed.
  testing::ScriptedDesktop desk(t.s, {.claim = false});
  Agent a(t, "c1", 1);
  auto running = std::async(std::launch::async, [&] { return a.tool("terminal_run", {{"command", "true"}}); });
  answer(t, a.run, card(t, 1), "allow");
  // The user allowed the command, so this is not a denial: the call waited for a claim and gave
  // up. That wait has to stay below the 60 seconds mcp_rpc reads for.
  EXPECT_EQ(running.get(), json::parse(R"({"code":"terminal_unavailable"})"));
  const json run = desk.event(1);
  ASSERT_EQ(run.value("type", ""), "ui.terminal_run");
  // A claim that comes after the tool gave up finds no request, so it gets 404 and not the 409 of
  // a second claim. The command can then no longer be started behind the agent's back.
  auto late = desk.report(run.value("request_id", ""), {{"project_id", run.value("project_id", "")}, {"status", "starting"}});
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body, "{\"code\":\"terminal_request_not_found\"}\n");
}

}  // namespace
}  // namespace morvalix::e2e
