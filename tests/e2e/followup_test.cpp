// Follow-ups on a finished pipeline-1 plan through the real server and
// runner: the stand-in claude plays developer and reviewer over a real git
// repository whose checkout is kept dirty, so the plan is never merged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::write_file;

struct Followup : Pipeline1Team {
  // Three tasks, one after the other, each writing in a folder of its own.
  std::pair<std::string, std::string> start_chain(int fix_rounds = 2) {
    json t1 = task_in("T1", "First file", "a"), t2 = task_in("T2", "Second file", "b"),
         t3 = task_in("T3", "Third file", "c");
    t2["depends_on"] = {"T1"};
    t3["depends_on"] = {"T2"};
    // A local edit the user has not committed: the verified plan stays unmerged.
    write_file(repo + "/README.md", "# tool\nlocal edit\n");
    return start({t1, t2, t3}, fix_rounds);
  }

  // The developer's k-th run writes the k-th file, in order.
  void developer_writes(const std::vector<std::pair<std::string, std::string>>& files) {
    int k = 0;
    for (const auto& [file, content] : files) contract("developer.contract.v3", ++k, commit_report(file), {{file, content}});
  }

  testing::Response followup(const std::string& id, const json& body) {
    return s.call("POST", "/v1/plans/" + id + "/followup", body.dump());
  }

  std::string branch(const std::string& id) { return sql("SELECT branch FROM agent_plan_work WHERE plan_id = '" + id + "';"); }
  // The commits a task record holds, as stored.
  json commits(const std::string& id, const std::string& task) {
    return column("SELECT commits FROM agent_tasks WHERE plan_id = '" + id + "' AND task_id = '" + task + "';");
  }
  bool on_branch(const std::string& id, const std::string& rev) {
    return std::system(("git -C '" + repo + "' merge-base --is-ancestor " + rev + " " + branch(id)).c_str()) == 0;
  }
  // The developer run whose packet carries `text`, 0 when none.
  int developer_run_with(const std::string& text) {
    for (int n : runs_of("developer.contract.v3")) {
      if (role_text(n).find(text) != std::string::npos) return n;
    }
    return 0;
  }
};

// The member of a list whose `key` is `id`; an empty object when none.
json by_id(const json& list, const std::string& key, const std::string& id) {
  for (const auto& item : list) {
    if (item.value(key, "") == id) return item;
  }
  return json::object();
}
json task_of(const json& plan, const std::string& id) { return by_id(plan.at("plan").at("tasks"), "id", id); }
json record_of(const json& plan, const std::string& id) { return by_id(plan.at("tasks"), "task_id", id); }

TEST(Followup, VerifiedPlanTakesANewLastTaskAndIsVerifiedAgain) {
  Followup t;
  t.developer_writes({{"a/one.txt", "one\n"}, {"b/two.txt", "two\n"}, {"c/three.txt", "three\n"}, {"a/four.txt", "four\n"}});
  t.contract("reviewer.contract.v4", 0, fenced(kReviewAccept));
  auto [agent, id] = t.start_chain();
  t.wait_status(agent, "verified", 180s);
  ASSERT_EQ(t.plan(agent).value("status", ""), "verified") << t.diagnostics();
  const std::string revision = t.sql("SELECT revision FROM agent_plans WHERE id = '" + id + "';");
  const std::size_t handoffs = t.payloads("team.handoff").size();

  // Refused requests store nothing and publish nothing.
  std::string long_note;
  for (int i = 0; i < 4001; ++i) long_note += "é";
  struct Refusal {
    std::string name, body;
  };
  for (const auto& r : std::vector<Refusal>{{"4001 characters", json{{"note", long_note}}.dump()},
                                            {"blank note", R"({"note":"  \n "})"},
                                            {"no body", ""},
                                            {"cut JSON", R"({"note":)"},
                                            {"assignee not a developer", R"({"note":"n","assignee":"w1"})"},
                                            {"assignee by role", R"({"note":"n","assignee":"developer"})"}}) {
    auto got = t.s.call("POST", "/v1/plans/" + id + "/followup", r.body);
    EXPECT_EQ(got.status, 400) << r.name << ": " << got.body;
    EXPECT_EQ(got.body, "{\"code\":\"invalid_request\"}\n") << r.name;
  }
  EXPECT_EQ(t.sql("SELECT revision FROM agent_plans WHERE id = '" + id + "';"), revision);
  EXPECT_EQ(t.payloads("team.handoff").size(), handoffs);
  EXPECT_EQ(t.plan(agent).value("status", ""), "verified");

  const std::string note = "Document the flag in the README";
  auto taken = t.followup(id, {{"note", "  " + note + "\n"}});
  ASSERT_EQ(taken.status, 200) << taken.body << t.diagnostics();
  const json plan = json::parse(taken.body);
  EXPECT_EQ(plan.value("status", ""), "working");
  EXPECT_EQ(plan.value("revision", 0), std::stoi(revision) + 1);
  ASSERT_EQ(plan.at("plan").at("tasks").size(), 4u) << plan.dump();
  const json t4 = task_of(plan, "T4");
  EXPECT_EQ(t4.value("title", ""), "Follow-up");
  EXPECT_EQ(t4.value("goal", ""), note);
  EXPECT_EQ(t4.at("acceptance"), json::array({note}));
  EXPECT_EQ(t4.at("depends_on"), json::array({"T3"}));
  EXPECT_EQ(t4.at("write_scope"), json::array({"a", "b", "c"}));
  EXPECT_EQ(t4.value("assignee", ""), "w2");
  // The answer comes after the dispatch pass, which has already started T4.
  EXPECT_EQ(record_of(plan, "T4").value("status", ""), "developing");
  const auto announced = t.payloads("team.handoff");
  ASSERT_GT(announced.size(), handoffs);
  EXPECT_EQ(announced[handoffs], (json{{"plan_id", id},
                                       {"task_id", "T4"},
                                       {"from_worker", "w1"},
                                       {"to_worker", "w2"},
                                       {"summary", "follow-up: " + note}}))
      << json(t.handoffs()).dump();

  // A working plan takes no follow-up.
  auto again = t.followup(id, {{"note", "more"}});
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.body, "{\"code\":\"plan_state\"}\n");

  // The follow-up is developed, reviewed and integrated like any task.
  t.wait_status(agent, "verified", 120s);
  ASSERT_EQ(t.plan(agent).value("status", ""), "verified") << json(t.handoffs()).dump() << t.diagnostics();
  EXPECT_NE(t.developer_run_with(note), 0);
  EXPECT_EQ(t.sql("SELECT status FROM agent_tasks WHERE plan_id = '" + id + "' AND task_id = 'T4';"), "done");
  EXPECT_EQ(capture("git -C '" + t.repo + "' show " + t.branch(id) + ":a/four.txt"), "four\n");
  EXPECT_NE(capture("git -C '" + t.repo + "' log --format=%B " + t.branch(id)).find("Morvalix-Task: T4"),
            std::string::npos);
  EXPECT_EQ(t.sql("SELECT merged IS NULL FROM agent_plan_work WHERE plan_id = '" + id + "';"), "1");
  EXPECT_EQ(testing::read_file(t.repo + "/README.md"), "# tool\nlocal edit\n");
}

