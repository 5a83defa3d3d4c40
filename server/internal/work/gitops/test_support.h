// Test helpers of the git layer: a user repository with one commit, and the
// plan work record of a tree made in it the way the server makes trees.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server/internal/projects/test_repo.h"
#include "server/internal/store/plan_types.h"

namespace morvalix::work::gitops::testing {

using projects::testing::git;
using projects::testing::TempDir;
using projects::testing::write_text;

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A repository on "main" with README.md committed and a local identity.
inline void make_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q"});
  git(dir, {"config", "user.name", "User"});
  git(dir, {"config", "user.email", "user@example.com"});
  write_text(dir / "README.md", "hello\n");
  git(dir, {"add", "README.md"});
  git(dir, {"commit", "-q", "-m", "first"});
}

// A worktree of repo at path on a new branch, as a plan work record.
inline store::PlanWork add_tree(const std::filesystem::path& repo, const std::filesystem::path& path,
                                const std::string& branch, const std::string& start = "HEAD") {
  git(repo, {"worktree", "add", "-q", "-b", branch, path.string(), start});
  store::PlanWork w;
  w.worktree = path.string();
  w.branch = branch;
  w.git_dir = trimmed(git(path, {"rev-parse", "--absolute-git-dir"}));
  return w;
}

}  // namespace morvalix::work::gitops::testing
