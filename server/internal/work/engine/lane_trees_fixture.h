// An engine fixture over a real repository: project "pa" points at it, and
// a plan tree and T1's lane tree are cut from it where the server makes its
// worktrees, so removing a lane passes the ownership check.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/gitops/test_support.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"

namespace morvalix::work::testing {

// Its members are made in engine_test.cpp.
class LaneTrees : public Engine {
 protected:
  LaneTrees();
  ~LaneTrees() override;

  void SetUp() override;

  std::filesystem::path repo() const { return root_.path() / "repo"; }
  std::filesystem::path treeAt(const std::string& name) const { return root_.path() / kTrees / "pa" / name; }

  // The stored plan works in the plan tree of the real repository.
  void onPlanTree(store::PlanWork& work) const;

  // Runs fn under the lock on the plan's execution with the lane current
  // (none for the plan's own checkpoint).
  Result<void> onLane(const std::function<Result<void>(Tx&)>& fn, const std::string& lane = "T1");

  static constexpr const char* kTrees = "wt";
  gitops::testing::TempDir root_;
  store::PlanWork plan_, lane_;
  std::string base_;
};

}  // namespace morvalix::work::testing
