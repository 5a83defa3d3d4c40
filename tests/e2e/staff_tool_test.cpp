// The chat agent's "staff" tool through the real server and runner: the
// claude stand-in holds a chat run open and records its MCP token, the test
// calls "/mcp" with it as the agent would and answers the approval cards
// through the run's permission route as the user would. Agents of two
// projects are made through the staff routes; the runs the chat starts work
// in the agent's folder and show in the chat's activity.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/chat_mcp.h"
#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

const json kDaily = json::parse(R"({"kind":"daily","at":"09:00","tz":"Europe/Berlin"})");

// One side of "/mcp" with a run's token.
struct Caller {
  Team& t;
  std::string token;
  std::string run;  // the chat run the cards are answered on

  json rpc(const std::string& method, const json& params) const { return mcp_rpc(t, token, method, params); }
  // The staff tool's answer as JSON ({"code"} for an error result).
  json staff(const json& args) const {
    auto answer = rpc("tools/call", {{"name", "staff"}, {"arguments", args}});
    if (!answer.contains("result")) return answer;
    const auto& result = answer.at("result");
    json v = json::parse(result.at("content").at(0).at("text").get<std::string>());
    EXPECT_EQ(result.value("isError", false), v.contains("code")) << answer.dump();
    return v;
  }
  bool lists_staff() const {
    const json list = rpc("tools/list", json::object());
    for (const auto& tool : list.at("result").at("tools")) {
      if (tool.at("name") == "staff") return true;
    }
    return false;
  }
};

// A chat run on the thread held open by the stand-in as its n-th role run.
Caller chat_agent(Team& t, const std::string& thread, int n) {
  std::string run = start_chat_run(t, thread, n);
  Caller c{t, role_token(t, n), std::move(run)};
  EXPECT_FALSE(c.token.empty()) << "the stand-in saw no MCP token";
  return c;
}

std::size_t cards(Team& t) { return t.payloads("permission.required").size(); }

// Asks on the chat's behalf, waits for the card the call raises and answers it.
json decided(Team& t, const Caller& c, const json& args, const std::string& decision, json* shown = nullptr) {
  const std::size_t n = cards(t) + 1;
  auto call = std::async(std::launch::async, [&] { return c.staff(args); });
  const json raised = card(t, n);
  if (shown) *shown = raised;
  auto r = t.s.call("POST", "/v1/runs/" + c.run + "/permissions/" + raised.value("request_id", ""),
                    json{{"decision", decision}}.dump());
  EXPECT_EQ(r.status / 100, 2) << r.body;
  return call.get();
}

json agent(Team& t, const std::string& project, const std::string& name) {
  auto r = t.s.call("POST", "/v1/projects/" + project + "/staff",
                    json{{"name", name},
                         {"provider", "claude"},
                         {"enabled", true},
                         {"schedule", kDaily},
                         {"routines",
                          {{{"name", "Prices"},
                            {"instructions", "Compare the shop's prices."},
                            {"schedule", kDaily},
                            {"enabled", true}}}}}
                        .dump());
  EXPECT_EQ(r.status, 201) << r.body;
  return json::parse(r.body, nullptr, false);
}

std::string second_project(Team& t) {
  const std::string folder = t.dir.path + "/other";
  fs::create_directories(folder);
  EXPECT_EQ(std::system(("git init -q -b main '" + folder + "'").c_str()), 0);
  auto r = t.s.call("POST", "/v1/projects", json{{"path", folder}}.dump());
  EXPECT_EQ(r.status, 201) << r.body;
  return json::parse(r.body).value("id", "");
}

json activity(Team& t, const std::string& thread, const std::string& query = "") {
  auto r = t.s.call("GET", "/v1/threads/" + thread + "/activity" + query);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? json::parse(r.body) : json::object();
}

const json kInvalid = json::parse(R"({"code":"invalid_request"})");

