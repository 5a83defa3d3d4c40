// The engine's side of merging into the user's checkout, with the git hooks
// replaced: the merge turn per repository, refusals, the merged record and
// the warnings of the clean-up that follows.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/errors.h"
#include "server/internal/work/finish/finish.h"
#include "server/internal/work/gitops/test_support.h"

namespace morvalix::work {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class Merging : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    thread("t2", "pa");
  }
  // A verified plan on the repository "repo-a".
  void verified(const std::string& id, const std::string& thread, std::int64_t pipeline = 1) {
    seed({.id = id, .thread = thread, .status = "verified", .pipeline = pipeline,
          .checkpoint = R"({"plan":{"step":"final"}})"});
    auto p = stored(id);
    p.work->branch = "agent/x-" + id;
    p.work->base_branch = "main";
    ASSERT_TRUE(plans_.SaveWork(kCtx, p));
  }
};

TEST_F(Merging, RefusalsAndTheMergedRecord) {
  Options o = options();
  std::string conflict;
  o.CheckMerge = [&](const Context&, const std::string& dir, const store::PlanWork& w) -> Result<gitops::MergeCheck> {
    EXPECT_EQ(dir, "/a");
    EXPECT_EQ(w.branch, "agent/x-p1");
    if (!conflict.empty()) {
      return gitops::MergeCheck{
          .reason = "merge_conflict", .detail = gitops::MergeDetail{.files = {conflict}}, .branch = "main"};
    }
    return gitops::MergeCheck{.ok = true, .branch = "trunk"};
  };
  std::vector<std::string> messages;
  o.MergeCheckout = [&](const Context&, const std::string&, const std::string& branch,
                        const std::string& message) -> Result<std::string> {
    EXPECT_EQ(branch, "agent/x-p1");
    messages.push_back(message);
    return std::string("c0ffee");
  };
  o.CheckNotes = [](const Context&) -> Result<void> { return fail("notes unreadable"); };
  Service& s = svc(o);
  seed({.id = "p0", .status = "working"});
  auto working = s.MergeCheck(kCtx, "p0");
  ASSERT_TRUE(working) << working.error().message();
  EXPECT_EQ(gitops::to_json(*working), R"({"ok":false,"reason":"plan_not_verified"})");
  auto refused = s.Merge(kCtx, "p0");
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().detail<MergeError>(), nullptr);
  EXPECT_EQ(refused.error().detail<MergeError>()->code, "plan_not_verified");

  verified("p1", "t1");
  conflict = "a.txt";
  auto conflicted = s.Merge(kCtx, "p1");
  ASSERT_FALSE(conflicted);
  const auto* detail = conflicted.error().detail<MergeError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, "merge_conflict");
  EXPECT_EQ(detail->detail_json, R"({"files":["a.txt"]})");
  EXPECT_FALSE(stored("p1").work->merged);
  EXPECT_FALSE(storedCheckpoint("p1").plan.claim) << "the claim outlived the merge";

  conflict.clear();
  auto merged = s.Merge(kCtx, "p1");
  ASSERT_TRUE(merged) << merged.error().message();
  ASSERT_TRUE(merged->plan.work->merged);
  EXPECT_EQ(merged->plan.work->merged->commit, "c0ffee");
  EXPECT_EQ(merged->plan.work->merged->at, clock_.Now());
  // The checkout's branch at the time of the check becomes the base.
  EXPECT_EQ(merged->plan.work->base_branch, "trunk");
  EXPECT_EQ(messages, std::vector<std::string>{"Merge agent/x-p1: Add a flag [plan p1]"});

  // The clean-up's warnings reach the merged record once it has run.
  s.WaitBackground();
  auto after = stored("p1");
  ASSERT_TRUE(after.work->merged);
  ASSERT_FALSE(after.work->merged->cleanup.empty());
  EXPECT_EQ(after.work->merged->cleanup.front(), "notes_merge_check: notes unreadable");

  auto check = s.MergeCheck(kCtx, "p1");
  ASSERT_TRUE(check);
  EXPECT_EQ(gitops::to_json(*check), R"({"ok":false,"reason":"already_merged"})");
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(Merging, AMergedOrUnfinishedPlanAnswersItsCheckWhileAClaimIsHeld) {
  Options o = options();
  o.CheckMerge = [](const Context&, const std::string&, const store::PlanWork&) -> Result<gitops::MergeCheck> {
    ADD_FAILURE() << "a merged plan's check ran git";
    return gitops::MergeCheck{.ok = true};
  };
  Service& s = svc(o);
  // Merged, with a claim of the work that follows the merge still open.
  seed({.id = "p1", .thread = "t2", .status = "verified",
        .checkpoint = R"({"plan":{"step":"final","claim":{"id":"c1","kind":"memory"}}})"});
  auto p = stored("p1");
  p.work->branch = "agent/x-p1";
  p.work->merged = store::WorkMerge{.commit = "c0ffee", .at = clock_.Now(), .cleanup = {}};
  ASSERT_TRUE(plans_.SaveWork(kCtx, p));
  auto check = s.MergeCheck(kCtx, "p1");
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(gitops::to_json(*check), R"({"ok":false,"reason":"already_merged"})");
  ASSERT_TRUE(storedCheckpoint("p1").plan.claim);
  EXPECT_EQ(storedCheckpoint("p1").plan.claim->id, "c1");

  // So does a plan still at work whose role holds a claim.
  seed({.id = "p2", .thread = "t2", .status = "working",
        .checkpoint = R"({"plan":{"step":"tasks","claim":{"id":"c2","kind":"check"}}})"});
  auto working = s.MergeCheck(kCtx, "p2");
  ASSERT_TRUE(working) << working.error().message();
  EXPECT_EQ(gitops::to_json(*working), R"({"ok":false,"reason":"plan_not_verified"})");
}

