/*
 * Makes, moves and removes the git worktrees in which plans and their lanes are worked on, and
 * derives the folder and branch name of each. Create branches a plan tree off the source
 * repository at the stored base commit, CreateLane branches a lane off the plan tree's HEAD, and
 * both then bring ignored dependency folders into the new tree through clone_ignored. No state is
 * kept here: what a later call needs travels in store::PlanWork, which CreateLane reads from the
 * plan and RelocateLane returns as an updated copy. CleanupCreating deletes, so it checks the
 * recorded path before it touches anything.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/projects/exec.h"
#include "server/internal/projects/projects.h"
#include "server/internal/work/gitops/gitops.h"
#include "server/internal/work/gitops/internal.h"

namespace morvalix::work::gitops {
namespace {

// Cuts only the summary part of a branch name; the plan id is added after the cut, so long
// summaries cannot push it out.
constexpr std::size_t kSlugBytes = 24;
// Dependency folders worth cloning into a new tree, in the order tried.
constexpr std::string_view kCloneable[] = {"target", "node_modules"};
// Applies to each cp run, and a folder can take two of them; a nearer context deadline shortens
// it.
constexpr auto kCopyLimit = std::chrono::seconds(30);

// Touches A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Text that is not JSON, not an object, or has no string under "summary" gives an empty result,
// which plan_slug answers with the plan id.
std::string summary_of(const store::Plan& plan) {
  auto doc = jsonread::parse(plan.plan);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("summary");
  if (it == doc->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Base commits come from stored records: only an object id may stand where
// git reads a revision, never something it could take for an option.
bool object_id(std::string_view s) {
  // Four digits is the shortest abbreviation git takes; 40-digit SHA-1 and 64-digit SHA-256 ids
  // both fit. "HEAD" fails on its letters and "-f" on its length.
  if (s.size() < 4 || s.size() > 64) return false;
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// For a linked worktree this is its own folder under the repository's .git/worktrees, not the
// shared .git.
Result<std::string> absolute_git_dir(const Context& ctx, const std::string& tree) {
  return git(ctx, tree, {}, {"rev-parse", "--absolute-git-dir"});
}

// Copies a folder without following links; the first try asks for a
// copy-on-write clone of every file and fails where the file system has
// none, the second takes a plain copy where a clone is not possible.
Result<void> copy_tree(const Context& ctx, const std::string& from, const std::string& to) {
  for (const char* reflink : {"--reflink=always", "--reflink=auto"}) {
    projects::ExecRequest req;
    req.program = "cp";
    req.args = {"-R", "-P", "--preserve=mode,timestamps", reflink, "--", from, to};
    req.env = projects::current_environment();
    projects::ExecResult r;
    {
      ContextStop stop(ctx);
      std::chrono::nanoseconds limit = kCopyLimit;
      // With 12 seconds left on the context, cp gets 12 seconds instead of 30.
      if (auto d = ctx.deadline()) limit = std::min(limit, std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Context::Clock::now()));
      r = projects::run_program(stop.token(), limit, req);
    }
    if (r.status) return {};
    std::error_code ec;
    // A failed first try may leave part of the folder behind, and cp -R into an existing folder
    // would put the copy inside it, as target/target.
    std::filesystem::remove_all(to, ec);
    // Only the second failure is reported; the first just means that a full clone was not
    // possible.
    if (std::string_view(reflink) == "--reflink=auto") {
      auto detail = std::make_shared<GitFailure>();
      detail->out = std::move(r.out);
      detail->err = std::move(r.err);
      return fail(r.status.error().wrap("cp").with_detail(std::move(detail)));
    }
  }
  return fail(Error("cp: no attempt"));
}

}  // namespace

// Runs of other characters become one dash, written only when a further letter or digit follows,
// so none leads or trails: "Fix the Login Button!" gives "fix-the-login-button". The cut comes
// last and may leave a dash at the end. A summary without any ASCII letter or digit gives an empty
// slug, since the id stands in only for an empty summary.
std::string plan_slug(const store::Plan& plan) {
  std::string summary = summary_of(plan);
  if (summary.empty()) summary = plan.id;
  summary = lower_ascii(std::move(summary));
  std::string out;
  bool dash = false;
  for (char c : summary) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += c;
    } else {
      dash = true;
    }
  }
  if (out.size() > kSlugBytes) out.resize(kSlugBytes);
  return out;
}

std::string plan_branch(const store::Plan& plan) { return "agent/" + plan_slug(plan) + "-" + plan.id; }

Result<store::PlanWork> PlanLocation(const std::string& worktrees_dir, const store::Plan& plan) {
  auto path = workPath(worktrees_dir, plan.project_id, plan.id);
  if (!path) return fail(path.error());
  store::PlanWork w;
  w.worktree = *path;
  w.branch = plan_branch(plan);
  return w;
}

// The folder keeps the case of the task id while the branch is lowered as a whole: task T2 of tree
// p1 gets folder p1-T2 and a branch ending in "--t2".
Result<store::PlanWork> LaneLocation(const std::string& worktrees_dir, const store::Plan& plan, const std::string& task_id) {
  if (!plan.work || plan.work->worktree.empty()) return fail(Error("lane location: plan has no tree"));
  const std::string tree_name = base_of(clean_path(plan.work->worktree));
  // Both parts are checked before they are joined, because the joined name would hide a bad one:
  // "p1-.." is an ordinary file name.
  if (!component(tree_name) || !component(task_id)) return fail(ErrUnsafeWorktreePath);
  auto path = workPath(worktrees_dir, plan.project_id, tree_name + "-" + task_id);
  if (!path) return fail(path.error());
  store::PlanWork w;
  w.worktree = *path;
  w.branch = lower_ascii(plan.work->branch + "--" + task_id);
  return w;
}

// True only if at least one folder was copied and no attempt failed. Folders that are absent,
// already in place or not ignored are passed over and count neither way, so a source with nothing
// to clone gives false.
bool clone_ignored(const Context& ctx, const std::string& source, const std::string& dest) {
  std::vector<std::string> roots = {"."};
  // The pattern needs a slash, so it finds packages at any depth below the top; the top folder is
  // in the list from the start.
  if (auto listed = git(ctx, dest, {}, {"ls-files", "-z", "--", "*/package.json"})) {
    for (const auto& file : nulPaths(*listed)) {
      std::string dir = dir_of(clean_path(file));
      if (std::ranges::find(roots, dir) == roots.end()) roots.push_back(dir);
    }
  }
  bool any = false;
  bool all = true;
  for (const auto& root : roots) {
    for (auto name : kCloneable) {
      const std::string rel = root == "." ? std::string(name) : root + "/" + std::string(name);
      const std::string from = join_path(source, rel);
      const std::string to = join_path(dest, rel);
      if (!SafePath(source, from) || !SafePath(dest, to)) continue;
      struct stat st{};
      // lstat does not follow links, so a node_modules that is itself a link is passed over.
      if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      auto there = lexists(to);
      if (!there || *there) continue;
      if (!git(ctx, source, {}, {"check-ignore", "-q", "--", rel})) continue;
      // The folder exists while the destination is asked, so that patterns
      // ending in "/" apply there as they do in the source.
      if (::mkdir(to.c_str(), 0700) != 0) {
        all = false;
        continue;
      }
      const bool ignored = git(ctx, dest, {}, {"check-ignore", "-q", "--", rel}).has_value();
      // The probe folder has to go before the copy, or cp would nest the source inside it.
      if (::rmdir(to.c_str()) != 0) {
        all = false;
        continue;
      }
      if (!ignored) continue;
      auto copied = copy_tree(ctx, from, to);
      if (!copied) {
        const auto* f = copied.error().detail<GitFailure>();
        log::warn("clone ignored worktree directory", {{"source", from},
                                                       {"target", to},
                                                       {"err", copied.error()},
                                                       {"output", f != nullptr ? f->output() : std::string()}});
        all = false;
        continue;
      }
      any = true;
    }
  }
  return any && all;
}

