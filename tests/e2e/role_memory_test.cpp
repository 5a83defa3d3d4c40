// Project memory in team runs through the real programs: a pipeline-2 plan
// made and started through the plan routes over a real git repository, with
// the stand-in claude playing the lead, the developer and QA. The lead, the
// developers and QA are given the project's rules and decisions, the second
// developer also the first task's note, and the recalls list names the roles.
#include <gtest/gtest.h>

#include <set>

#include "server/internal/store/db/db.h"
#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::write_file;
namespace fs = std::filesystem;

const std::string kRule = "Use tabs in src/**";
const std::string kDecision = "The version string of the app is kept in one constant";

std::string done_report(const std::string& summary) {
  return fenced(
      {{"status", "done"}, {"summary", summary}, {"changed_files", {"src/app.js"}}, {"tests_run", json::array()}});
}

json app_task(const std::string& id, const std::string& title, json depends_on) {
  json t = task(id);
  t["title"] = title;
  t["goal"] = "print the app version from src/app.js";
  t["files"] = {{{"path", "src/app.js"}}};
  t["write_scope"] = {"src"};
  t["acceptance"] = {"the app prints its version"};
  t["depends_on"] = std::move(depends_on);
  return t;
}

struct RoleMemory : Team {
  RoleMemory() : Team(true, standin_path()) {}

