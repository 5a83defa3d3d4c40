// What a plan leaves behind: stray processes in its trees, its port blocks,
// its compose resources and, for a failed or cancelled plan, its trees. A job
// is built under the engine's lock and carried out without it, in the
// background group that Close waits for; its end is recorded as the
// checkpoint's cleaned_at, on which tree collection relies.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "common/log/log.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lanes/lanes.h"

namespace morvalix::work {

namespace {

constexpr auto kCleanupLimit = 60s;
constexpr auto kRetiredListLimit = 5s;
// Plans swept at once after a restart.
constexpr int kSweepParallel = 2;

// Joins as text and folds "." and ".." without touching the disk, so results can be compared as
// strings: "/w/p" with "x/../y" gives "/w/p/y".
std::string joinPath(const std::string& a, const std::string& b) {
  return (std::filesystem::path(a) / b).lexically_normal().string();
}

std::string lastElement(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The paths that belong to the plan tree: itself, or "<plan tree>-...".
std::vector<std::string> ownedBy(const std::string& plan_tree, const std::vector<std::string>& trees) {
  std::vector<std::string> out;
  for (const auto& t : trees) {
    std::string clean = std::filesystem::path(t).lexically_normal().string();
    // The dash keeps another plan's tree out. For "/w/p/ab", both "/w/p/ab" and "/w/p/ab-t1" stay,
    // while "/w/p/abc" is dropped.
    if (clean == plan_tree || clean.starts_with(plan_tree + "-")) out.push_back(clean);
  }
  std::ranges::sort(out);
  // unique drops only neighbouring equals, hence the sort before it. One tree can be named by a
  // checkpoint, a claim and git's listing at once.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Keeps the order and skips ports already there: [3000] with [3000, 3001] becomes [3000, 3001].
void appendPorts(std::vector<std::int64_t>& into, const std::vector<std::int64_t>& more) {
  for (auto p : more)
    if (std::ranges::find(into, p) == into.end()) into.push_back(p);
}

}  // namespace

// A verified plan counts only once its work is merged; cancelled and failed plans count at once.
// markCleaned records the end of a clean-up for these plans alone.
bool finishedForGood(const store::Plan& p) {
  return p.status == store::kPlanCancelled || p.status == store::kPlanFailed ||
         (p.status == store::kPlanVerified && p.work && p.work->merged);
}

// ---- ports ----

Result<std::int64_t> Lanes::allocatePort(const Context& ctx, const std::string& key, std::int64_t preferred,
                                         const CleanupScope& scope) {
  // The callback holds ctx and scope by reference, so it is usable only while this call runs.
  return ports_.Allocate(key, preferred, {[&] { killStrays(ctx, scope); }});
}

Result<void> Lanes::restorePorts(Tx& x) {
  // Other pipelines and plans in any other status reserve nothing and still report success.
  if (x.p.pipeline != 2 || (x.p.status != "working" && x.p.status != "blocked")) return {};
  for (Checkpoint* c : checkpoints(x.pc)) {
    if (c->port == 0) continue;
    // The key has the form "<plan>:<task>:", the same one removeLane and removeDropped release.
    // The closing colon keeps task t1 apart from t10. The first refusal ends the loop, and
    // reservations already made stay.
    if (auto r = ports_.Reserve(x.p.id + ":" + c->task_id + ":", c->port); !r) return r;
  }
  return {};
}

std::size_t Lanes::busy(Held&) {
  std::size_t preparing = 0;
  {
    // prepareSource changes this set under prepMu_ alone, so holding the engine's lock is not
    // enough to read it. The block gives the mutex back before cleaning_ is read.
    std::lock_guard lock(prepMu_);
    preparing = preparing_.size();
  }
  return preparing + cleaning_.size();
}

// ---- plan clean-up ----

void Lanes::cleanupPlan(Tx& x) {
  auto job = cleanupJob(x);
  if (!job) return;
  s_.background([this, job = std::move(*job)]() mutable { runCleanup(std::move(job)); });
}

// Gathers candidates from checkpoints, open claims and computed paths. Trees may repeat or not
// exist; ownedBy and removeTrees sort that out before anything is deleted.
CleanupScope Lanes::planScope(Execution& x) const {
  CleanupScope scope;
  scope.root = s_.opts_.WorktreesDir;
  scope.plan_id = x.p.id;
  for (Checkpoint* c : checkpoints(x.pc)) {
    std::string tree = c->worktree;
    // Only the plan's own checkpoint falls back to the work record; a lane without a tree adds
    // none.
    if (tree.empty() && c == &x.pc.plan && x.p.work) tree = x.p.work->worktree;
    if (!tree.empty()) scope.trees.push_back(tree);
    if (c->port != 0) appendPorts(scope.ports, {c->port});
    if (c->claim && !c->claim->tree.empty()) {
      // A creation stores its target in the claim before it starts, so a half-made tree is found
      // here although no checkpoint names it yet.
      auto claimed = claimTree(*c->claim);
      if (!claimed.worktree.empty()) scope.trees.push_back(claimed.worktree);
    }
  }
  if (!x.p.project_id.empty() && !x.p.id.empty()) {
    scope.trees.push_back(joinPath(joinPath(s_.opts_.WorktreesDir, x.p.project_id), x.p.id));
    if (x.p.work && !x.p.work->worktree.empty()) {
      const std::string name = lastElement(x.p.work->worktree);
      // Lane names follow the last element of the plan's tree: with "ab-7" and task t1 the path
      // ends in "ab-7-t1".
      for (const auto& t : x.plan.tasks)
        scope.trees.push_back(joinPath(joinPath(s_.opts_.WorktreesDir, x.p.project_id), name + "-" + t.id));
    }
  }
  return scope;
}

std::optional<CleanupJob> Lanes::cleanupJob(Tx& x) {
  // These checks come before any change, so a refused call leaves the ports and cleaning_ as they
  // were.
  if (s_.closed_ || cleaning_.contains(x.p.id)) return std::nullopt;
  const auto active = s_.opts_.Runs->Active();
  // A run still writing in the trees would race the removal; the plan is
  // cleaned when its last run ends.
  if (std::ranges::any_of(active.Runs, [&](const runs::ActiveRole& r) { return r.PlanID == x.p.id; }))
    return std::nullopt;
  // So would a claimed git step; its end starts the clean-up.
  if (s_.deferCleanup(x.held, x.p.id)) return std::nullopt;
  CleanupJob job;
  job.id = x.p.id;
  job.project = x.p.project_id;
  job.scope = planScope(x);
  // Must run before the Release below, after which the allocator no longer ties these ports to the
  // plan.
  appendPorts(job.scope.ports, ports_.Snapshot(x.p.id + ":"));
  for (const auto& t : x.plan.tasks) job.lanes.push_back(t.id);
  // A verified plan still gets its processes and compose resources cleaned, but keeps its trees.
  job.remove = x.p.status == store::kPlanCancelled || x.p.status == store::kPlanFailed;
  if (x.p.work) job.work = *x.p.work;
  // Keeps a second job for this plan from being built until runCleanup erases the entry; busy
  // counts it meanwhile.
  cleaning_[x.p.id] = 1;
  ports_.Release(x.p.id + ":");
  return job;
}

void Lanes::killStrays(const Context& ctx, const CleanupScope& scope) {
  if (!s_.opts_.KillStrays) return;
  if (auto r = s_.opts_.KillStrays(ctx, scope); !r) log::warn("plan process cleanup", {{"err", r.error()}});
}

void Lanes::removeTrees(const Context& ctx, const std::string& repo, const std::string& project,
                          const std::vector<std::string>& trees) {
  for (const auto& path : trees) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as present
    // and goes on to RemoveTree.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
    auto r = gitops::RemoveTree(ctx, repo, gitops::Tree{s_.opts_.WorktreesDir, project, path});
    if (!r) {
      log::warn("remove worktree", {{"path", path}, {"err", r.error()}});
    } else {
      log::info("removed worktree", {{"project", project}, {"path", path}});
    }
  }
}

void Lanes::runCleanup(CleanupJob job) {
  const Context ctx = Context::Background();
  // Lane trees git still knows that no checkpoint remembers.
  if (!job.work.worktree.empty() && !job.work.branch.empty()) {
    const Context listing = ctx.with_timeout(kRetiredListLimit);
    // Plans without a stored repository key are listed through their own tree. A failed listing
    // only leaves these extra trees out.
    auto lanes = gitops::PlanLanes(listing, job.work.repo_key.empty() ? job.work.worktree : job.work.repo_key,
                                   job.work);
    if (!lanes) {
      log::warn("list retired plan lanes", {{"err", lanes.error()}});
    } else {
      for (const auto& l : *lanes) job.scope.trees.push_back(l.worktree);
    }
  }
  // Comes before the removal, so that leftover processes do not write into trees being deleted.
  killStrays(ctx, job.scope);
  if (auto r = environment::Cleanup(ctx, s_.opts_.Docker, job.id, job.lanes); !r)
    log::warn("plan docker cleanup", {{"plan", job.id}, {"err", r.error()}});
  if (job.remove) {
    const std::string plan_tree = joinPath(joinPath(s_.opts_.WorktreesDir, job.project), job.id);
    std::vector<std::string> candidates = job.scope.trees;
    if (!job.work.repo_key.empty()) {
      // Finds trees that git lists under the plan's path even when no checkpoint or claim names
      // them.
      auto listed = gitops::PrefixTrees(ctx, job.work.repo_key, plan_tree);
      if (!listed) {
        log::warn("list plan worktrees", {{"plan", job.id}, {"err", listed.error()}});
      } else {
        candidates.insert(candidates.end(), listed->begin(), listed->end());
      }
    }
    removeTrees(ctx, job.work.repo_key, job.project, ownedBy(plan_tree, candidates));
  }
  // The lock is taken only now, after the slow work, and held across both the erase and the mark.
  Locked held = s_.hold();
  cleaning_.erase(job.id);
  markCleaned(held, job.id);
}

void Lanes::markCleaned(Held& held, const std::string& plan_id) {
  const Context ctx = Context::Background().with_timeout(kCleanupLimit);
  auto loaded = s_.load(ctx, plan_id);
  if (!loaded) return;
  Tx x(held, **loaded);
  // Checked on a freshly loaded plan, since it may have changed while the lock was free. An
  // earlier cleaned_at is kept.
  if (!x.p.work || !x.pc.cleaned_at.empty() || !finishedForGood(x.p)) return;
  x.pc.cleaned_at = timefmt::utc_fixed(s_.now(), 0);
  if (auto r = s_.save(ctx, x); !r) log::warn("record plan cleanup", {{"plan", plan_id}, {"err", r.error()}});
}

void Lanes::sweepTerminal(Held&, std::vector<CleanupJob> jobs) {
  if (jobs.empty()) return;
  s_.background([this, jobs = std::move(jobs)]() mutable {
    // The shared counter hands out each index once. With three jobs the workers take 0 and 1, the
    // first to finish takes 2, and later draws end the loops.
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i = next++; i < jobs.size(); i = next++) runCleanup(std::move(jobs[i]));
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < kSweepParallel; ++i) workers.emplace_back(worker);
    // The workers refer to next and jobs on this frame, so it must outlive them.
    for (auto& t : workers) t.join();
  });
}

