#include <gtest/gtest.h>

#include <string>

#include "server/internal/work/engine/engine_test.h"

namespace morvalix::work {
namespace {

using testing::Engine;
using testing::kCtx;

// What the last step function called was, for the table's cases to read.
std::string called;

Result<void> resumeFinal1(Service&, const Context&, Tx&) {
  called = "resume final 1";
  return {};
}
Result<void> resumeFinal2(Service&, const Context&, Tx&) {
  called = "resume final 2";
  return {};
}
Result<void> endFinal2(Service&, const Context&, Tx&, const runs::RoleEnd&) {
  called = "end final 2";
  return {};
}
Result<void> endReview(Service&, const Context&, Tx&, const runs::RoleEnd&) {
  called = "end review";
  return {};
}
Result<void> endOther(Service&, const Context&, Tx&, const runs::RoleEnd&) {
  called = "end other";
  return {};
}

// A stage picks its step by name and by the plan's pipeline (a plan of no
// pipeline is pipeline 1's); a step without a way back is never resumed, and
// the role ends no step names go to the stage's other ends when it has them.
TEST_F(Engine, StageStepsByPipeline) {
  auto& s = svc();
  Stage stage(s,
              {{"final", kPipeline1, resumeFinal1},
               {"final", kPipeline2, resumeFinal2, endFinal2},
               {"review", kBothPipelines, nullptr, endReview}},
              endOther);
  Stage plain(s, {{"final", kBothPipelines, resumeFinal1}});
  struct Case {
    std::int64_t pipeline;
    std::string step;
    bool resumes;
    std::string resumed;  // empty: not resumed
    bool ends;
    std::string ended;
  };
  const Case cases[] = {
      {1, "final", true, "resume final 1", false, "end other"},
      {0, "final", true, "resume final 1", false, "end other"},
      {2, "final", true, "resume final 2", true, "end final 2"},
      {1, "review", false, "", true, "end review"},
      {2, "review", false, "", true, "end review"},
      {2, "developer", false, "", false, "end other"},
  };
  Service::ForTest lock(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pipeline) + " " + c.step);
    Execution x;
    x.p.pipeline = c.pipeline;
    x.pc.plan.step = c.step;
    x.c = &x.pc.plan;
    Tx& tx = lock.tx(x);
    EXPECT_EQ(stage.Resumes(x, c.step), c.resumes);
    EXPECT_EQ(stage.Ends(x, c.step), c.ends);
    EXPECT_TRUE(stage.EndsOthers());
    called.clear();
    if (c.resumes) {
      ASSERT_TRUE(stage.Resume(kCtx, tx));
      EXPECT_EQ(called, c.resumed);
    }
    called.clear();
    ASSERT_TRUE(stage.Ended(kCtx, tx, runs::RoleEnd{}));
    EXPECT_EQ(called, c.ended);
  }
  Execution x;
  EXPECT_TRUE(plain.Resumes(x, "final"));
  EXPECT_FALSE(plain.Ends(x, "final"));
  EXPECT_FALSE(plain.EndsOthers());
}

}  // namespace
}  // namespace morvalix::work