  std::string remember(const std::string& kind, const std::string& text) {
    auto created = s.call("POST", "/v1/memories",
                          json{{"scope", "project"}, {"project_id", project}, {"kind", kind}, {"text", text}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    return created.status == 201 ? json::parse(created.body).at("id").get<std::string>() : "";
  }
  // The server's id of the run with this task id (one run per task id here).
  std::string run_of(const std::string& task_id) {
    std::string id = sql("SELECT id FROM runs WHERE task_id = '" + task_id + "' ORDER BY rowid LIMIT 1;");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  json accepted_memory(const std::string& run) {
    return json::parse(sql("SELECT coalesce(json_extract(envelope, '$.payload.memory'), 'null') FROM events "
                           "WHERE run_id = '" + run + "' AND type = 'run.accepted';"),
                       nullptr, false);
  }
};

TEST(RoleMemory, LeadDevelopersAndQAReadTheProjectsMemory) {
  for (const bool with_memories : {true, false}) {
    SCOPED_TRACE(with_memories ? "a project with a rule and a decision" : "a project without memories");
    RoleMemory t;
    std::string rule, decision;
    if (with_memories) {
      rule = t.remember("rule", kRule);
      decision = t.remember("decision", kDecision);
      ASSERT_FALSE(rule.empty() || decision.empty());
    }
    t.contract("developer.contract.v5", 1, done_report("first version"),
               {{"src/app.js", "function version() {\n\treturn '1';\n}\n"}});
    t.contract("developer.contract.v5", 2, done_report("prints it"),
               {{"src/app.js", "function version() {\n\treturn '1';\n}\nconsole.log(version());\n"}});
    t.contract("qa.contract.v5", 0, fenced({{"verdict", "pass"}, {"summary", "prints it"}}));
    t.analyst_confirms({"T1", "T2"});
    t.answer_brief();
    // The tasks name the app file, which the lead checks at the base commit.
    fs::create_directories(t.repo + "/src");
    write_file(t.repo + "/src/app.js", "function version() {}\n");
    git(t.repo, "add src/app.js");
    git(t.repo, "commit -q -m app");

    auto sent = t.send("c1");
    ASSERT_TRUE(sent.contains("plan")) << sent.dump();
    const std::string agent = sent.at("thread").at("id"), id = sent.at("plan").at("id");
    t.wait_status(agent, "brief_ready");
    ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/explore").status, 200);
    const int explore = t.lead_run(1);
    const std::string lead_input = t.role_run(explore, "input");
    t.answer_role(explore, fenced(plan_doc({app_task("T1", "Write the app", json::array()),
                                            app_task("T2", "Print the version", {"T1"})})));
    const json ready = t.wait_status(agent, "ready");
    const std::string lead_run = ready.value("lead_run_id", "");
    ASSERT_FALSE(lead_run.empty()) << ready.dump();
    ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
    t.wait_status(agent, "verified", 180s);
    ASSERT_EQ(t.plan(agent).value("status", ""), "verified") << json(t.handoffs()).dump() << t.diagnostics();

    const auto dev = t.runs_of("developer.contract.v5");
    const auto qa = t.runs_of("qa.contract.v5");
    ASSERT_EQ(dev.size(), 2u);
    ASSERT_FALSE(qa.empty());
    const std::string t1_input = t.role_run(dev[0], "input"), t2_input = t.role_run(dev[1], "input");
    const std::string note = t.column("SELECT json_array(id) FROM plan_notes WHERE plan_id = '" + id +
                                      "' AND task_id = 'T1';")
                                 .at(0)
                                 .dump();

    if (!with_memories) {
      // No record to show and every run started: the lead's first run has no
      // block at all; later runs may recall only earlier runs of the plan.
      EXPECT_TRUE(t.accepted_memory(lead_run).is_null()) << t.accepted_memory(lead_run).dump();
      const json developer = t.accepted_memory(t.run_of(id + ":T1"));
      EXPECT_TRUE(developer.is_null() || developer.value("records", json::array()).empty()) << developer.dump();
      for (int k : {explore, dev[0], qa[0]}) {
        const std::string input = t.role_run(k, "input");
        EXPECT_EQ(input.find("## Project rules"), std::string::npos) << k << ": " << input;
      }
      // The second developer still reads the first task's note: notes are
      // the plan's own, not project memories.
      EXPECT_NE(t2_input.find("On this branch (not merged yet)"), std::string::npos) << t2_input;
      continue;
    }

    // The lead's exploration: the rule under the project's rules, and the
    // run's memory listing names its label.
    EXPECT_NE(lead_input.find("## Project rules"), std::string::npos) << lead_input;
    EXPECT_NE(lead_input.find(kRule), std::string::npos) << lead_input;
    const json citations = json::parse(t.s.call("GET", "/v1/runs/" + lead_run + "/memory").body).at("citations");
    bool cited = false;
    for (const auto& c : citations) cited = cited || (c.value("id", "") == rule && !c.value("label", "").empty());
    EXPECT_TRUE(cited) << citations.dump();

    // T1's developer: the rule and the decision. T2's: also T1's note, once
    // T1 is integrated, with the note's reason in its manifest.
    for (const std::string& input : {t1_input, t2_input}) {
      EXPECT_NE(input.find(kRule), std::string::npos) << input;
      EXPECT_NE(input.find(kDecision), std::string::npos) << input;
    }
    EXPECT_EQ(t1_input.find("On this branch (not merged yet)"), std::string::npos) << t1_input;
    EXPECT_NE(t2_input.find("On this branch (not merged yet)"), std::string::npos) << t2_input;
    EXPECT_NE(t2_input.find("Write the app"), std::string::npos) << t2_input;
    const json manifest = t.accepted_memory(t.run_of(id + ":T2"));
    EXPECT_EQ(manifest.at("reasons").value("note:" + note, ""), "branch_note") << manifest.dump();

    // QA reads the rule: a trusted rule passes the review filter.
    EXPECT_NE(t.role_run(qa[0], "input").find(kRule), std::string::npos) << t.role_run(qa[0], "input");

    const auto recalls = t.s.call("GET", "/v1/projects/" + t.project + "/memory-recalls?limit=50");
    ASSERT_EQ(recalls.status, 200) << recalls.body;
    std::set<std::string> roles;
    const json listed = json::parse(recalls.body);
    for (const auto& r : listed.at("recalls")) {
      if (r.value("memory_id", "") == rule) roles.insert(r.value("role", ""));
    }
    for (const char* role : {"lead", "developer", "qa"}) EXPECT_TRUE(roles.contains(role)) << role << " " << recalls.body;
  }
}

// A lesson the developer cites scores once its task passes QA: the cited
// signal of the developer run's saved answer is what the task's save with
// the QA verdict counts.
TEST(RoleMemory, ALessonTheDeveloperCitesIsHelpfulOnceItsTaskPassesQA) {
  RoleMemory t;
  const std::string lesson = t.remember("decision", kDecision);
  ASSERT_FALSE(lesson.empty());
  // No route makes a lesson short of a task that fails QA, passes and has
  // its note merged: the record is marked one here, with its first point,
  // through the database layer (its triggers need the server's functions,
  // which the sqlite3 shell lacks).
  {
    store::db::Config cfg;
    cfg.DatabasePath = t.s.db;
    const auto ctx = Context::Background().with_timeout(30s);
    auto d = store::db::DB::Open(ctx, cfg);
    ASSERT_TRUE(d) << d.error().message();
    auto w = (*d)->Exec(ctx, "UPDATE memories SET lesson = 1, helpful = 1 WHERE id = $1", {lesson});
    ASSERT_TRUE(w) << w.error().message();
    (*d)->Close();
  }
  // The developer cites every label it could have been given.
  t.contract("developer.contract.v5", 1, done_report("kept the version in one constant [M1] [M2] [M3]"),
             {{"src/app.js", "const VERSION = '1';\nconsole.log(VERSION);\n"}});
  t.contract("qa.contract.v5", 0, fenced({{"verdict", "pass"}, {"summary", "prints it"}}));
  t.analyst_confirms({"T1"});
  t.answer_brief();
  fs::create_directories(t.repo + "/src");
  write_file(t.repo + "/src/app.js", "function version() {}\n");
  git(t.repo, "add src/app.js");
  git(t.repo, "commit -q -m app");

  auto sent = t.send("c1");
  ASSERT_TRUE(sent.contains("plan")) << sent.dump();
  const std::string agent = sent.at("thread").at("id"), id = sent.at("plan").at("id");
  t.wait_status(agent, "brief_ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/explore").status, 200);
  const int explore = t.lead_run(1);
  t.answer_role(explore, fenced(plan_doc({app_task("T1", "Print the version", json::array())})));
  t.wait_status(agent, "ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  t.wait_status(agent, "verified", 180s);
  ASSERT_EQ(t.plan(agent).value("status", ""), "verified") << json(t.handoffs()).dump() << t.diagnostics();

  const std::string dev = t.run_of(id + ":T1");
  ASSERT_FALSE(dev.empty()) << t.diagnostics();
  EXPECT_EQ(t.sql("SELECT count(*) FROM memory_usage_signals WHERE memory_id = '" + lesson + "' AND run_id = '" + dev +
                  "' AND via = 'cited' AND role = 'developer';"),
            "1")
      << t.s.call("GET", "/v1/runs/" + dev + "/memory").body;
  // One point for the pass, though the task was saved again after its QA
  // verdict with the same QA run (the history keeps each replaced version).
  EXPECT_NE(t.sql("SELECT count(*) FROM agent_task_history WHERE plan_id = '" + id +
                  "' AND task_id = 'T1' AND json_extract(snapshot, '$.evidence.qa.verdict') = 'pass';"),
            "0");
  EXPECT_EQ(t.sql("SELECT helpful || '/' || harmful FROM memories WHERE id = '" + lesson + "';"), "2/0");
  EXPECT_EQ(t.sql("SELECT count(*) || ':' || min(verdict) FROM memory_lesson_outcomes WHERE memory_id = '" + lesson +
                  "';"),
            "1:pass");
}

}  // namespace
}  // namespace morvalix::e2e
