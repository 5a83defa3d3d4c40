// The lead's routing of pipeline-2 blocks and deliveries through the real
// server and runner: the stand-in claude plays the developer by its contract
// marker and the lead's routing runs by their run numbers, over a real git
// repository, on a team without QA so that a delivery goes to the lead.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;

constexpr const char* kRouting = "lead-routing.v7";

// The development instance, whose teams may try the optional-roles
// experiment: this one has no QA, so a delivery goes to the lead's review
// and the plan finishes without QA.
testing::Env dev_instance() {
  testing::Env env = standin_path();
  env["MORVALIX_INSTANCE"] = "dev";
  return env;
}

struct LeadReview : Team {
  LeadReview() : Team(true, dev_instance()) {
    change_team([](json& team) {
      json workers = json::array();
      for (const auto& w : team.at("workers")) {
        if (w.value("role", "") != "qa") workers.push_back(w);
      }
      team["workers"] = workers;
      team["settings"]["experiment_optional_roles"] = true;
    });
  }

  // Readies and starts a plan of `tasks` on chat "c1": (agent thread, plan id).
  std::pair<std::string, std::string> start(json tasks) {
    answer_brief();
    auto ids = ready_plan("c1", 1, std::move(tasks));
    auto started = s.call("POST", "/v1/plans/" + ids.second + "/start");
    EXPECT_EQ(started.status, 200) << started.body;
    return ids;
  }

  std::string task_status(const std::string& id, const std::string& task) {
    return sql("SELECT status FROM agent_tasks WHERE plan_id = '" + id + "' AND task_id = '" + task + "';");
  }
  json decision(const std::string& id) { return column("SELECT json(decision) FROM agent_plan_work WHERE plan_id = '" + id + "';"); }
  // The hand-offs whose summary is `summary`.
  std::vector<json> handoffs_saying(const std::string& summary) {
    std::vector<json> out;
    for (auto& h : payloads("team.handoff")) {
      if (h.value("summary", "") == summary) out.push_back(std::move(h));
    }
    return out;
  }
};

json route(const std::string& name, const std::string& brief, const std::string& diagnosis) {
  return {{"route", name}, {"brief", brief}, {"diagnosis", diagnosis}};
}

std::string blocked_report(const std::string& detail) {
  return fenced({{"status", "blocked"},
                 {"summary", "cannot go on"},
                 {"changed_files", json::array()},
                 {"tests_run", json::array()},
                 {"blocked_reason", "environment"},
                 {"blocked_detail", detail}});
}

// A developer run that runs one check in the shell, then reports it passed
// together with a second one it never ran.
std::string ran_and_claimed() {
  const json call = {{"type", "assistant"},
                     {"message",
                      {{"id", "dev-shell"},
                       {"content",
                        {{{"type", "tool_use"},
                          {"id", "sh1"},
                          {"name", "Bash"},
                          {"input", {{"command", "grep -q version README.md"}}}}}}}}};
  const json result = {
      {"type", "user"},
      {"message",
       {{"content", {{{"type", "tool_result"}, {"tool_use_id", "sh1"}, {"exit_code", 0}, {"content", "found"}}}}}}};
  const json report = {{"status", "done"},
                       {"summary", "printed the version"},
                       {"changed_files", {"README.md"}},
                       {"tests_run",
                        {{{"command", "grep  -q version README.md"}, {"exit_code", 0}},
                         {{"command", "npm test"}, {"exit_code", 0}}}}};
  return call.dump() + "\n" + result.dump() + "\n" + testing::assistant(fenced(report));
}