Result<store::PlanWork> Create(const Context& ctx, const std::string& worktrees_dir, const std::string& source,
                               const store::Plan& plan) {
  std::optional<projects::Git> info;
  {
    ContextStop stop(ctx);
    info = projects::GitInfo(stop.token(), source);
  }
  // Everything up to "worktree add" can fail without leaving a new tree or branch; a failure after
  // it leaves both, and CleanupCreating is what removes them.
  if (!info || !plan.base_commit || plan.base_commit->empty()) return fail(ErrNotGit);
  if (!object_id(*plan.base_commit)) return fail(Error("create worktree: base commit is not an object id"));
  auto base_branch = sourceBranch(ctx, source);
  if (!base_branch) return fail(base_branch.error());
  auto loc = PlanLocation(worktrees_dir, plan);
  if (!loc) return fail(loc.error());
  if (auto added = git(ctx, source, {}, {"worktree", "add", "-b", loc->branch, loc->worktree, *plan.base_commit}); !added) {
    return fail(added.error());
  }
  (void)clone_ignored(ctx, source, loc->worktree);
  auto git_dir = absolute_git_dir(ctx, loc->worktree);
  if (!git_dir) return fail(git_dir.error());

  store::PlanWork w;
  w.worktree = loc->worktree;
  w.branch = loc->branch;
  w.git_dir = *git_dir;
  w.status = "working";
  w.base_branch = *base_branch;
  // Read before the tree was added; uncommitted changes in the source are noted here but do not
  // reach the new tree.
  w.dirty_checkout = info->dirty > 0;
  auto key = RepoKey(ctx, w);
  if (!key) return fail(key.error());
  w.repo_key = *key;
  return w;
}

