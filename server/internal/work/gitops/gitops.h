// The work engine's git layer: every git command the engine runs on a
// user's repository or on the trees it made goes through `git` here, with
// hooks off, a cleaned environment and a time limit. On top sit the path
// checks that keep trees inside the worktrees folder and off symbolic links,
// the identity check that proves a tree is still the one the server made,
// and the repository identity that tells which user repository a tree
// belongs to.
//
// Stateless and synchronous: any thread of the blocking pool may call any of
// these at once, never an I/O thread. Callers that must not run git under
// their own lock release it first.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/contract/plan.h"
#include "common/json/json.h"
#include "server/internal/store/plan_types.h"
#include "server/internal/store/team_types.h"
#include "server/internal/work/gitops/errors.h"

namespace morvalix::work::gitops {

// How long one git command may run.
inline constexpr auto kGitLimit = std::chrono::seconds(30);

// The failure of a git process that was started, carried on its error: the
// exit status when it exited (none when it was killed or never ran to an
// end) and what it printed.
struct GitFailure : ErrorDetail {
  std::optional<int> exit_status;
  std::string out;  // standard output
  std::string err;  // standard error
  // Both, standard output first.
  std::string output() const { return out + err; }
};

// True when err is the failure of a git process that exited with `status`.
// Several commands answer "no" (no such branch, detached HEAD, conflicts)
// with status 1; a killed process has no status and never matches.
bool exited_with(const Error& err, int status);

// Entries "NAME=value" added to git's environment for one command, in order.
using ExtraEnv = std::vector<std::string>;

// Runs `git -C dir args...` through the server's guarded git runner
// (projects/gitguard.h: hooks, the file-system monitor and every filter,
// merge driver, external diff and textconv the repository's own
// configuration names stay off), with `extra` added to its environment.
// Bounded by kGitLimit and by ctx. On
// success the standard output with one trailing line feed removed; on
// failure "git <args[0]>: <cause>: <output>" carrying a GitFailure (and the
// context's sentinel when the limit or a cancellation ended it).
Result<std::string> git(const Context& ctx, const std::string& dir, const ExtraEnv& extra,
                        const std::vector<std::string>& args);

// `git` without extra environment, for callers outside the package.
Result<std::string> Git(const Context& ctx, const std::string& dir, const std::vector<std::string>& args);

// Runs a git command inside the plan or lane tree that `work` addresses
// (Worktree, GitDir, Branch) after proving the tree's identity: the tree and
// its ".git" are free of symbolic links, ".git" still points at GitDir and
// GitDir's HEAD still names Branch. Git gets --git-dir and --work-tree, so it
// never discovers another repository on its own.
Result<std::string> WorkGit(const Context& ctx, const store::PlanWork& work, const std::vector<std::string>& args);

// Passes when target lies at or below root (lexically) and no existing
// entry from target up to the file system's root is a symbolic link.
// Refusals: ErrUnsafeWorktreePath, ErrSymlinkWorktreePath; an entry that
// cannot be examined for another reason gives that error.
Result<void> SafePath(const std::string& root, const std::string& target);

// The path root/project/tree_name of a new tree, checked with SafePath, its
// project folder created (0700).
Result<std::string> workPath(const std::string& root, const std::string& project, const std::string& tree_name);

// One plain path element: not empty, ".", "..", absolute, nor holding a
// slash or backslash.
bool component(std::string_view s);

// The shared git folder behind a plan or lane tree, symbolic links
// resolved: every tree of one repository and its main checkout give one key.
Result<std::string> RepoKey(const Context& ctx, const store::PlanWork& work);

// The same key for the user's own checkout.
Result<std::string> SourceRepoKey(const Context& ctx, const std::string& checkout);

// The branch checked out in the checkout; empty when HEAD is detached.
Result<std::string> sourceBranch(const Context& ctx, const std::string& checkout);

// The items of a NUL-separated output, empty items dropped.
std::vector<std::string> nulPaths(std::string_view output);

// The path lexically cleaned: repeated separators, "." elements and
// resolvable ".." elements removed, no trailing separator ("." when empty).
std::string clean_path(std::string_view path);

// ---- Plan and lane trees ----
//
// A plan tree is <worktrees>/<project id>/<plan id> on the branch
// "agent/<slug>-<plan id>"; a lane tree of task T is
// <worktrees>/<project id>/<plan tree name>-<T> on the branch
// lower("<plan branch>--<T>"). The engine makes every attempt unique by
// passing ids that end in "-" and an attempt id.

// The ignore file written into a project that has none.
inline constexpr std::string_view kDefaultGitignore =
    "node_modules/\n.env\n.env.*\n.DS_Store\ndist/\nbuild/\ntarget/\n.venv/\n__pycache__/\n";
// The first commit's message when the plan gives none.
inline constexpr std::string_view kInitialCommitMessage = "morvalix: başlangıç";

// The plan document's summary as a branch element: lower case, every run of
// other characters than a-z and 0-9 one "-", no "-" at either end, at most
// 24 bytes. The plan id stands in for a missing or unreadable summary.
std::string plan_slug(const store::Plan& plan);
std::string plan_branch(const store::Plan& plan);

// Worktree and Branch of the plan tree; creates the project folder.
Result<store::PlanWork> PlanLocation(const std::string& worktrees_dir, const store::Plan& plan);
// Worktree and Branch of a lane of the plan (whose work record names the
// plan tree); creates the project folder.
Result<store::PlanWork> LaneLocation(const std::string& worktrees_dir, const store::Plan& plan, const std::string& task_id);

// Makes the plan tree on its new branch at the plan's base commit, beside
// the user's checkout `source`. ErrNotGit when the checkout has no git state
// or the plan no base commit.
Result<store::PlanWork> Create(const Context& ctx, const std::string& worktrees_dir, const std::string& source,
                               const store::Plan& plan);

struct LaneTree {
  store::PlanWork work;  // Worktree, Branch, GitDir, setup_ok
  std::string base;      // the plan tree commit the lane starts from
};
// Makes a lane tree for the task from the plan tree's current commit.
Result<LaneTree> CreateLane(const Context& ctx, const std::string& worktrees_dir, const store::Plan& plan,
                            const std::string& task_id);

// Moves a lane to the name and branch of another task. `lane` carries the
// lane's record as its work record and the plan tree name as its id.
Result<store::PlanWork> RelocateLane(const Context& ctx, const std::string& worktrees_dir, const store::Plan& lane,
                                     const std::string& task_id);

// Undoes a plan tree whose creation was interrupted: the tree (through git,
// or its folder when git no longer knows it) and then its branch.
Result<void> CleanupCreating(const Context& ctx, const std::string& source, const std::string& worktrees_dir,
                             const store::PlanWork& work);

struct Prepared {
  std::string head;
  bool created = false;  // a first commit was made
};
// Makes a project folder a repository with a commit when it is not one yet
// (init, default ignore file, local author, first commit); a repository
// with a commit is left alone.
Result<Prepared> Prepare(const Context& ctx, const std::string& folder, const std::string& message);

// Whether a path's last element names a file Prepare keeps out of the first
// commit: environment files (templates excepted), shell, network and
// package-registry credentials, ssh private keys, keys and certificates.
bool secretFile(std::string_view path);

// Gives `dest` the ignored dependency folders of `source` ("target",
// "node_modules" at the top and beside every tracked package.json) by a
// copy-on-write clone. True when at least one was cloned and every one tried
// was. Never fails: a failed copy is logged and left out.
bool clone_ignored(const Context& ctx, const std::string& source, const std::string& dest);

// ---- Write scopes and task commits ----

// The scope outcome of a task's changes: "ok", "outside_scope" or
// "test_deleted", and the offending path. The fields of the task evidence
// record this check decides; the rest of that record is the engine's.
struct TaskEvidence {
  std::string scope;   // left out when empty
  std::string detail;  // left out when empty
  bool operator==(const TaskEvidence&) const = default;
};
void write_json(json::Writer& w, const TaskEvidence& e);

// Files of the tree that differ from base: changed, staged or untracked and
// not ignored; renames count as a deletion and an addition.
Result<std::set<std::string>> Changes(const Context& ctx, const store::PlanWork& work, const std::string& base);

struct ScopeCheck {
  TaskEvidence evidence;
  // Tests that existed at base and were changed, not deleted.
  std::vector<std::string> changed_tests;
};
// Whether every change of the task's tree (the plan's work record) since
// base lies inside the task's and its assignee's write scopes, touches no
// protected path (".git", ".env", ".env.*", paths leaving the tree or running
// through a link) and deletes no test that existed at base. Scope problems
// are answers, errors are git's.
Result<ScopeCheck> Check(const Context& ctx, const store::Plan& plan, const contract::Task& task, const std::string& base);

// Whether a pattern of the scope accepts the path: "." everything, a pattern
// without wildcards its path and everything below it, otherwise a match
// element by element where "**" covers zero or more whole elements.
bool Allowed(const std::vector<std::string>& scope, std::string_view path);

// Whether path is a lock file at the top of the repository that belongs to a
// manifest the scope names ("web/package.json" lets "package-lock.json" change).
bool RootLock(const std::vector<std::string>& scope, std::string_view path);

// The write scope a role run of the task gets: the task's, then the lock
// files of the manifests it names that the worker (may be null) allows.
std::vector<std::string> TaskScope(const contract::Task& task, const store::Worker* worker);

// Commits everything in the task's tree (the plan's work record) as the
// agent, unsigned, even when nothing changed; the message gets the plan and
// task trailers, an empty one becomes "<task>: <title> [plan <plan>]".
Result<store::WorkCommit> Commit(const Context& ctx, const store::Plan& plan, const contract::Task& task,
                                 const std::string& message);

// The settings ahead of a git command that writes a merge in a plan or lane
// tree on the agent's behalf.
std::vector<std::string> merge_args();

// ---- Merging a plan into the user's checkout ----

// What stands in the way of a merge.
struct MergeDetail {
  std::string current;             // the checkout's branch; left out when empty
  std::string expected;            // the plan's base branch; left out when empty
  std::vector<std::string> files;  // left out when empty
  bool operator==(const MergeDetail&) const = default;
};

// Whether the plan branch can be merged into the checkout now. Reasons:
// "base_unknown", "checkout_detached", "checkout_branch_mismatch",
// "checkout_merge_in_progress", "checkout_dirty", "merge_conflict".
struct MergeCheck {
  bool ok = false;                    // always written
  std::string reason;                 // left out when empty
  std::optional<MergeDetail> detail;  // left out when absent
  std::string branch;                 // the checkout's branch; left out when empty
  bool operator==(const MergeCheck&) const = default;
};
void write_json(json::Writer& w, const MergeDetail& d);
void write_json(json::Writer& w, const MergeCheck& c);
template <class T>
std::string to_json(const T& v) {
  json::Writer w;
  write_json(w, v);
  return w.take();
}

// Answers, without writing anything into the checkout's repository, whether
// the plan branch (work.branch) merges into the checkout: on the branch the
// plan started from (work.base_branch) or on one that would take only the
// plan's own commits, no merge in progress, no user change, untracked or
// ignored file on a path the merge changes, no conflict. A trial merge's
// objects go to a temporary folder removed at the end.
Result<MergeCheck> CheckMerge(const Context& ctx, const std::string& checkout, const store::PlanWork& work);

// Merges the plan branch into the checkout with a merge commit of its own
// (never fast-forward, never stashing, never overwriting ignored files,
// unsigned), as the user or, without a user identity, as the agent. Changes
// the user staged on other files stay staged and stay out of the commit. A
// failed merge is aborted. Returns the new HEAD.
Result<std::string> MergeCheckout(const Context& ctx, const std::string& checkout, const std::string& plan_branch,
                                  const std::string& message);

struct RecoveredMerge {
  std::string head;     // the checkout's HEAD afterwards
  bool merged = false;  // HEAD holds the plan branch's tip
};
// Puts the checkout right after a MergeCheckout that a crash cut short:
// waits (up to 120 s) for a git process that still holds a temporary index,
// aborts a merge of the plan branch left half way, and gives the user's
// index back from the lock the merge held, moved onto the merge commit when
// there is one (kept as morvalix-staged-index-* when that fails). Locks that
// are not the merge's own are left alone.
Result<RecoveredMerge> RecoverMerge(const Context& ctx, const std::string& checkout, const std::string& plan_branch);

// ---- Removing trees and branches ----
//
// Every removal passes OwnedTree first: a wrong path here would delete the
// user's own work.

// A tree the server made: Dir lies directly in Root/Project.
struct Tree {
  std::string root;     // the worktrees folder, absolute
  std::string project;  // the project id, one path element
  std::string dir;      // the tree's path
};

// Whether the server may remove the tree: its cleaned path lies exactly one
// level below Root/Project, is not hidden, runs through no link, is a
// folder, and is not a main checkout (a folder holding a ".git" folder).
// A missing path gives the examination's error (code ENOENT).
Result<void> OwnedTree(const Tree& tree);

// Removes an owned tree through git in `repo` (empty: git is not asked), or
// deletes its folder when git cannot and then prunes git's records. A tree
// that no longer exists is no error.
Result<void> RemoveTree(const Context& ctx, const std::string& repo, const Tree& tree);

// Makes git forget trees whose folders are gone; nothing for an empty repo.
Result<void> Prune(const Context& ctx, const std::string& repo);

// One record of git's porcelain worktree list as a work record with
// Worktree and Branch (empty for a detached tree).
store::PlanWork mergeLane(std::string_view record);

// The trees git knows whose path is the prefix or begins with it and "-".
Result<std::vector<std::string>> PrefixTrees(const Context& ctx, const std::string& repo, const std::string& prefix);

// The lane trees of a plan that git knows: path "<plan tree>-..." and
// branch "<plan branch, lower case>--...".
Result<std::vector<store::PlanWork>> PlanLanes(const Context& ctx, const std::string& repo, const store::PlanWork& plan);

// Removes one merged tree and deletes its branch if it is merged; every
// problem becomes a warning text.
std::vector<std::string> CleanupMerge(const Context& ctx, const std::string& repo, const std::string& worktrees_dir,
                                      const store::PlanWork& work);

// After a merge: every lane of the plan, then the plan tree, with their
// branches. Never fails; returns the warnings in order.
std::vector<std::string> CleanupPlanMerge(const Context& ctx, const std::string& checkout,
                                          const std::string& worktrees_dir, const store::PlanWork& plan);

// Every local branch under "agent/", without "refs/heads/".
Result<std::vector<std::string>> AgentBranches(const Context& ctx, const std::string& repo);

struct DeletedBranches {
  std::vector<std::string> deleted;  // in the order given
  std::optional<Error> err;          // every failure, joined
};
// Force-deletes, of the given branches, the plan branch and its lanes
// ("<plan branch, lower case>--..."). Only plan branches under "agent/" are
// acted on; a failure does not stop the others.
DeletedBranches DeletePlanBranches(const Context& ctx, const std::string& repo, const std::string& plan_branch,
                                   const std::vector<std::string>& branches);

}  // namespace morvalix::work::gitops