TEST(LeadReview, DeliveryIsReviewedOnItsDiffAndCommandsThenAcceptedAndTheRestDelivered) {
  LeadReview t;
  t.contract_stream("developer.contract.v5", 1, ran_and_claimed(), {{"README.md", "# tool\nversion\n"}});
  t.contract("developer.contract.v5", 2, blocked_report("the docs generator is not installed"));
  json second = task("T2");
  second["title"] = "Document the flag";
  second["write_scope"] = {"docs"};
  second["files"] = json::array();
  second["depends_on"] = {"T1"};
  auto [agent, id] = t.start({task("T1"), second});

  // With no QA on the team the delivery goes to the lead's review.
  const int review = t.run_with(kRouting, 2);
  ASSERT_GT(review, 0);
  EXPECT_EQ(t.task_status(id, "T1"), "reviewing");
  const auto asked = t.handoffs_saying("Review: Add the flag");
  ASSERT_EQ(asked.size(), 1u) << json(t.handoffs()).dump();
  EXPECT_EQ(asked[0].value("from_worker", ""), "w2");
  EXPECT_EQ(asked[0].value("to_worker", ""), "w1");
  EXPECT_EQ(asked[0].value("task_id", ""), "T1");

  // A read-only run of the lead with the repository reader only.
  const json request = t.column("SELECT json_extract(runtime, '$.Request') FROM runs WHERE task_id = '" + id +
                                ":routing' AND ended_at IS NULL;");
  EXPECT_EQ(request.value("Role", ""), "lead");
  EXPECT_EQ(request.value("WorkerID", ""), "w1");
  EXPECT_EQ(request.at("Worker").value("permission", ""), "read_only");
  EXPECT_EQ(request.at("Worker").at("tools").at("builtin"), json::array({"repo_read"}));

  const json packet = t.packet(review);
  EXPECT_EQ(packet.at("block").value("category", ""), "task_done");
  EXPECT_EQ(packet.at("block").value("detail", ""), "Review: Add the flag");
  EXPECT_EQ(packet.value("validation_error", "-"), "");
  const json& evidence = packet.at("review");
  EXPECT_EQ(evidence.at("task").value("id", ""), "T1");
  EXPECT_NE(evidence.value("diff", "").find("+version"), std::string::npos) << evidence.dump();
  ASSERT_EQ(evidence.at("commands_run").size(), 1u) << evidence.dump();
  EXPECT_EQ(evidence.at("commands_run")[0].value("command", ""), "grep -q version README.md");
  EXPECT_EQ(evidence.at("commands_run")[0].at("exit_code"), 0);
  EXPECT_EQ(evidence.at("unverified_claims"), json::array({"npm test"}));
  EXPECT_EQ(evidence.at("developer_report").value("summary", ""), "printed the version");

  const json accept = route("accept", "Integrate it.", "The diff adds the line and its check ran.");
  t.answer_role(review, fenced(accept));
  ASSERT_TRUE(eventually([&] { return t.task_status(id, "T1") == "done"; }, 60s)) << t.diagnostics();
  EXPECT_NE(t.sql("SELECT commits FROM agent_tasks WHERE plan_id = '" + id + "' AND task_id = 'T1';"), "[]");
  EXPECT_EQ(t.column("SELECT json_extract(evidence, '$.lead_route') FROM agent_tasks WHERE plan_id = '" + id +
                     "' AND task_id = 'T1';"),
            accept);
  const auto accepted = t.handoffs_saying("Integrate it.");
  ASSERT_EQ(accepted.size(), 1u) << json(t.handoffs()).dump();
  EXPECT_EQ(accepted[0].value("from_worker", ""), "w1");
  EXPECT_EQ(accepted[0].value("to_worker", ""), "w2");
  EXPECT_EQ(accepted[0].value("diagnosis", ""), "The diff adds the line and its check ran.");
  const std::string branch = t.sql("SELECT branch FROM agent_plan_work WHERE plan_id = '" + id + "';");
  EXPECT_EQ(capture("git -C '" + t.repo + "' show " + branch + ":README.md"), "# tool\nversion\n");

  // T2's developer is stuck; the lead delivers what is done.
  const int stuck = t.run_with(kRouting, review + 1);
  ASSERT_GT(stuck, 0);
  const json blocked = t.packet(stuck);
  EXPECT_EQ(blocked.at("block").value("category", ""), "environment");
  EXPECT_EQ(blocked.at("block").value("detail", ""), "the docs generator is not installed");
  EXPECT_TRUE(blocked.at("review").is_null());
  t.answer_role(stuck, fenced(route("deliver", "The docs are left out.", "The generator cannot be installed here.")));
  ASSERT_TRUE(eventually([&] { return t.task_status(id, "T2") == "cancelled"; }, 60s)) << t.diagnostics();
  const auto delivered = t.handoffs_saying("The docs are left out.");
  ASSERT_EQ(delivered.size(), 1u) << json(t.handoffs()).dump();
  EXPECT_EQ(delivered[0].value("to_worker", ""), "user");
  EXPECT_EQ(delivered[0].value("task_id", ""), "T2");
  EXPECT_EQ(t.task_status(id, "T1"), "done");
  // What is done is delivered, without QA on this team.
  t.wait_status(agent, "verified", 60s);
  EXPECT_EQ(t.sql("SELECT json_extract(final_acceptance, '$.result') FROM agent_plan_work WHERE plan_id = '" + id + "';"),
            "verified_without_qa")
      << t.diagnostics();
}

TEST(LeadReview, ReplanIsTakenOnceAndASecondIsAnsweredWithTheReason) {
  LeadReview t;
  t.contract("developer.contract.v5", 0, blocked_report("the port is taken"));
  auto [agent, id] = t.start({task("T1")});

  const int first = t.run_with(kRouting, 2);
  ASSERT_GT(first, 0);
  t.answer_role(first, fenced(route("replan", "Serve on a free port.", "The task pins a port that is in use.")));
  const int revision = t.lead_run(first + 1);
  ASSERT_GT(revision, 0);
  EXPECT_NE(t.role_text(revision).find("Serve on a free port."), std::string::npos);
  const json dispute = t.decision(id);
  EXPECT_EQ(dispute.value("category", ""), "review_dispute");
  EXPECT_EQ(dispute.value("detail", ""), "Serve on a free port.");
  EXPECT_EQ(t.sql("SELECT json_extract(checkpoint, '$.automatic_replan') FROM agent_plan_work WHERE plan_id = '" + id +
                  "';"),
            "1");
  EXPECT_EQ(t.handoffs_saying("Serve on a free port.").at(0).value("to_worker", ""), "replan");

  // The revised plan, started again (no automatic relay here), runs into
  // the same block; a second replan is refused and the lead is asked again
  // with the reason.
  t.answer_role(revision, fenced(plan_doc({task("T1")})));
  t.wait_status(agent, "ready");
  auto restarted = t.s.call("POST", "/v1/plans/" + id + "/start");
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  const int second = t.run_with(kRouting, revision + 1, 90s);
  ASSERT_GT(second, 0) << json(t.handoffs()).dump();
  EXPECT_EQ(t.sql("SELECT json_extract(checkpoint, '$.replans') FROM agent_plan_work WHERE plan_id = '" + id + "';"),
            "1");
  t.answer_role(second, fenced(route("replan", "Replan again.", "Still wrong.")));
  const int third = t.run_with(kRouting, second + 1);
  ASSERT_GT(third, 0);
  EXPECT_EQ(t.packet(third).value("validation_error", ""), "replan_already_used: choose continue, deliver or a teammate");
}

}  // namespace
}  // namespace morvalix::e2e
