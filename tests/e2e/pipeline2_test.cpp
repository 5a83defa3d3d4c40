// Pipeline-2 plans end to end through the real server and runner: the
// stand-in claude answers the developer by its contract marker and the lead's
// closing run by its run number, over a real git repository.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::assistant;
using testing::eventually;
using testing::write_file;
namespace fs = std::filesystem;

struct Pipeline2 : Team {
  Pipeline2()
      : Team(true, {{"PATH", std::string(MORVALIX_STANDIN_PATH) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")}}) {}

  // A run budget for the plan's frozen team.
  void budget(const std::string& plan_id, std::int64_t max_runs) {
    testing::sql(s.db, "UPDATE agent_plans SET team_snapshot = json_set(team_snapshot, "
                       "'$.settings.max_runs_per_plan', " + std::to_string(max_runs) + ") WHERE id = '" + plan_id + "';");
  }

  void contract(const std::string& marker, int k, const std::string& text,
                const std::map<std::string, std::string>& files = {}) {
    const std::string base = standin + "/contract/" + marker + "/" + (k == 0 ? "any" : std::to_string(k));
    fs::create_directories(fs::path(base).parent_path());
    for (const auto& [rel, content] : files) {
      fs::create_directories(fs::path(base + ".files/" + rel).parent_path());
      write_file(base + ".files/" + rel, content);
    }
    write_file(base, assistant(text));
  }

  std::vector<json> payloads(const std::string& type) {
    std::vector<json> out;
    std::istringstream in(testing::sql(
        s.db, "SELECT json_extract(envelope, '$.payload') FROM events WHERE type = '" + type + "' ORDER BY cursor;"));
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) out.push_back(json::parse(l));
    }
    return out;
  }
  std::string diagnostics() { return s.proc->stderr_text() + "\n" + runner_log(); }
};

std::string done_report(const std::string& file) {
  return fenced({{"status", "done"}, {"summary", "wrote " + file}, {"changed_files", {file}}, {"tests_run", json::array()}});
}

TEST(Pipeline2, SpentBudgetBlocksAndTheLeadClosesWithItsTextOrTheFallback) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the lead answers" : "the lead answers white space");
    Pipeline2 t;
    t.contract("developer.contract.v5", 1, done_report("README.md"), {{"README.md", "# tool\nversion\n"}});
    t.answer_brief();
    json only = task("T1");
    auto [agent, id] = t.ready_plan("c1", 1, {only});
    t.budget(id, 1);
    ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
    t.wait_status(agent, "blocked", 60s);
    ASSERT_EQ(t.plan(agent).value("status", ""), "blocked") << t.diagnostics();

    // The developer's packet: sorted keys and the lane's environment.
    const std::string text = t.role_text(2);
    ASSERT_NE(text.find('{'), std::string::npos) << text;
    const json packet = json::parse(text.substr(text.find('{'), text.rfind('}') - text.find('{') + 1));
    std::vector<std::string> keys;
    for (auto& [k, _] : packet.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << packet.dump();
    const json env = packet.at("environment");
    const std::string port = env.at("MORVALIX_PORT");
    EXPECT_EQ(env.at("PORT"), port);
    const int p = std::stoi(port);
    EXPECT_TRUE(p % 10 == 0 && p >= 20000 && p <= 59990) << port;
    EXPECT_EQ(env.at("COMPOSE_PROJECT_NAME"), "morvalix-" + id + "-t1");

    const json decision =
        json::parse(testing::sql(t.s.db, "SELECT json_extract(decision, '$') FROM agent_plan_work WHERE plan_id = '" +
                                             id + "';"));
    EXPECT_EQ(decision.value("category", ""), "budget");
    EXPECT_EQ(decision.value("detail", ""), "plan_budget_exhausted");

    // The closing run is the third role run: read-only and without tools.
    ASSERT_TRUE(eventually([&] { return t.role_started(3); })) << t.diagnostics();
    t.answer_role(3, answers ? "The flag is not finished: the run budget ran out." : "   \n ");
    std::vector<json> closing;
    ASSERT_TRUE(eventually([&] {
      closing = t.payloads("work.closing");
      return closing.size() == 3;
    }, 30s)) << json(closing).dump() << t.diagnostics();
    EXPECT_EQ(closing[0].value("status", ""), "preparing");
    EXPECT_FALSE(closing[0].contains("run_id"));
    EXPECT_EQ(closing[1].value("status", ""), "preparing");
    EXPECT_TRUE(closing[1].contains("run_id"));
    EXPECT_EQ(closing[1].value("plan_status", ""), "blocked");
    if (answers) {
      EXPECT_EQ(closing[2].value("status", ""), "completed");
      EXPECT_EQ(closing[2].value("text", ""), "The flag is not finished: the run budget ran out.");
    } else {
      EXPECT_EQ(closing[2].value("status", ""), "fallback");
      EXPECT_EQ(closing[2].value("fallback_code", ""), "closing_blocked");
    }
    EXPECT_EQ(json::parse(testing::sql(t.s.db, "SELECT json(json_extract(checkpoint, '$.closing.message')) FROM "
                                               "agent_plan_work WHERE plan_id = '" + id + "';")),
              closing[2]);
  }
}

}  // namespace
}  // namespace morvalix::e2e