TEST_F(Merging, ACheckWhoseCallerGivesUpLeavesNoClaimBehind) {
  Options o = options();
  auto [ctx, cancel] = kCtx.with_cancel();
  std::function<void()> goAway = cancel;
  o.CheckMerge = [&](const Context&, const std::string&, const store::PlanWork&) -> Result<gitops::MergeCheck> {
    goAway();  // the page's request is given up while git runs
    return gitops::MergeCheck{.ok = true, .branch = "main"};
  };
  Service& s = svc(o);
  verified("p1", "t1");
  (void)s.MergeCheck(ctx, "p1");
  EXPECT_FALSE(storedCheckpoint("p1").plan.claim) << "the claim outlived its caller";
  goAway = [] {};
  auto again = s.MergeCheck(kCtx, "p1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->ok);
}

TEST_F(Merging, OneCheckOrMergePerRepositoryAtATime) {
  Options o = options();
  std::latch entered(1);
  std::latch release(1);
  std::mutex mu;
  std::vector<std::string> order;
  o.CheckMerge = [&](const Context&, const std::string&, const store::PlanWork& w) -> Result<gitops::MergeCheck> {
    {
      std::lock_guard lock(mu);
      order.push_back("check " + w.branch);
    }
    if (w.branch == "agent/x-p1") {
      entered.count_down();
      release.wait();
    }
    std::lock_guard lock(mu);
    order.push_back("done " + w.branch);
    return gitops::MergeCheck{.ok = true, .branch = "main"};
  };
  o.MergeCheckout = [&](const Context&, const std::string&, const std::string& branch,
                        const std::string&) -> Result<std::string> {
    std::lock_guard lock(mu);
    order.push_back("merge " + branch);
    return std::string("c-" + branch);
  };
  Service& s = svc(o);
  verified("p1", "t1");
  verified("p2", "t2");

  std::thread first([&] { EXPECT_TRUE(s.MergeCheck(kCtx, "p1")); });
  entered.wait();
  std::thread second([&] {
    auto r = s.Merge(kCtx, "p2");
    EXPECT_TRUE(r) << r.error().message();
  });
  // The second plan's merge waits for the turn; nothing of it runs meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, std::vector<std::string>{"check agent/x-p1"});
  }
  release.count_down();
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"check agent/x-p1", "done agent/x-p1", "check agent/x-p2",
                                             "done agent/x-p2", "merge agent/x-p2"}));
  EXPECT_EQ(stored("p2").work->merged->commit, "c-agent/x-p2");
}