// Only a chat run has the tool: a plan's role run and a terminal session
// neither list it nor may call it.
TEST(StaffTool, APlanRoleRunAndATerminalSessionHaveNoStaffTool) {
  Team t;
  t.answer_brief();
  auto sent = t.send("c1");
  t.wait_status(sent.at("thread").at("id"), "brief_ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + sent.at("plan").value("id", "") + "/explore").status, 200);
  Caller role{t, role_token(t, t.lead_run(1)), ""};
  auto r = t.s.call("POST", "/v1/terminal-sessions",
                    json{{"project_id", t.project}, {"cli", "claude"}, {"terminal_id", "term-1"}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  Caller terminal{t, json::parse(r.body).at("token"), ""};
  for (const Caller* c : {&role, &terminal}) {
    EXPECT_FALSE(c->lists_staff());
    auto hidden = c->rpc("tools/call", {{"name", "staff"}, {"arguments", {{"action", "list"}}}});
    EXPECT_EQ(hidden.at("error").at("code"), -32602) << hidden.dump();
    EXPECT_EQ(hidden.at("error").at("message"), "unknown tool");
  }
}

TEST(StaffTool, AChatReadsAndChangesAgentsOfEveryProjectBehindCards) {
  Team t;
  const std::string other = second_project(t);
  const json scout = agent(t, t.project, "Scout");
  const json scribe = agent(t, other, "Scribe");
  const std::string scout_id = scout.value("id", "");
  Caller a = chat_agent(t, "c1", 1);
  EXPECT_TRUE(a.lists_staff());

  // Reads: both projects, no card.
  auto list = a.staff({{"action", "list"}});
  ASSERT_EQ(list.at("agents").size(), 2u) << list.dump();
  EXPECT_EQ(list["agents"][0].at("id"), scout_id);
  EXPECT_EQ(list["agents"][0].at("project_id"), t.project);
  EXPECT_EQ(list["agents"][1].at("project_id"), other);
  EXPECT_TRUE(list["agents"][1].at("last_run").is_null());
  auto got = a.staff({{"action", "get"}, {"agent_id", scribe.value("id", "")}});
  EXPECT_EQ(got.at("routines").size(), 1u) << got.dump();
  EXPECT_TRUE(got.at("next_at").is_string()) << got.dump();
  EXPECT_EQ(a.staff({{"action", "runs"}, {"agent_id", scout_id}}), json::parse(R"({"runs":[]})"));
  EXPECT_EQ(a.staff({{"action", "runs"}}), json::parse(R"({"runs":[]})"));
  EXPECT_EQ(a.staff({{"action", "report"}, {"run_id", "nosuch"}}), json::parse(R"({"code":"staff_not_found"})"));

  // Refused before any card.
  for (const json& bad : {json(nullptr), json(""), json::object(), json{{"action", "list"}, {"extra", 1}},
                          json{{"action", "hire"}}, json{{"action", "get"}, {"agent_id", ""}},
                          json{{"action", "report"}, {"run_id", ""}}, json{{"action", "create"}, {"draft", {1, 2}}},
                          json{{"action", "create"},
                               {"draft",
                                {{"name", "Long"},
                                 {"instructions", std::string(20001, 'x')},
                                 {"provider", "claude"},
                                 {"schedule", {{"kind", "manual"}}}}}},
                          json{{"action", "update"}, {"agent_id", scout_id}, {"changes", "name"}},
                          json{{"action", "update"}, {"agent_id", scout_id}, {"changes", json::object()}},
                          json{{"action", "update"}, {"agent_id", scout_id}, {"changes", {{"project_id", other}}}},
                          json{{"action", "update"},
                               {"agent_id", scout_id},
                               {"changes", {{"routines", {{{"name", "x"}, {"schedule", {{"kind", "manual"}}}}}}}}},
                          json{{"action", "update"}, {"agent_id", scout_id}, {"changes", {{"colour", "red"}}}},
                          json{{"action", "set_enabled"}, {"agent_id", scout_id}}}) {
    EXPECT_EQ(a.staff(bad), kInvalid) << bad.dump();
  }
  EXPECT_EQ(cards(t), 0u);

  // update: the card shows just the change; allowed, the agent has it.
  json shown;
  auto updated = decided(t, a, {{"action", "update"}, {"agent_id", scout_id}, {"changes", {{"name", "N2"}}}},
                         "allow", &shown);
  EXPECT_EQ(updated, (json{{"agent_id", scout_id}}));
  EXPECT_EQ(shown.value("tool", ""), "staff");
  EXPECT_EQ(shown.value("summary", ""), "staff.update: Scout");
  EXPECT_EQ(shown.at("detail").at("changes"), json::parse(R"({"name":{"before":"Scout","after":"N2"}})"))
      << shown.dump();
  auto mine = json::parse(t.s.call("GET", "/v1/staff/agents?project_id=" + t.project).body);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].at("name"), "N2");

  // set_enabled with the value it already has still asks; denied, nothing changes.
  EXPECT_EQ(decided(t, a, {{"action", "set_enabled"}, {"agent_id", scout_id}, {"enabled", true}}, "deny", &shown),
            json::parse(R"({"code":"action_denied"})"));
  EXPECT_EQ(shown.at("detail").at("changes"), json::parse(R"({"enabled":{"before":true,"after":true}})"));

  // create: the draft on its card, an agent per allowed card.
  const json draft = {{"name", "Helper"},
                      {"instructions", "Sort the inbox."},
                      {"provider", "claude"},
                      {"schedule", {{"kind", "manual"}}},
                      {"outputs", {{{"name", "Rows"}, {"integration", "xlsx"}, {"settings", {{"file", "inbox.xlsx"}}}}}},
                      {"suggested", {"name"}}};
  auto made = decided(t, a, {{"action", "create"}, {"draft", draft}}, "allow", &shown);
  ASSERT_TRUE(made.contains("agent_id")) << made.dump();
  // An output's settings stay off the card and out of what the tool reads back.
  ASSERT_EQ(shown.at("detail").at("draft").at("outputs").size(), 1u) << shown.dump();
  EXPECT_EQ(shown.at("detail").at("draft").at("outputs").at(0).at("name"), "Rows");
  EXPECT_EQ(shown.dump().find("inbox.xlsx"), std::string::npos) << shown.dump();
  const json helper = a.staff({{"action", "get"}, {"agent_id", made.at("agent_id")}});
  EXPECT_EQ(helper.dump().find("inbox.xlsx"), std::string::npos) << helper.dump();
  EXPECT_NE(helper.dump().find("\"Rows\""), std::string::npos) << helper.dump();
  EXPECT_EQ(shown.value("summary", ""), "staff.create: Helper");
  EXPECT_EQ(shown.at("detail").at("draft").at("name"), "Helper") << shown.dump();
  EXPECT_TRUE(shown.at("detail").at("missing").is_array()) << shown.dump();
  EXPECT_EQ(shown.at("detail").at("suggested"), json::parse(R"(["name"])"));
  auto again = decided(t, a, {{"action", "create"}, {"draft", draft}}, "allow");
  ASSERT_TRUE(again.contains("agent_id")) << again.dump();
  EXPECT_NE(again.at("agent_id"), made.at("agent_id"));
  mine = json::parse(t.s.call("GET", "/v1/staff/agents?project_id=" + t.project).body);
  int helpers = 0;
  for (const auto& m : mine) helpers += m.at("name") == "Helper";
  EXPECT_EQ(helpers, 2) << mine.dump();

  // Routines belong to their agent; the last one stays, after its card.
  const std::string scribe_routine = got.at("routines").at(0).at("id");
  EXPECT_EQ(a.staff({{"action", "routine_update"},
                     {"agent_id", scout_id},
                     {"routine_id", scribe_routine},
                     {"changes", {{"name", "x"}}}}),
            json::parse(R"({"code":"staff_not_found"})"));
  const std::size_t before = cards(t);
  EXPECT_EQ(decided(t, a,
                    {{"action", "routine_delete"}, {"agent_id", scribe.value("id", "")}, {"routine_id", scribe_routine}},
                    "allow"),
            kInvalid);
  EXPECT_EQ(cards(t), before + 1);
  EXPECT_EQ(t.sql("SELECT count(*) FROM staff_routines WHERE id = '" + scribe_routine + "';"), "1");
}

TEST(StaffTool, ARunStartedFromTheChatWorksInTheAgentFolderAndShowsInItsActivity) {
  Team t;
  t.chat("c2");
  const json scout = agent(t, t.project, "Scout");
  const std::string scout_id = scout.value("id", "");
  Caller a = chat_agent(t, "c1", 1);

  // Denied: no run, no activity.
  json shown;
  EXPECT_EQ(decided(t, a, {{"action", "run"}, {"agent_id", scout_id}}, "deny", &shown),
            json::parse(R"({"code":"action_denied"})"));
  EXPECT_EQ(shown.value("summary", ""), "staff.run: Scout");
  EXPECT_EQ(t.sql("SELECT count(*) FROM staff_runs;"), "0");
  EXPECT_EQ(t.sql("SELECT count(*) FROM chat_activity;"), "0");

  auto started = decided(t, a, {{"action", "run"}, {"agent_id", scout_id}}, "allow");
  ASSERT_TRUE(started.contains("run_id")) << started.dump();
  const std::string staff_run = started.at("run_id");
  EXPECT_EQ(t.sql("SELECT count(*) FROM staff_runs;"), "1");
  const std::string folder = t.s.data_dir + "/staff/" + scout_id;
  const std::string token = role_token(t, 2);
  EXPECT_EQ(t.role_run(2, "cwd"), fs::canonical(folder).string() + "\n");

  // The staff run's own token sees no staff tool.
  Caller routine_run{t, token, ""};
  EXPECT_FALSE(routine_run.lists_staff());
  auto hidden = routine_run.rpc("tools/call", {{"name", "staff"}, {"arguments", {{"action", "list"}}}});
  EXPECT_EQ(hidden.at("error").at("code"), -32602) << hidden.dump();
  EXPECT_EQ(hidden.at("error").at("message"), "unknown tool");

  json item;
  ASSERT_TRUE(eventually([&] {
    auto list = activity(t, "c1");
    if (list.value("items", json::array()).size() != 1) return false;
    item = list["items"][0];
    return item.at("detail").value("stage", "") == "running";
  })) << item.dump();
  EXPECT_EQ(item.at("kind"), "staff");
  EXPECT_EQ(item.at("ref"), staff_run);
  EXPECT_EQ(item.at("title"), "Scout");
  EXPECT_EQ(item.at("status"), "run");
  EXPECT_EQ(item.at("detail"), (json{{"stage", "running"}, {"agent_id", scout_id}, {"reason", ""}}));
  // Another chat of the project sees it among the project's only; a chat of
  // another project never does.
  EXPECT_EQ(activity(t, "c2").at("items").size(), 0u);
  EXPECT_EQ(activity(t, "c2", "?scope=project").at("items").size(), 1u);
  const std::string other = second_project(t);
  ASSERT_EQ(t.s.call("PUT", "/v1/threads/c3", json{{"project_id", other}, {"provider", "claude"}, {"title", "c3"}}.dump())
                    .status /
                100,
            2);
  EXPECT_EQ(activity(t, "c3", "?scope=project").at("items").size(), 0u);

  // One run of a routine at a time: the second asks, then is busy.
  EXPECT_EQ(decided(t, a, {{"action", "run"}, {"agent_id", scout_id}}, "allow"),
            json::parse(R"({"code":"staff_busy"})"));

  // The report the agent writes is read back cut at 8000 characters.
  std::string report;
  for (int i = 0; i < 8001; ++i) report += "\xc3\xa9";
  fs::create_directories(folder + "/reports");
  write_file(folder + "/reports/prices.md", report);
  t.answer_role(2, "Done.");
  ASSERT_TRUE(eventually([&] {
    auto list = activity(t, "c1");
    return list.value("items", json::array()).size() == 1 && list["items"][0].value("status", "") == "done";
  })) << activity(t, "c1").dump();
  auto read = a.staff({{"action", "report"}, {"run_id", staff_run}});
  EXPECT_EQ(read.value("truncated", false), true) << read.dump().substr(0, 200);
  EXPECT_EQ(read.value("text", ""), report.substr(0, 16000));
  auto list = a.staff({{"action", "list"}});
  EXPECT_EQ(list.at("agents").at(0).at("last_run").at("id"), staff_run);
  EXPECT_EQ(a.staff({{"action", "runs"}}).at("runs").size(), 1u);

  // Each change of the run tells the chat once, the claim included (the
  // tool's row goes in before it), and so does the row itself.
  // The notices follow the changes on the stream, so the count may lag.
  std::size_t changed = 0, told = 0;
  EXPECT_TRUE(eventually([&] {
    changed = told = 0;
    for (const auto& p : t.payloads("staff.run_changed")) changed += p.value("run_id", "") == staff_run;
    for (const auto& p : t.payloads("activity.changed")) told += p.value("thread_id", "") == "c1";
    return changed >= 2 && told == changed + 1;
  })) << told << " notices for " << changed << " changes";

  // With an update required, the allowed run starts no process.
  ASSERT_EQ(t.s.call("PUT", "/v1/update/state", R"({"required":true})").status, 200);
  json gated;
  ASSERT_TRUE(eventually([&] {
    gated = decided(t, a, {{"action", "run"}, {"agent_id", scout_id}}, "allow");
    return gated.value("code", "") != "staff_busy";
  })) << gated.dump();
  EXPECT_EQ(gated, json::parse(R"({"code":"update_required"})"));
  EXPECT_FALSE(t.role_taken(3));
  ASSERT_EQ(t.s.call("PUT", "/v1/update/state", R"({"required":false})").status, 200);

  // A second run, stopped, reads "err"; clearing hides the finished one only.
  json second;
  ASSERT_TRUE(eventually([&] {
    second = decided(t, a, {{"action", "run"}, {"agent_id", scout_id}}, "allow");
    return second.contains("run_id");
  })) << second.dump();
  const std::string stopped = second.at("run_id");
  ASSERT_TRUE(eventually([&] { return t.role_started(3); }));
  EXPECT_EQ(t.s.call("POST", "/v1/staff/runs/" + stopped + "/stop").status, 204);
  ASSERT_TRUE(eventually([&] {
    for (const auto& i : activity(t, "c1").value("items", json::array())) {
      if (i.value("ref", "") == stopped) return i.value("status", "") == "err";
    }
    return false;
  })) << activity(t, "c1").dump();
  EXPECT_EQ(t.s.call("POST", "/v1/threads/c1/activity/clear").status / 100, 2);
  // Kept: the stopped run, and the one the update gate failed at its start
  // (the chat asked for it, so it shows why it did not run).
  auto kept = activity(t, "c1").at("items");
  ASSERT_EQ(kept.size(), 2u) << kept.dump();
  EXPECT_EQ(kept[0].at("ref"), stopped);
  EXPECT_EQ(kept[1].at("status"), "err");
  EXPECT_EQ(kept[1].at("detail").at("reason"), "update_required");

  // Deleting the agent takes its runs out of the feed without an error.
  EXPECT_EQ(decided(t, a, {{"action", "delete"}, {"agent_id", scout_id}}, "allow"), (json{{"agent_id", scout_id}}));
  EXPECT_EQ(activity(t, "c1").at("items").size(), 0u);
  EXPECT_EQ(activity(t, "c2", "?scope=project").at("items").size(), 0u);
}

}  // namespace
}  // namespace morvalix::e2e
