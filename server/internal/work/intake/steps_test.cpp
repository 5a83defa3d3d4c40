#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
Result<void> advanceFinal1(Service&, const Context&, Tx&) {
  called = "advance final 1";
  return {};
}
Result<void> advanceReview(Service&, const Context&, Tx&) {
  called = "advance review";
  return {};
}
Result<void> advanceOther(Service&, const Context&, Tx&) {
  called = "advance other";
  return {};
}

// A stage picks its step by name and by the plan's pipeline (a plan of no
// pipeline is pipeline 1's); a step without a way back is never resumed, and
// the role ends no step names go to the stage's other ends when it has them.
// Each column is looked up on its own: an entry of the same step without a
// way back, an end or a pass hides neither of the others, and a plan step
// no entry passes over goes to the stage's other pass.
TEST_F(Engine, StageStepsByPipeline) {
  auto& s = svc();
  Stage stage(s,
              {{"final", kPipeline1, nullptr, nullptr, advanceFinal1},
               {"final", kPipeline1, resumeFinal1},
               {"final", kPipeline2, resumeFinal2, endFinal2},
               {"review", kBothPipelines, nullptr, endReview},
               {"review", kPipeline2, nullptr, nullptr, advanceReview}},
              StageOthers{.ended = endOther, .advance = advanceOther});
  Stage plain(s, {{"final", kBothPipelines, resumeFinal1}});
  struct Case {
    std::int64_t pipeline;
    std::string step;
    bool resumes;
    std::string resumed;  // empty: not resumed
    bool ends;
    std::string ended;
    bool advances;
    std::string advanced;
  };
  const Case cases[] = {
      {1, "final", true, "resume final 1", false, "end other", true, "advance final 1"},
      {0, "final", true, "resume final 1", false, "end other", true, "advance final 1"},
      {2, "final", true, "resume final 2", true, "end final 2", false, "advance other"},
      {1, "review", false, "", true, "end review", false, "advance other"},
      {2, "review", false, "", true, "end review", true, "advance review"},
      {2, "developer", false, "", false, "end other", false, "advance other"},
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
    EXPECT_EQ(stage.Advances(x, c.step), c.advances);
    EXPECT_TRUE(stage.EndsOthers());
    EXPECT_TRUE(stage.AdvancesOthers());
    called.clear();
    if (c.resumes) {
      ASSERT_TRUE(stage.Resume(kCtx, tx));
      EXPECT_EQ(called, c.resumed);
    }
    called.clear();
    ASSERT_TRUE(stage.Ended(kCtx, tx, runs::RoleEnd{}));
    EXPECT_EQ(called, c.ended);
    called.clear();
    ASSERT_TRUE(stage.Advance(kCtx, tx));
    EXPECT_EQ(called, c.advanced);
  }
  Execution x;
  EXPECT_TRUE(plain.Resumes(x, "final"));
  EXPECT_FALSE(plain.Ends(x, "final"));
  EXPECT_FALSE(plain.EndsOthers());
  EXPECT_FALSE(plain.Advances(x, "final"));
  EXPECT_FALSE(plain.AdvancesOthers());
  EXPECT_FALSE(plain.RunEnded(kCtx, lock.tx(x), runs::RoleEnd{}));
}

// A hand-off goes to the one stage that sets it: an entry set twice or
// never is a fault named by the table's check, and the entry taken is the
// owner's own handler.
TEST_F(Engine, HandoffOwners) {
  auto& s = svc();
  StageHandoffs review;
  review.leadReview = resumeFinal1;
  struct Case {
    std::string name;
    std::vector<bool> sets;  // per stage: whether it sets the lead's review
    std::string fault;       // empty: none for the lead's review
  };
  const Case cases[] = {
      {"one owner", {false, true, false}, ""},
      {"two owners", {true, false, true}, "leadReview: two owners"},
      {"no owner", {false, false}, "leadReview: no owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Stage>> stages;
    for (bool sets : c.sets) stages.push_back(std::make_unique<Stage>(s, std::vector<StageStep>{}, StageOthers{},
                                                                      sets ? review : StageHandoffs{}));
    std::vector<std::string> faults;
    StageHandoffs table = handoffOwners(stages, faults);
    std::vector<std::string> own;
    for (const auto& f : faults) {
      if (f.starts_with("leadReview:")) own.push_back(f);
    }
    if (c.fault.empty()) {
      EXPECT_TRUE(own.empty());
      EXPECT_EQ(table.leadReview, resumeFinal1);
    } else {
      EXPECT_EQ(own, std::vector<std::string>{c.fault});
    }
  }
}

}  // namespace
}  // namespace morvalix::work