// A check that answers what the test sets, per plan branch, and counts calls.
struct CheckScript {
  std::mutex mu;
  std::map<std::string, gitops::MergeCheck> answers;
  std::map<std::string, int> calls;
  void set(const std::string& branch, gitops::MergeCheck c) {
    std::lock_guard lock(mu);
    answers[branch] = std::move(c);
  }
  int count(const std::string& branch) {
    std::lock_guard lock(mu);
    return calls[branch];
  }
  Result<gitops::MergeCheck> operator()(const store::PlanWork& w) {
    std::lock_guard lock(mu);
    ++calls[w.branch];
    return answers[w.branch];
  }
};

gitops::MergeCheck dirty() {
  return {.reason = "checkout_dirty", .detail = gitops::MergeDetail{.files = {"a.txt"}}, .branch = "main"};
}

TEST_F(Merging, WaitingMergesAreRetriedWithAGrowingDelay) {
  CheckScript script;
  Options o = options();
  o.CheckMerge = [&](const Context&, const std::string&, const store::PlanWork& w) { return script(w); };
  o.MergeCheckout = [](const Context&, const std::string&, const std::string&, const std::string&) -> Result<std::string> {
    return std::string("c1");
  };
  Service& s = svc(o);
  verified("p1", "t1", 2);
  script.set("agent/x-p1", dirty());

  // The first attempt: still verified, waiting with the check's reason.
  auto first = s.Merge(kCtx, "p1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->plan.status, "verified");
  ASSERT_TRUE(first->plan.work->merge);
  EXPECT_EQ(*first->plan.work->merge, (store::MergeState{.status = "waiting", .reason = "checkout_dirty",
                                                         .files = {"a.txt"}}));
  EXPECT_EQ(bus_.of("plan.updated").size(), 1u);
  auto dueIn = [&](std::chrono::seconds d) {
    return eventually([&] { return s.mergeRetryAt() == clock_.Now() + d; });
  };
  ASSERT_TRUE(dueIn(30s));

  // The same answer every time: 30, 60, 120, 240, 480, 600, 600 s apart,
  // and nothing published for an unchanged state.
  const std::vector<std::chrono::seconds> delays = {30s, 60s, 120s, 240s, 480s, 600s, 600s};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    clock_.Advance(delays[i] - 1s);
    // A pass just before the retry is due, run within the settings change.
    ASSERT_TRUE(s.PutAgentSettings(kCtx, *s.AgentSettings(kCtx)));
    EXPECT_EQ(script.count("agent/x-p1"), static_cast<int>(i) + 1) << "retried early, step " << i;
    clock_.Advance(1s);
    const auto next = i + 1 < delays.size() ? delays[i + 1] : 600s;
    ASSERT_TRUE(dueIn(next)) << "step " << i;
    EXPECT_EQ(script.count("agent/x-p1"), static_cast<int>(i) + 2);
  }
  EXPECT_EQ(bus_.of("plan.updated").size(), 1u);

  // The user cleaned the checkout: the next retry merges and no retry is left.
  script.set("agent/x-p1", gitops::MergeCheck{.ok = true, .branch = "main"});
  clock_.Advance(600s);
  ASSERT_TRUE(eventually([&] {
    auto p = stored("p1");
    return p.work && p.work->merged;
  }));
  EXPECT_FALSE(stored("p1").work->merge);
  EXPECT_FALSE(s.mergeRetryAt());
}

