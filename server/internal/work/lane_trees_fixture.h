// An engine fixture over a real repository: project "pa" points at it, and
// a plan tree and T1's lane tree are cut from it where the server makes its
// worktrees, so removing a lane passes the ownership check.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "server/internal/work/engine_test.h"
#include "server/internal/work/gitops/test_support.h"
#include "server/internal/work/internal.h"
#include "server/internal/work/service.h"

namespace morvalix::work::testing {

class LaneTrees : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    runs_.accept = true;
    gitops::testing::make_repo(repo());
    db_.exec("UPDATE projects SET path = ?, setup_command_off = 1, gate_command_off = 1 WHERE id = 'pa'",
             {repo().string()});
    plan_ = gitops::testing::add_tree(repo(), treeAt("plan"), "agent/p1");
    lane_ = gitops::testing::add_tree(repo(), treeAt("lane"), "agent/p1-T1", "agent/p1");
    base_ = gitops::testing::trimmed(gitops::testing::git(treeAt("lane"), {"rev-parse", "HEAD"}));
  }

  std::filesystem::path repo() const { return root_.path() / "repo"; }
  std::filesystem::path treeAt(const std::string& name) const { return root_.path() / kTrees / "pa" / name; }

  // The stored plan works in the plan tree of the real repository.
  void onPlanTree(store::PlanWork& work) const {
    work.worktree = plan_.worktree;
    work.git_dir = plan_.git_dir;
    work.branch = plan_.branch;
    work.repo_key = (repo() / ".git").string();
    work.setup_ok = true;
  }

  // Runs fn under the lock on the plan's execution with the lane current
  // (none for the plan's own checkpoint).
  Result<void> onLane(const std::function<Result<void>(Execution&)>& fn, const std::string& lane = "T1") {
    std::lock_guard lock(svc_->mu());
    auto x = svc_->load(kCtx, "p1");
    if (!x) return fail(x.error());
    if (!lane.empty()) (*x)->c = (*x)->lane(lane);
    return fn(**x);
  }

  static constexpr const char* kTrees = "wt";
  gitops::testing::TempDir root_;
  store::PlanWork plan_, lane_;
  std::string base_;
};

}  // namespace morvalix::work::testing
