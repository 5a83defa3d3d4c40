// The engine's side of merging into the user's checkout, with the git hooks
// replaced: the merge turn per repository, refusals, the merged record and
// the warnings of the clean-up that follows.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "server/internal/work/engine_test.h"
#include "server/internal/work/errors.h"

namespace morvalix::work {
namespace {

using namespace testing;

// Drives the service's MergeCheck and Merge on seeded plans while lambdas stand in for the
// CheckMerge, MergeCheckout and CheckNotes hooks. Each test fills its Options before handing them
// to svc, then stores plans and calls the service, so the hooks can be steered only through the
// variables they capture by reference. One test takes a plan through refusal, conflict, success
// and a repeated check. The other holds one check open with latches and compares the order in
// which the hooks were entered.
class Merging : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    thread("t2", "pa");
  }
  // A verified plan of pipeline 1 on the repository "repo-a".
  void verified(const std::string& id, const std::string& thread) {
    // Branch and base are put on the work record by a second read and save after seeding. Id "p1"
    // gives branch "agent/x-p1", the name the hooks and their assertions use to tell plans apart.
    seed({.id = id, .thread = thread, .status = "verified", .checkpoint = R"({"plan":{"step":"final"}})"});
    auto p = stored(id);
    p.work->branch = "agent/x-" + id;
    p.work->base_branch = "main";
    // A fatal assertion in a helper leaves only the helper, so the calling test would still run
    // on.
    ASSERT_TRUE(plans_.SaveWork(kCtx, p));
  }
};

TEST_F(Merging, RefusalsAndTheMergedRecord) {
  Options o = options();
  std::string conflict;
  o.CheckMerge = [&](const Context&, const std::string& dir, const store::PlanWork& w) -> Result<gitops::MergeCheck> {
    EXPECT_EQ(dir, "/a");
    EXPECT_EQ(w.branch, "agent/x-p1");
    // Changing conflict between two Merge calls switches the hook's answer without building a new
    // service.
    if (!conflict.empty()) {
      return gitops::MergeCheck{
          .reason = "merge_conflict", .detail = gitops::MergeDetail{.files = {conflict}}, .branch = "main"};
    }
    // "trunk" differs from the stored base "main", so the later base_branch assertion can tell an
    // updated value from an untouched one.
    return gitops::MergeCheck{.ok = true, .branch = "trunk"};
  };
  std::vector<std::string> messages;
  o.MergeCheckout = [&](const Context&, const std::string&, const std::string& branch,
                        const std::string& message) -> Result<std::string> {
    EXPECT_EQ(branch, "agent/x-p1");
    messages.push_back(message);
    return std::string("c0ffee");
  };
  // This failure must not fail the merge; it is expected back as a clean-up warning.
  o.CheckNotes = [](const Context&) -> Result<void> { return fail("notes unreadable"); };
  Service& s = svc(o);
  seed({.id = "p0", .status = "working"});
  auto working = s.MergeCheck(kCtx, "p0");
  ASSERT_TRUE(working) << working.error().message();
  EXPECT_EQ(gitops::to_json(*working), R"({"ok":false,"reason":"plan_not_verified"})");
  // MergeCheck reports a refusal as a successful result with ok false, while Merge returns an
  // error that carries a MergeError with the same code.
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
  // The plan is read from the store again because merged holds what Merge returned before the
  // background work was awaited.
  auto after = stored("p1");
  ASSERT_TRUE(after.work->merged);
  ASSERT_FALSE(after.work->merged->cleanup.empty());
  EXPECT_EQ(after.work->merged->cleanup.front(), "notes_merge_check: notes unreadable");

  auto check = s.MergeCheck(kCtx, "p1");
  ASSERT_TRUE(check);
  EXPECT_EQ(gitops::to_json(*check), R"({"ok":false,"reason":"already_merged"})");
  // Still one message, so the repeated check did not reach MergeCheckout.
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(Merging, OneCheckOrMergePerRepositoryAtATime) {
  Options o = options();
  std::latch entered(1);
  std::latch release(1);
  std::mutex mu;
  std::vector<std::string> order;
  o.CheckMerge = [&](const Context&, const std::string&, const store::PlanWork& w) -> Result<gitops::MergeCheck> {
    {
      // The lock ends with this block, before the wait on release. Held across that wait, it would
      // deadlock: the main thread needs mu to inspect order before it counts release down.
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
  // The second thread starts only once p1 is inside its check, so p1 is certain to be first.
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
  // Both threads are joined, so order is read without the lock. The merge of p2 runs its own check
  // first, and that check begins only after p1's has ended.
  EXPECT_EQ(order, (std::vector<std::string>{"check agent/x-p1", "done agent/x-p1", "check agent/x-p2",
                                             "done agent/x-p2", "merge agent/x-p2"}));
  EXPECT_EQ(stored("p2").work->merged->commit, "c-agent/x-p2");
}

}  // namespace
}  // namespace morvalix::work