TEST_F(Merging, TwoPlansOfOneRepositoryTakeTurns) {
  CheckScript script;
  std::latch entered(1);
  std::latch release(1);
  Options o = options();
  o.CheckMerge = [&](const Context&, const std::string&, const store::PlanWork& w) {
    if (w.branch == "agent/x-p1") {
      entered.count_down();
      release.wait();
    }
    return script(w);
  };
  o.MergeCheckout = [](const Context&, const std::string&, const std::string& b, const std::string&) -> Result<std::string> {
    return "c-" + b;
  };
  Service& s = svc(o);
  verified("p1", "t1", 2);
  verified("p2", "t2", 2);
  script.set("agent/x-p1", gitops::MergeCheck{.ok = true, .branch = "main"});
  script.set("agent/x-p2", dirty());
  ASSERT_TRUE(s.Merge(kCtx, "p2"));
  script.set("agent/x-p2", gitops::MergeCheck{.ok = true, .branch = "main"});

  // While the first plan merges, the second's retry finds the repository
  // busy: it does not check, it only waits for the next retry.
  // The first merge is let go before any check can end the case, so a failed
  // wait never leaves its thread held.
  std::thread first([&] { EXPECT_TRUE(s.Merge(kCtx, "p1")); });
  entered.wait();
  clock_.Advance(30s);
  const bool retry_waits = eventually([&] { return s.mergeRetryAt() == clock_.Now() + 60s; });
  const auto checked_while_busy = script.count("agent/x-p2");
  release.count_down();
  first.join();
  ASSERT_TRUE(retry_waits);
  EXPECT_EQ(checked_while_busy, 1);
  auto p1 = stored("p1");
  ASSERT_TRUE(p1.work && p1.work->merged);
  EXPECT_EQ(p1.work->merged->commit, "c-agent/x-p1");
  EXPECT_FALSE(stored("p2").work->merged);

  clock_.Advance(60s);
  ASSERT_TRUE(eventually([&] {
    auto p = stored("p2");
    return p.work && p.work->merged;
  }));
  EXPECT_EQ(stored("p2").work->merged->commit, "c-agent/x-p2");
}