void Lanes::removeDropped(Tx& x, const std::vector<Checkpoint>& lanes) {
  const std::string plan_tree = joinPath(joinPath(s_.opts_.WorktreesDir, x.p.project_id), x.p.id);
  const std::string repo = x.p.work ? x.p.work->repo_key : std::string();
  for (const auto& lane : lanes) {
    if (lane.worktree.empty()) continue;
    CleanupScope scope;
    scope.root = s_.opts_.WorktreesDir;
    scope.plan_id = x.p.id;
    scope.trees = {lane.worktree};
    if (lane.port != 0) scope.ports.push_back(lane.port);
    const std::string key = x.p.id + ":" + lane.task_id + ":";
    appendPorts(scope.ports, ports_.Snapshot(key));
    ports_.Release(key);
    auto trees = ownedBy(plan_tree, scope.trees);
    // The lane's branch stays: its commits may still matter to the user.
    s_.background([this, scope, trees, repo, project = x.p.project_id] {
      const Context ctx = Context::Background();
      killStrays(ctx, scope);
      removeTrees(ctx, repo, project, trees);
    });
  }
}

Result<void> Lanes::removeLane(const Context& ctx, Tx& x) {
  Checkpoint* lane = x.c;
  // Copies what the unlocked call needs, because the lane's checkpoint may change or vanish
  // meanwhile.
  const std::string task_id = lane->task_id;
  CleanupScope scope;
  scope.root = s_.opts_.WorktreesDir;
  scope.plan_id = x.p.id;
  // The fallback to the plan's tree serves the process search only; the removal below uses the
  // lane's own path.
  scope.trees = {lane->worktree.empty() && x.p.work ? x.p.work->worktree : lane->worktree};
  if (lane->port != 0) scope.ports.push_back(lane->port);
  const std::string key = x.p.id + ":" + task_id + ":";
  appendPorts(scope.ports, ports_.Snapshot(key));
  // The path comes from the stored checkpoint: only a tree the server made
  // in this project's worktrees folder is removed, through the repository
  // itself rather than through a tree an agent could have rewired.
  const gitops::Tree tree{s_.opts_.WorktreesDir, x.p.project_id, lane->worktree};
  const std::string branch = lane->branch;
  const store::PlanWork work = x.p.work ? *x.p.work : store::PlanWork{};
  if (x.p.pipeline == 2) ports_.Release(key);
  x.c = &x.pc.plan;
  auto r = x.outside(ctx, ExternalClaim{.kind = "remove_lane"}, [&]() -> Result<void> {
    killStrays(Context::Background(), scope);
    // A lane that never got a tree ends here, with its branch left alone.
    if (tree.dir.empty()) return {};
    if (auto w = gitops::RemoveTree(ctx, work.repo_key, tree); !w)
      log::warn("remove lane worktree", {{"err", w.error()}});
    // Follows the tree's removal because git refuses to delete a branch that is checked out in a
    // worktree. Failures here are logged and do not fail the call.
    if (auto w = gitops::WorkGit(ctx, work, {"branch", "-D", branch}); !w)
      log::warn("remove lane branch", {{"err", w.error()}});
    return {};
  });
  if (!r) return r;
  auto saved = s_.save(ctx, x);
  // Looks the lane up again by id and makes it current even when the save failed; if it is gone,
  // the plan's checkpoint stays current.
  if (Checkpoint* again = x.lane(task_id)) x.c = again;
  return saved;
}

}  // namespace morvalix::work
