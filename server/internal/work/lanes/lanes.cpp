// A lane catching up with the plan branch once the tasks it depends on are
// integrated, and a lane a follow-up took over moving to its new task.
#include <filesystem>

#include "common/text/text.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lanes/lanes.h"

namespace morvalix::work {

namespace {

constexpr std::string_view kConflictLine = "\nThe plan branch was merged into your lane; resolve the conflicts in: ";

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

Result<bool> Lanes::syncLane(const Context& ctx, Tx& x, const contract::Task& task) {
  Checkpoint* lane = x.c;
  std::vector<std::string> deps = task.depends_on;
  deps.insert(deps.end(), lane->after.begin(), lane->after.end());
  if (x.p.pipeline != 2 || lane == &x.pc.plan || deps.empty()) return false;
  for (const auto& dep : deps) {
    const store::AgentTask* t = x.task(dep);
    if (t == nullptr || t->status != "done") {
      auto r = markWaiting(s_, ctx, x, lane->task_id, "dependency");
      x.c = lane;
      if (!r) return fail(r.error());
      return true;
    }
  }
  const store::PlanWork plan = *x.p.work;
  const store::PlanWork work = treeWork(plan, *lane);
  const std::string base = lane->base;
  // The plan branch may bring thousands of files into the lane: the merge
  // runs outside the lock, under the lane's claim, and counts only when the
  // lane did not change meanwhile.
  std::string head;
  std::vector<std::string> files;
  bool setup_changed = false;
  auto ran = x.outside(ctx, ExternalClaim{.kind = "sync"}, [&]() -> Result<void> {
    auto read = gitops::WorkGit(ctx, plan, {"rev-parse", "HEAD"});
    if (!read) return fail(read.error());
    head = *read;
    if (head == base) return {};
    if (auto staged = gitops::WorkGit(ctx, work, {"add", "-A"}); !staged) return fail(staged.error());
    auto args = gitops::merge_args();
    for (const char* a : {"merge", "--autostash", "--no-edit"}) args.emplace_back(a);
    args.push_back(head);
    auto merged = gitops::WorkGit(ctx, work, args);
    auto unmerged = gitops::WorkGit(ctx, work, {"diff", "--name-only", "--diff-filter=U"});
    if (!unmerged) {
      if (!merged) return fail(Error::join(merged.error(), unmerged.error()));
      return fail(unmerged.error());
    }
    files = lines(*unmerged);
    if (!merged && files.empty()) return fail(merged.error());
    auto changed = setupInputsChanged(ctx, work, base);
    if (!changed) return fail(changed.error());
    setup_changed = *changed;
    return {};
  });
  if (!ran) {
    if (x.stale) return fail(ran.error());
    // The step failed on its own: the claim's release is stored, the lane
    // stays as it was.
    if (auto saved = s_.save(ctx, x); !saved) return fail(Error::join(ran.error(), saved.error()));
    return fail(ran.error());
  }
  lane = x.c;
  lane->after.clear();
  if (head != base) {
    if (!files.empty()) {
      // The merge stays in progress: the developer run that follows resolves it.
      lane->feedback = std::string(text::trim_space(lane->feedback + std::string(kConflictLine) + text::join(files, ", ")));
    }
    if (setup_changed) {
      if (lane->worktree.empty()) {
        x.p.work->setup_ok = false;
      } else {
        lane->setup_ok = false;
      }
    }
    lane->base = head;
  }
  if (auto r = s_.save(ctx, x); !r) return fail(r.error());
  return false;
}

Result<void> Lanes::adoptLane(const Context& ctx, Tx& x) {
  Checkpoint* lane = x.c;
  if (!lane->worktree.empty() && x.p.work) {
    store::Plan moving = x.p;
    moving.id = std::filesystem::path(x.p.work->worktree).filename().string();
    moving.work = treeWork(*moving.work, *lane);
    auto moved = gitops::RelocateLane(ctx, s_.opts_.WorktreesDir, moving, lane->task_id);
    if (!moved) {
      x.c = &x.pc.plan;
      return s_.lead().Block(ctx, x, "environment", moved.error().message());
    }
    lane->worktree = moved->worktree;
    lane->git_dir = moved->git_dir;
    lane->branch = moved->branch;
  }
  lane->step = "developer";
  // The tree has moved: its new place is stored before the step goes on, so a
  // restart never looks for the lane where it was.
  if (auto r = s_.save(ctx, x); !r) return fail(r.error());
  return s_.resume(ctx, x);
}

// The lane steps of the step table: a tree being made, a lane being adopted;
// the dispatcher's pass over a plan whose lanes run: the finished ones
// integrated, the plan's tasks finished once all are, a replan launched once
// its lanes drained; and what the other stages hand the lanes inside their
// own operations.

std::unique_ptr<Stage> Lanes::stage() {
  using S = Service;
  static constexpr auto tasks = [](S& s, const Context& ctx, Tx& x) -> Result<void> {
    if (auto r = s.lanes_->Integrate(ctx, x); !r) return r;
    return s.lanes_->finishTasks(ctx, x);
  };
  std::vector<StageStep> steps{
      {"adopt", kBothPipelines, [](S& s, const Context& ctx, Tx& x) { return s.lanes_->adoptLane(ctx, x); }},
      {"tasks", kBothPipelines, nullptr, nullptr, tasks},
      {"replan_wait", kBothPipelines, nullptr, nullptr,
       [](S& s, const Context& ctx, Tx& x) -> Result<void> {
         if (auto r = s.lanes_->Integrate(ctx, x); !r) return r;
         if (!s.lanes_->replanDrained(x)) return {};
         if (auto r = s.lanes_->launchReplan(ctx, x); !r) {
           x.pc.plan.step = "tasks";
           x.c = &x.pc.plan;
           return r;
         }
         return {};
       }},
  };
  StageOthers others;
  // Pipeline 2's plan steps past its tasks go on as the plan's own
  // checkpoint once nothing runs on it; pipeline 1's integrate as at "tasks".
  others.advance = [](S& s, const Context& ctx, Tx& x) -> Result<void> {
    if (x.p.pipeline != 2) return tasks(s, ctx, x);
    x.c = &x.pc.plan;
    if (x.c->run_id.empty() && x.c->verify_id.empty() && !x.c->blocked && x.p.status == "working") {
      return s.resume(ctx, x);
    }
    return {};
  };
  others.recover = [](S& s, const Context&, Tx& x) { return s.lanes_->restorePorts(x); };
  StageHandoffs handoffs;
  handoffs.prepareProject = [](S& s, const Context& ctx, Tx& x, const std::string& folder) {
    return s.lanes_->prepareProject(ctx, x, folder);
  };
  handoffs.removeDropped = [](S& s, Tx& x, const std::vector<Checkpoint>& lanes) {
    s.lanes_->removeDropped(x, lanes);
  };
  handoffs.collectEnded = [](S& s, const Context& ctx, Held& held, std::vector<ExecutionPtr> ended) {
    s.lanes_->collectEnded(ctx, held, std::move(ended));
  };
  handoffs.integrated = [](S& s, const Context& ctx, Tx& x, const std::string& word) {
    return s.lanes_->integrated(ctx, x, word);
  };
  handoffs.integrationVerified = [](S& s, const Context& ctx, Tx& x, const VerifyResult& result) {
    return s.lanes_->integrationVerified(ctx, x, result);
  };
  handoffs.prepareIntegrationFix = [](S& s, const Context& ctx, Tx& x) {
    return s.lanes_->prepareIntegrationFix(ctx, x);
  };
  handoffs.finishTasks = [](S& s, const Context& ctx, Tx& x) { return s.lanes_->finishTasks(ctx, x); };
  handoffs.removeLane = [](S& s, const Context& ctx, Tx& x) { return s.lanes_->removeLane(ctx, x); };
  handoffs.syncLane = [](S& s, const Context& ctx, Tx& x, const contract::Task& task) {
    return s.lanes_->syncLane(ctx, x, task);
  };
  handoffs.allocatePort = [](S& s, const Context& ctx, const std::string& key, std::int64_t preferred,
                             const CleanupScope& scope) { return s.lanes_->allocatePort(ctx, key, preferred, scope); };
  handoffs.reopenTask = [](S& s, const Context& ctx, Tx& x, const reports::LeadRoute& route) {
    return s.lanes_->reopenTask(ctx, x, route);
  };
  handoffs.replan = [](S& s, const Context& ctx, Tx& x) { return s.lanes_->replan(ctx, x); };
  handoffs.launchReplan = [](S& s, const Context& ctx, Tx& x) { return s.lanes_->launchReplan(ctx, x); };
  handoffs.cleanupPlan = [](S& s, Tx& x) { s.lanes_->cleanupPlan(x); };
  handoffs.cleaning = [](S& s, Held& held, const std::string& plan_id) {
    return s.lanes_->cleaning(held, plan_id);
  };
  return std::make_unique<Stage>(s_, std::move(steps), others, handoffs);
}

}  // namespace morvalix::work