// A verified pipeline-2 plan over a real repository, its conflicting merge
// sent back to work with the base to merge into the next lane.
TEST_F(Merging, ConflictSendsThePlanBackWithTheBaseForTheNextLane) {
  namespace gt = gitops::testing;
  namespace stdfs = std::filesystem;
  gt::TempDir tmp;
  const stdfs::path repo = tmp.path() / "repo";
  gt::make_repo(repo);
  gt::write_text(repo / "a.txt", "a\n");
  gt::write_text(repo / "b.txt", "b\n");
  gt::git(repo, {"add", "."});
  gt::git(repo, {"commit", "-q", "-m", "base"});
  store::PlanWork tree = gt::add_tree(repo, tmp.path() / "p1-A", "agent/x-p1");
  gt::write_text(tmp.path() / "p1-A" / "a.txt", "a from plan\n");
  gt::git(tmp.path() / "p1-A", {"commit", "-q", "-am", "plan"});
  // The user's branch moved on meanwhile.
  gt::write_text(repo / "b.txt", "b from user\n");
  gt::git(repo, {"commit", "-q", "-am", "user"});
  const std::string base = gt::trimmed(gt::git(repo, {"rev-parse", "main"}));

  CheckScript script;
  Options o = options();
  o.CheckMerge = [&](const Context&, const std::string&, const store::PlanWork& w) { return script(w); };
  Service& s = svc(o);
  seed({.id = "p1", .status = "verified", .pipeline = 2, .checkpoint = R"({"plan":{"step":"final"}})"});
  seed({.id = "p2", .thread = "t2", .status = "working", .pipeline = 2, .repo_key = "repo-a"});
  for (const char* id : {"p1"}) {
    auto p = stored(id);
    p.work->worktree = tree.worktree;
    p.work->git_dir = tree.git_dir;
    p.work->branch = tree.branch;
    p.work->base_branch = "main";
    ASSERT_TRUE(plans_.SaveWork(kCtx, p));
  }
  script.set(tree.branch, gitops::MergeCheck{
                              .reason = "merge_conflict", .detail = gitops::MergeDetail{.files = {"a.txt"}}, .branch = "main"});

  // Another plan works on the repository: wait rather than go back to work.
  ASSERT_TRUE(s.Merge(kCtx, "p1"));
  auto waiting = stored("p1");
  EXPECT_EQ(waiting.status, "verified");
  EXPECT_EQ(*waiting.work->merge, (store::MergeState{.status = "waiting", .reason = "repo_busy", .files = {"a.txt"}}));

  // Alone on the repository: back to work, blocked on the conflict.
  db_.exec("UPDATE agent_plans SET status = 'cancelled' WHERE id = 'p2'");
  ASSERT_TRUE(s.Merge(kCtx, "p1"));
  auto back = stored("p1");
  EXPECT_FALSE(back.work->merge);
  EXPECT_FALSE(back.work->merged);
  auto pc = storedCheckpoint("p1");
  EXPECT_EQ(pc.merge_base, base);
  ASSERT_TRUE(pc.plan.blocked);
  EXPECT_EQ(pc.plan.blocked->category, "merge_conflict");
  // Pipeline 2 hands the conflict to the lead, not the user.
  EXPECT_EQ(back.status, "working");
  ASSERT_TRUE(pc.triage.block);
  EXPECT_EQ(pc.triage.block->detail,
            "integration_conflict: a.txt\nUpdate the plan branch to base " + base +
                ". Route to Developer to resolve the conflict; the system will merge this base into the task "
                "worktree before the developer starts.");

  // The next lane takes the base in, staged and not committed; a base that
  // conflicts with the lane leaves its conflicts there.
  struct Case {
    std::string name;
    std::string lane_change;  // a.txt in the lane; empty: none
    std::string want_unmerged;
  };
  for (const Case& c : std::vector<Case>{{"clean", "", ""}, {"conflicting", "a from lane\n", "a.txt"}}) {
    const stdfs::path lane_dir = tmp.path() / ("p1-A-T1-" + c.name);
    store::PlanWork lane = gt::add_tree(repo, lane_dir, "agent/x-p1--t1-" + c.name, tree.branch);
    if (!c.lane_change.empty()) {
      gt::write_text(lane_dir / "a.txt", c.lane_change);
      gt::git(lane_dir, {"commit", "-q", "-am", "lane"});
    }
    gt::write_text(repo / "a.txt", c.lane_change.empty() ? "a\n" : "a from user\n");
    if (!c.lane_change.empty()) {
      gt::git(repo, {"commit", "-q", "-am", "user a"});
    }
    const std::string lane_head = gt::trimmed(gt::git(lane_dir, {"rev-parse", "HEAD"}));
    Service::ForTest held(s);
    auto x = s.load(kCtx, "p1");
    ASSERT_TRUE(x);
    (*x)->pc.merge_base = gt::trimmed(gt::git(repo, {"rev-parse", "main"}));
    Checkpoint& cp = (*x)->pc.lanes["T1"];
    cp.task_id = "T1";
    cp.worktree = lane.worktree;
    cp.git_dir = lane.git_dir;
    cp.branch = lane.branch;
    (*x)->c = &cp;
    auto fixed = Service::ForTest::finish(s).prepareCheckoutFix(kCtx, held.tx(**x));
    ASSERT_TRUE(fixed) << c.name << ": " << fixed.error().message();
    EXPECT_EQ(gt::trimmed(gt::git(lane_dir, {"rev-parse", "HEAD"})), lane_head) << c.name;
    EXPECT_EQ(gt::trimmed(gt::git(lane_dir, {"diff", "--name-only", "--diff-filter=U"})), c.want_unmerged) << c.name;
    if (c.want_unmerged.empty()) {
      EXPECT_NE(gt::git(lane_dir, {"diff", "--cached", "--name-only"}).find("b.txt"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace morvalix::work