TEST(Followup, PlanBlockedOnATaskHandsItsLaneAndCommitsToTheFollowup) {
  Followup t;
  // T2's reviewer finds a blocker twice: after its one fix round the plan is
  // blocked on T2 with T2's lane and commits kept.
  t.developer_writes({{"a/one.txt", "one\n"},
                      {"b/two.txt", "two\n"},
                      {"b/two.txt", "two, fixed\n"},
                      {"b/four.txt", "four\n"},
                      {"b/two.txt", "two, at last\n"},
                      {"c/three.txt", "three\n"}});
  t.contract("reviewer.contract.v4", 2, fenced(kReviewBlocker));
  t.contract("reviewer.contract.v4", 3, fenced(kReviewBlocker));
  t.contract("reviewer.contract.v4", 0, fenced(kReviewAccept));
  auto [agent, id] = t.start_chain(1);
  t.wait_status(agent, "blocked", 180s);
  ASSERT_EQ(t.sql("SELECT json_extract(decision, '$.task_id') || ' ' || json_extract(decision, '$.category') FROM "
                  "agent_plan_work WHERE plan_id = '" + id + "';"),
            "T2 review_dispute")
      << t.diagnostics();
  const json kept = t.commits(id, "T2");
  ASSERT_FALSE(kept.empty());
  const std::string lane_tree =
      t.sql("SELECT json_extract(checkpoint, '$.lanes.T2.worktree') FROM agent_plan_work WHERE plan_id = '" + id + "';");
  ASSERT_FALSE(lane_tree.empty());

  auto taken = t.followup(id, {{"note", "Keep the second file short"}});
  ASSERT_EQ(taken.status, 200) << taken.body << t.diagnostics();
  const json plan = json::parse(taken.body);
  EXPECT_EQ(plan.value("status", ""), "working");
  EXPECT_EQ(task_of(plan, "T4").at("depends_on"), json::array());
  EXPECT_EQ(task_of(plan, "T2").at("depends_on"), json::array({"T1", "T4"}));
  EXPECT_EQ(record_of(plan, "T4").at("commits"), kept);
  // Pending until the dispatch pass queued it behind T4.
  EXPECT_EQ(record_of(plan, "T2").value("status", ""), "queued");
  EXPECT_EQ(record_of(plan, "T2").at("commits"), json::array());
  EXPECT_EQ(t.sql("SELECT json_type(checkpoint, '$.lanes.T2') IS NULL AND json_type(checkpoint, '$.lanes.T4') = "
                  "'object' FROM agent_plan_work WHERE plan_id = '" + id + "';"),
            "1");

  // T4 works on in T2's tree; T2 follows once T4 is in, then T3.
  t.wait_status(agent, "verified", 180s);
  ASSERT_EQ(t.plan(agent).value("status", ""), "verified") << json(t.handoffs()).dump() << t.diagnostics();
  EXPECT_NE(t.developer_run_with("Keep the second file short"), 0);
  for (const auto& c : kept) EXPECT_TRUE(t.on_branch(id, c.is_string() ? c.get<std::string>() : c.value("sha", "")));
  const std::string log = capture("git -C '" + t.repo + "' log --format=%B " + t.branch(id));
  for (const std::string task : {"T1", "T2", "T3", "T4"}) {
    EXPECT_NE(log.find("Morvalix-Task: " + task), std::string::npos) << task << "\n" << log;
  }
  EXPECT_EQ(capture("git -C '" + t.repo + "' show " + t.branch(id) + ":b/two.txt"), "two, at last\n");
}

}  // namespace
}  // namespace morvalix::e2e
