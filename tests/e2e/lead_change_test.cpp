// The lead of a plan in work changed through the real server: the lanes stay
// as they are.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/e2e/plan_team.h"
#include "tests/support/programs.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;

TEST(LeadChange, APlanInWorkKeepsItsLanes) {
  Team t(true, {{"PATH", std::string(MORVALIX_STANDIN_PATH) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")}});
  t.answer_brief();
  auto [agent, id] = t.ready_plan("c1", 1, {task("T1")});
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  // The analyst's run comes first; the lane exists once the developer's starts.
  ASSERT_GT(t.run_with("developer.contract.v5", 2), 0);
  const std::string lane = "SELECT json_extract(checkpoint, '$.lanes.T1.run_id') || '/' || "
                           "json_extract(checkpoint, '$.lanes.T1.step') FROM agent_plan_work WHERE plan_id = '" + id + "';";
  const std::string lane_before = testing::sql(t.s.db, lane);
  ASSERT_NE(lane_before, "");
  auto changed = t.s.call("PATCH", "/v1/plans/" + id + "/lead", R"({"provider":"claude","model":"m2","effort":"high"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  const json p = json::parse(changed.body);
  EXPECT_EQ(p.value("status", ""), "working");
  EXPECT_EQ(testing::sql(t.s.db, "SELECT json_extract(team_snapshot, '$.workers[0].model') FROM agent_plans WHERE id = '" +
                                     id + "';"),
            "m2");
  EXPECT_EQ(testing::sql(t.s.db, lane), lane_before);
}

}  // namespace
}  // namespace morvalix::e2e
