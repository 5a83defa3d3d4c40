// Plan notes becoming merged through the real server and runner: a
// pipeline-1 plan is developed, verified and integrated by the stand-in
// team, which leaves one note per task; then its branch reaches main by the
// server's merge, by hand while the server runs (the watcher), or by hand
// while it is down (the start-up check). The project's notes route shows
// what came of it.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/helpers.h"
#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;

struct NoteWatch : Pipeline1Team {
  explicit NoteWatch(const testing::Env& extra = {}) : Pipeline1Team(extra) {}

  std::string out(const std::string& args) {
    std::string s = capture("git -C '" + repo + "' " + args);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // A verified plan of one task writing a/one.txt: its id.
  std::string verified() {
    contract("developer.contract.v3", 1, commit_report("a/one.txt"), {{"a/one.txt", "one\n"}});
    contract("reviewer.contract.v4", 0, fenced(kReviewAccept));
    auto [agent, id] = start({task_in("T1", "First file", "a")});
    wait_status(agent, "verified", 180s);
    EXPECT_EQ(plan(agent).value("status", ""), "verified") << diagnostics();
    return id;
  }
  std::string branch(const std::string& plan_id) {
    return sql("SELECT branch FROM agent_plan_work WHERE plan_id = '" + plan_id + "';");
  }

  json notes(const std::string& query = "") {
    auto r = s.call("GET", "/v1/projects/" + project + "/plan-notes" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).at("notes") : json::array();
  }
  // The one note's merge commit, "" while it is pending.
  std::string merged_at_commit() {
    const json all = notes();
    if (all.size() != 1) return "<" + all.dump() + ">";
    return all[0].at("merged_at_commit").is_null() ? "" : all[0].at("merged_at_commit").get<std::string>();
  }

  void stop() {
    stop_runner();
    s.proc->signal(SIGTERM);
    ASSERT_TRUE(s.proc->wait(20s).has_value());
  }
  void restart() { s = testing::start_server(MORVALIX_SERVER_BIN, dir, env); }
};

TEST(PlanNotes, TheServersMergeMarksTheNoteAndTheRouteListsIt) {
  NoteWatch t;
  const std::string id = t.verified();
  ASSERT_EQ(t.notes().size(), 1u);
  EXPECT_EQ(t.merged_at_commit(), "") << "verified on the plan branch, not yet on main";
  EXPECT_EQ(t.notes("?merged=true"), json::array());
  Stream stream(t.s);

  auto merged = t.s.call("POST", "/v1/plans/" + id + "/merge");
  ASSERT_EQ(merged.status, 200) << merged.body;
  ASSERT_TRUE(eventually([&] { return !t.merged_at_commit().empty(); }, 15s)) << t.s.proc->stderr_text();
  EXPECT_EQ(t.merged_at_commit(), t.out("rev-parse main"));
  const std::string events = stream.until("\"plan_notes.changed\"");
  ASSERT_NE(events.find("\"plan_notes.changed\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"merged\":true"), std::string::npos) << events;

  const json listed = t.notes("?merged=true");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].at("plan_id"), id);
  EXPECT_EQ(listed[0].at("task_id"), "T1");
  EXPECT_EQ(listed[0].at("changed_files"), json::array({"a/one.txt"}));
  EXPECT_FALSE(listed[0].at("merged_at").is_null());
  EXPECT_EQ(t.notes("?merged=false"), json::array());
  EXPECT_EQ(t.notes("?merged=all").size(), 1u);

  auto bad = t.s.call("GET", "/v1/projects/" + t.project + "/plan-notes?merged=yes");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body).at("code"), "invalid_request");
  auto unknown = t.s.call("GET", "/v1/projects/no-such-project/plan-notes");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body).at("code"), "project_not_found");
  const std::string other = t.dir.path + "/other";
  std::filesystem::create_directories(other);
  auto created = t.s.call("POST", "/v1/projects", json{{"path", other}, {"provider", "claude"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  auto empty = t.s.call("GET", "/v1/projects/" + json::parse(created.body).at("id").get<std::string>() + "/plan-notes");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"notes\":[]}\n");
}

TEST(PlanNotes, TheWatcherMarksABranchMergedByHand) {
  NoteWatch t(testing::Env{{"MORVALIX_INSTANCE", "dev"}, {"MORVALIX_DEV_LOOP_PERIODS", "plan_notes=1s"}});
  const std::string id = t.verified();
  ASSERT_EQ(t.merged_at_commit(), "");
  git(t.repo, "merge -q --no-ff -m 'by hand' " + t.branch(id));
  ASSERT_TRUE(eventually([&] { return !t.merged_at_commit().empty(); }, 15s)) << t.s.proc->stderr_text();
  EXPECT_EQ(t.merged_at_commit(), t.out("rev-parse main"));
  EXPECT_EQ(t.s.proc->stderr_text().find("loop periods ignored"), std::string::npos);
}

TEST(PlanNotes, TheStartUpCheckMarksABranchMergedWhileTheServerWasDown) {
  // A stable server keeps its 120 s period whatever a test asks for.
  NoteWatch t(testing::Env{{"MORVALIX_DEV_LOOP_PERIODS", "plan_notes=1s"}});
  const std::string id = t.verified();
  ASSERT_EQ(t.merged_at_commit(), "");
  t.stop();
  git(t.repo, "merge -q --no-ff -m 'while down' " + t.branch(id));
  t.restart();
  EXPECT_EQ(t.merged_at_commit(), t.out("rev-parse main")) << t.s.proc->stderr_text();
  const std::string log = t.s.proc->stderr_text();
  const auto warned = log.find("loop periods ignored outside the dev instance");
  ASSERT_NE(warned, std::string::npos) << log;
  EXPECT_EQ(log.find("loop periods ignored outside the dev instance", warned + 1), std::string::npos) << log;
}

struct Taught : Team {
  Taught() : Team(true, standin_path()) {}
  json memories() {
    auto r = s.call("GET", "/v1/memories?project_id=" + project);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).at("memories") : json::array();
  }
};