Result<LaneTree> CreateLane(const Context& ctx, const std::string& worktrees_dir, const store::Plan& plan,
                            const std::string& task_id) {
  if (!plan.work) return fail(Error("create lane: plan has no tree"));
  // The commit is read once and used both as the start of the branch and as lane.base, so the two
  // agree even if the plan tree moves on meanwhile.
  auto start = WorkGit(ctx, *plan.work, {"rev-parse", "HEAD"});
  if (!start) return fail(start.error());
  auto loc = LaneLocation(worktrees_dir, plan, task_id);
  if (!loc) return fail(loc.error());
  if (auto added = WorkGit(ctx, *plan.work, {"worktree", "add", "-b", loc->branch, loc->worktree, *start}); !added) {
    return fail(added.error());
  }
  LaneTree lane;
  lane.base = *start;
  lane.work.worktree = loc->worktree;
  lane.work.branch = loc->branch;
  lane.work.setup_ok = clone_ignored(ctx, plan.work->worktree, loc->worktree);
  auto git_dir = absolute_git_dir(ctx, loc->worktree);
  if (!git_dir) return fail(git_dir.error());
  lane.work.git_dir = *git_dir;
  return lane;
}

Result<store::PlanWork> RelocateLane(const Context& ctx, const std::string& worktrees_dir, const store::Plan& lane,
                                     const std::string& task_id) {
  if (!lane.work) return fail(Error("relocate lane: no lane record"));
  const store::PlanWork& old = *lane.work;
  auto path = workPath(worktrees_dir, lane.project_id, lane.id + "-" + task_id);
  if (!path) return fail(path.error());
  // The last "--" is the one before the task id; the plan's part may hold an earlier one when its
  // slug was cut at a dash.
  auto cut = old.branch.rfind("--");
  if (cut == std::string::npos) return fail(Error("relocate lane: branch " + old.branch + " is no lane branch"));
  const std::string branch = old.branch.substr(0, cut) + "--" + lower_ascii(task_id);

  // git moves a tree into a folder that is already there, which would leave
  // the lane somewhere its record does not say.
  auto there = lexists(*path);
  if (!there) return fail(there.error());
  if (*there) return fail(Error("relocate lane: " + *path + " exists"));
  if (auto moved = WorkGit(ctx, old, {"worktree", "move", old.worktree, *path}); !moved) return fail(moved.error());
  store::PlanWork next = old;
  next.worktree = *path;
  // Runs through the updated record, since the old folder is gone after the move.
  if (auto renamed = WorkGit(ctx, next, {"branch", "-m", branch}); !renamed) return fail(renamed.error());
  next.branch = branch;
  return next;
}

Result<void> CleanupCreating(const Context& ctx, const std::string& source, const std::string& worktrees_dir,
                             const store::PlanWork& work) {
  if (auto ok = SafePath(worktrees_dir, work.worktree); !ok) return fail(ok.error());
  // Only a tree's own place, <worktrees>/<project>/<tree>: a record pointing
  // at the worktrees folder or a project folder would otherwise have every
  // tree in it deleted below.
  const std::string tree = clean_path(work.worktree);
  const std::string project = dir_of(tree);
  if (work.worktree.empty() || dir_of(project) != clean_path(worktrees_dir) || !component(base_of(project)) ||
      !component(base_of(tree))) {
    return fail(ErrUnsafeWorktreePath);
  }

  auto removed = git(ctx, source, {}, {"worktree", "remove", "--force", "--", tree});
  if (!removed) {
    auto list = git(ctx, source, {}, {"worktree", "list", "--porcelain", "-z"});
    if (!list) return fail(Error::join(removed.error(), list.error()));
    // The closing NUL makes the match exact: without it /w/proj/p1 would also be found in the
    // entry of /w/proj/p1-T2. A tree git still lists is left to git, and its refusal is returned.
    std::string entry = "worktree " + tree;
    entry.push_back('\0');
    if (list->find(entry) != std::string::npos) return fail(removed.error());
    // Never a folder that holds a repository of its own.
    if (auto owned = OwnedTree(Tree{worktrees_dir, base_of(project), tree}); !owned && owned.error().code() != ENOENT) {
      return fail(Error::join(removed.error(), owned.error()));
    }
    std::error_code ec;
    std::filesystem::remove_all(tree, ec);
    if (ec) return fail(Error("remove " + tree + ": " + ec.message()).with_code(ec.value()));
  }

  // The branch goes after the tree, because git will not delete a branch that is checked out in a
  // worktree.
  if (work.branch.empty()) return {};
  auto shown = git(ctx, source, {}, {"show-ref", "--verify", "--quiet", "refs/heads/" + work.branch});
  if (!shown) {
    // Exit code 1 means there is no such branch, which is the wanted end state; other failures are
    // reported.
    if (exited_with(shown.error(), 1)) return {};
    return fail(shown.error());
  }
  if (auto deleted = git(ctx, source, {}, {"branch", "-D", "--", work.branch}); !deleted) return fail(deleted.error());
  return {};
}

}  // namespace morvalix::work::gitops
