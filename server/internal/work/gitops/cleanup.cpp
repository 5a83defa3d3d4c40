/*
 * Removes git worktrees and deletes their branches after a merge, and lists the trees and agent
 * branches that belong to a plan. A removal first has to pass an ownership check on its path; then
 * git is asked to remove the tree, and deleting the folder plus a prune is the fallback. Merge
 * cleanup takes the tree away before its branch, because git will not delete a branch that a
 * worktree has checked out. Its failures are collected as warnings, so one stuck tree does not
 * hold up the others.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "server/internal/work/gitops/gitops.h"
#include "server/internal/work/gitops/internal.h"

namespace morvalix::work::gitops {
namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Records of "worktree list --porcelain -z" end with an empty field.
std::vector<store::PlanWork> worktree_records(std::string_view out) {
  std::vector<store::PlanWork> records;
  std::size_t i = 0;
  while (i < out.size()) {
    // The last field's own NUL and the empty field make two NULs in a row. The length is given
    // because a view made from the bare literal would end at its first NUL.
    std::size_t end = out.find(std::string_view("\0\0", 2), i);
    if (end == std::string_view::npos) end = out.size();
    auto record = out.substr(i, end - i);
    if (!record.empty()) records.push_back(mergeLane(record));
    i = end + 2;
  }
  return records;
}

Result<std::vector<store::PlanWork>> list_trees(const Context& ctx, const std::string& repo) {
  auto out = git(ctx, repo, {}, {"worktree", "list", "--porcelain", "-z"});
  if (!out) return fail(out.error());
  return worktree_records(*out);
}

}  // namespace

// Fields other than these two are skipped. A detached tree has no branch field, so its branch
// stays empty.
store::PlanWork mergeLane(std::string_view record) {
  store::PlanWork w;
  for (const auto& field : nulPaths(record)) {
    if (field.starts_with("worktree ")) {
      w.worktree = field.substr(9);
    } else if (field.starts_with("branch refs/heads/")) {
      w.branch = field.substr(18);
    }
  }
  return w;
}

Result<void> OwnedTree(const Tree& tree) {
  const std::string path = clean_path(tree.dir);
  const std::string name = base_of(path);
  // The tree must sit exactly one level below the project: with root /t and project p, /t/p/a
  // passes, while /t/a and /t/p/a/b do not.
  if (!tree.root.starts_with("/") || !component(tree.project) || dir_of(path) != join_path(tree.root, tree.project) ||
      name.starts_with(".")) {
    return fail(ErrUnsafeWorktreePath);
  }
  // SafePath lets missing elements pass, so a tree that is gone reaches the lstat below and comes
  // back as ENOENT, which RemoveTree relies on.
  if (auto ok = SafePath(tree.root, path); !ok) return fail(ok.error());
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(errno_error("lstat " + path, errno));
  if (!S_ISDIR(st.st_mode)) return fail(ErrUnsafeWorktreePath);
  struct stat dot{};
  // A linked worktree has a ".git" file and a main checkout a ".git" folder. A folder with no
  // ".git" at all still counts as owned.
  if (::lstat(join_path(path, ".git").c_str(), &dot) == 0 && S_ISDIR(dot.st_mode)) return fail(ErrMainCheckoutPath);
  return {};
}

Result<void> Prune(const Context& ctx, const std::string& repo) {
  if (repo.empty()) return {};
  if (auto pruned = git(ctx, repo, {}, {"worktree", "prune"}); !pruned) return fail(pruned.error().wrap("prune worktrees"));
  return {};
}

Result<void> RemoveTree(const Context& ctx, const std::string& repo, const Tree& tree) {
  const std::string path = clean_path(tree.dir);
  if (auto owned = OwnedTree(tree); !owned) {
    // A tree that is already gone is a success, and git is not run for it.
    if (owned.error().code() == ENOENT) return {};
    return fail(owned.error().wrap("remove worktree " + path));
  }
  // A refusal by git is dropped here, since it may not know the folder; the code below then
  // deletes it directly.
  if (!repo.empty() && git(ctx, repo, {}, {"worktree", "remove", "--force", "--", path})) return {};
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(Error(ec.message()).with_code(ec.value()).wrap("remove worktree " + path));
  // Deleting the folder leaves git's registration behind, which would go on claiming the branch
  // until it is pruned.
  return Prune(ctx, repo);
}

Result<std::vector<std::string>> PrefixTrees(const Context& ctx, const std::string& repo, const std::string& prefix) {
  auto trees = list_trees(ctx, repo);
  if (!trees) return fail(trees.error());
  std::vector<std::string> out;
  for (auto& t : *trees) {
    // The dash keeps neighbours out: /t/p1 matches /t/p1-x but not /t/p10.
    if (t.worktree == prefix || t.worktree.starts_with(prefix + "-")) out.push_back(std::move(t.worktree));
  }
  return out;
}

Result<std::vector<store::PlanWork>> PlanLanes(const Context& ctx, const std::string& repo, const store::PlanWork& plan) {
  auto trees = list_trees(ctx, repo);
  if (!trees) return fail(trees.error());
  const std::string path_prefix = clean_path(plan.worktree) + "-";
  const std::string branch_prefix = lower_ascii(plan.branch) + "--";
  std::vector<store::PlanWork> out;
  for (auto& t : *trees) {
    // Path and branch must both match. The plan's own tree fails, as its path lacks the trailing
    // dash.
    if (t.worktree.starts_with(path_prefix) && t.branch.starts_with(branch_prefix)) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> CleanupMerge(const Context& ctx, const std::string& repo, const std::string& worktrees_dir,
                                      const store::PlanWork& work) {
  std::vector<std::string> warnings;
  const std::string path = clean_path(work.worktree);
  // The project is read off the path itself, so OwnedTree in effect tests that the folder two
  // levels up is worktrees_dir.
  Tree tree{worktrees_dir, base_of(dir_of(path)), work.worktree};
  if (auto removed = RemoveTree(ctx, repo, tree); !removed) warnings.push_back(removed.error().message());
  if (!work.branch.empty()) {
    // "-d": a branch git does not see merged stays, with the refusal kept.
    if (auto deleted = git(ctx, repo, {}, {"branch", "-d", "--", work.branch}); !deleted) {
      warnings.push_back(deleted.error().message());
    }
  }
  return warnings;
}

std::vector<std::string> CleanupPlanMerge(const Context& ctx, const std::string& checkout,
                                          const std::string& worktrees_dir, const store::PlanWork& plan) {
  std::vector<std::string> warnings;
  auto lanes = PlanLanes(ctx, checkout, plan);
  if (!lanes) {
    // Without a lane list the plan's own tree and branch are still cleaned up below.
    warnings.push_back(lanes.error().message());
  } else {
    for (const auto& lane : *lanes) {
      auto w = CleanupMerge(ctx, checkout, worktrees_dir, lane);
      warnings.insert(warnings.end(), w.begin(), w.end());
    }
  }
  auto w = CleanupMerge(ctx, checkout, worktrees_dir, plan);
  warnings.insert(warnings.end(), w.begin(), w.end());
  return warnings;
}

Result<std::vector<std::string>> AgentBranches(const Context& ctx, const std::string& repo) {
  auto out = git(ctx, repo, {}, {"for-each-ref", "--format=%(refname)", "refs/heads/agent/"});
  if (!out) return fail(out.error());
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < out->size()) {
    std::size_t j = out->find('\n', i);
    if (j == std::string::npos) j = out->size();
    std::string_view line(out->data() + i, j - i);
    if (line.starts_with("refs/heads/")) line.remove_prefix(11);
    if (!line.empty()) names.emplace_back(line);
    i = j + 1;
  }
  return names;
}

DeletedBranches DeletePlanBranches(const Context& ctx, const std::string& repo, const std::string& plan_branch,
                                   const std::vector<std::string>& branches) {
  DeletedBranches out;
  // A plan branch outside agent/ deletes nothing and reports no error.
  if (!plan_branch.starts_with("agent/")) return out;
  const std::string lanes = lower_ascii(plan_branch) + "--";
  for (const auto& b : branches) {
    if (b != plan_branch && !b.starts_with(lanes)) continue;
    // "-D" also drops unmerged commits, unlike the "-d" in CleanupMerge, so the name filter above
    // is what limits the loss.
    if (auto deleted = git(ctx, repo, {}, {"branch", "-D", "--", b}); !deleted) {
      out.err = out.err ? Error::join(*out.err, deleted.error()) : deleted.error();
      continue;
    }
    out.deleted.push_back(b);
  }
  return out;
}

}  // namespace morvalix::work::gitops