TEST(PlanNotes, AMergedPipelineTwoPlanTeachesItsChecksAndItsCorrectedFailure) {
  Taught t;
  const json checks = {{{"command", "npm test"}, {"exit_code", 0}, {"result", "passed"}},
                       {{"command", "git status"}, {"exit_code", 0}, {"result", "passed"}},
                       {{"command", "CI=1 make build"}, {"exit_code", 0}, {"result", "passed"}}};
  t.contract("developer.contract.v5", 0, fenced({{"status", "done"}, {"summary", "wrote README.md"},
                                                 {"changed_files", {"README.md"}}, {"tests_run", json::array()}}),
             {{"README.md", "# tool\nversion\n"}});
  t.contract("qa.contract.v5", 1,
             fenced({{"verdict", "fail"},
                     {"route", {{"to", "developer"}, {"brief", "the cache test fails"}}},
                     {"summary", "flaky test in cache layer"}}));
  t.contract("qa.contract.v5", 2, fenced({{"verdict", "pass"}, {"summary", "prints it"}, {"checks", checks}}));
  t.contract("qa.contract.v5", 3, fenced({{"verdict", "pass"}, {"summary", "the plan works"}, {"checks", checks}}));
  t.answer_brief();
  json only = task("T1");
  only["write_scope"] = {"README.md"};
  auto [agent, id] = t.ready_plan("c1", 1, {only});
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  t.wait_status(agent, "verified", 120s);
  ASSERT_EQ(t.plan(agent).value("status", ""), "verified") << t.diagnostics();
  // The failed QA attempt's run, as the task's history kept it.
  const std::string failed_run = testing::sql(
      t.s.db, "SELECT json_extract(snapshot, '$.evidence.qa.run_id') FROM agent_task_history WHERE plan_id = '" + id +
                  "' AND json_extract(snapshot, '$.evidence.qa.verdict') = 'fail' ORDER BY id DESC LIMIT 1;");
  ASSERT_FALSE(failed_run.empty());

  Stream stream(t.s);
  auto merged = t.s.call("POST", "/v1/plans/" + id + "/merge");
  ASSERT_EQ(merged.status, 200) << merged.body;
  // The records learnt on the merge's write announce themselves as automatic.
  const std::string events = stream.until("\"source\":\"auto\"");
  const auto at = events.find("\"memory.changed\"");
  ASSERT_NE(at, std::string::npos) << events;
  EXPECT_NE(events.substr(at, events.find('\n', at) - at).find("\"source\":\"auto\""), std::string::npos) << events;
  json procedure, lesson;
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : t.memories()) {
      if (m.value("kind", "") != "procedure") continue;
      if (m.value("text", "").starts_with("Bu projede")) procedure = m;
      else lesson = m;
    }
    return !procedure.is_null() && !lesson.is_null();
  }, 20s)) << t.memories().dump() << t.diagnostics();
  EXPECT_EQ(procedure.value("text", ""), "Bu projede doğrulama: `CI=1 make build`, `npm test`");
  EXPECT_EQ(procedure.value("status", ""), "auto");
  EXPECT_EQ(lesson.value("text", ""), "flaky test in cache layer");
  EXPECT_EQ(lesson.value("stated_by", ""), "assistant");
  EXPECT_EQ(lesson.value("source_run_id", ""), failed_run);
}

}  // namespace
}  // namespace morvalix::e2e
