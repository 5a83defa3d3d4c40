// External claims: a long step runs outside the engine's lock while its
// checkpoint records the claim; its result counts only when the plan did not
// change meanwhile. After a restart the recorded claims tell recovery what to
// undo. The kernel's other waits live here too, the only places besides the
// claims that give the lock up: a merge turn, a plan's clean-up and the
// undoing of a failed tree creation, each reloading what it works on.
#include <thread>

#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/finish/finish.h"
#include "server/internal/work/lanes/lanes.h"
#include "server/internal/work/schedule/schedule.h"

namespace morvalix::work {

namespace {

// Undoing a failed creation outlives the request that started it.
constexpr auto kDiscardLimit = 60s;
// How often a waiter looks whether a plan's clean-up has ended.
constexpr auto kCleanupPoll = 20ms;

}  // namespace

// The claimed tree's work record as far as its clean-up needs it.
store::PlanWork claimTree(const ExternalClaim& claim) {
  store::PlanWork w;
  auto v = jsonread::parse(claim.tree);
  if (!v || !v->is_object()) return w;
  auto text = [&](const char* key) {
    auto it = v->find(key);
    return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  w.worktree = text("worktree");
  w.branch = text("branch");
  w.base_branch = text("base_branch");
  w.status = text("status");
  return w;
}

bool Service::sameCheckpoint(const Checkpoint& a, const Checkpoint& b) { return encode(a) == encode(b); }

Result<void> Tx::outside(const Context& ctx, ExternalClaim claim, const std::function<Result<void>()>& step) {
  return held.svc_->outside(ctx, *this, std::move(claim), step);
}

Result<void> Tx::unlocked(const std::function<Result<void>()>& step,
                          const std::function<bool(Execution& fresh)>& still) {
  return held.svc_->unlocked(*this, step, still);
}

Result<void> Service::outside(const Context& ctx, Tx& x, ExternalClaim claim,
                              const std::function<Result<void>()>& step) {
  if (x.stale) return fail(errClaimLost());
  if (x.c->claim) return fail(errClaimBusy());
  if (claim.id.empty()) claim.id = opts_.NewID();
  x.c->claim = claim;
  if (auto saved = save(ctx, x); !saved) {
    x.c->claim.reset();
    return saved;
  }
  ++unlocks_;
  const std::string plan_id = x.p.id;
  ++claimsRunning_[plan_id];
  Result<void> result = x.held.away(step);
  if (--claimsRunning_[plan_id] == 0) claimsRunning_.erase(plan_id);
  Result<void> finished = finishExternal(x, result);
  if (!x.stale && ctx.err()) {
    // The caller went away while the step ran (a page's request given up):
    // its own save would fail on its context, and the stored claim would then
    // refuse every later step and check of the plan until a restart. The
    // release is stored here; what the step found is still the caller's.
    (void)save(ctx.without_cancel().with_timeout(kOperationTimeout), x);
  }
  if (!claimsRunning_.contains(plan_id) && cleanupDeferred_.erase(plan_id) > 0) {
    // The clean-up asked for while git worked in the plan's trees runs now.
    const Context own = Context::Background().with_timeout(kOperationTimeout);
    if (auto loaded = load(own, plan_id)) {
      Tx fresh(x.held, **loaded);
      lanes_->cleanupPlan(fresh);
    } else {
      log::error("plan cleanup", {{"plan", plan_id}, {"err", loaded.error()}});
    }
  }
  return finished;
}

bool Service::deferCleanup(Held&, const std::string& plan_id) {
  if (!claimsRunning_.contains(plan_id)) return false;
  cleanupDeferred_.insert(plan_id);
  return true;
}

Result<void> Service::unlocked(Tx& x, const std::function<Result<void>()>& step,
                               const std::function<bool(Execution& fresh)>& still) {
  if (x.stale) return fail(errClaimLost());
  const std::string task_id = x.c->task_id;
  const bool on_plan = x.c == &x.pc.plan;
  ++unlocks_;
  Result<void> result = x.held.away(step);
  // The caller's cancellation must not cut the acceptance short.
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  auto loaded = load(ctx, x.p.id);
  if (!loaded) {
    x.stale = true;
    return fail(Error::join(errClaimLost(), loaded.error()));
  }
  Execution& fresh = **loaded;
  if (closed_ || fresh.p.status != x.p.status || fresh.p.revision != x.p.revision || !still(fresh)) {
    x.stale = true;
    return fail(errClaimLost());
  }
  adoptState(x, fresh);
  x.c = on_plan ? &x.pc.plan : x.lane(task_id);
  if (x.c == nullptr) x.c = &x.pc.plan;
  return result;
}

Result<void> Service::waitWhile(const Context& ctx, Tx& x, std::condition_variable& cv,
                                std::chrono::nanoseconds poll, const std::function<bool()>& busy) {
  while (busy()) {
    x.held.wait(cv, poll);
    if (auto e = ctx.err()) return fail(*e);
    auto loaded = load(ctx, x.p.id);
    if (!loaded) return fail(loaded.error());
    const std::string task_id = x.c != nullptr && x.c != &x.pc.plan ? x.c->task_id : std::string();
    adoptState(x, **loaded);
    x.c = task_id.empty() ? &x.pc.plan : x.lane(task_id);
    if (x.c == nullptr) x.c = &x.pc.plan;
  }
  return {};
}

bool Service::lockedWait(const Context& ctx, std::condition_variable& cv, std::chrono::nanoseconds poll,
                         const std::function<bool(Held&)>& busy) {
  Locked held = hold();
  while (busy(held)) {
    if (closed_ || ctx.done()) return false;
    held.held().wait(cv, poll);
  }
  return true;
}

Result<void> Service::waitCleanup(const Context& ctx, Held& held, const std::string& plan_id) {
  // The lock is given up only between looks, so the clean-up's own end
  // (which takes it) can get through.
  while (lanes_->cleaning(held, plan_id) && !ctx.done()) {
    held.away([] { std::this_thread::sleep_for(kCleanupPoll); });
  }
  if (auto err = ctx.err()) return fail(*err);
  return {};
}

Result<void> Service::discardCreation(const Context&, Tx& x, const ExternalClaim& claim,
                                      const Error& cause) {
  const Context own = Context::Background().with_timeout(kDiscardLimit);
  const store::PlanWork tree = claimTree(claim);
  const std::string dir = opts_.WorktreesDir;
  auto removed = x.held.away([&] { return gitops::CleanupCreating(own, claim.source, dir, tree); });
  if (!removed) {
    // The claim stays stored: recovery after a restart removes the tree again.
    log::warn("cleanup creating worktree", {{"plan", x.p.id}, {"err", removed.error()}});
    return fail(Error::join(cause, removed.error()));
  }
  auto loaded = load(own, x.p.id);
  if (!loaded) return fail(Error::join(cause, loaded.error()));
  Tx fresh(x.held, **loaded);
  std::optional<Error> lastSave;
  for (Checkpoint* c : checkpoints(fresh.pc)) {
    if (!c->claim || c->claim->id != claim.id) continue;
    c->claim.reset();
    c->step = "admit";
    fresh.c = &fresh.pc.plan;
    if (c != &fresh.pc.plan) {
      if (x.stale) {
        // The plan changed meanwhile: the task gets a new lane when its turn comes.
        fresh.pc.lanes.erase(std::string(c->task_id));
      } else {
        c->step = "creating";
        fresh.c = c;
      }
    }
    if (auto saved = save(own, fresh); !saved) lastSave = saved.error();
    break;  // one checkpoint holds a claim id
  }
  if (!x.stale) {
    const bool on_plan = fresh.c == &fresh.pc.plan;
    const std::string task_id = on_plan ? std::string() : fresh.c->task_id;
    adoptState(x, fresh);
    x.c = on_plan ? &x.pc.plan : x.lane(task_id);
    if (x.c == nullptr) x.c = &x.pc.plan;
  }
  if (lastSave) return fail(Error::join(cause, *lastSave));
  return fail(cause);
}

Result<void> Service::finishExternal(Tx& x, const Result<void>& step_result) {
  // The caller's cancellation must not cut the acceptance short.
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  const std::string task_id = x.c->task_id;
  const bool on_plan = x.c == &x.pc.plan;
  auto loaded = load(ctx, x.p.id);
  if (!loaded) {
    x.stale = true;
    return fail(Error::join(errClaimLost(), loaded.error()));
  }
  ExecutionPtr fresh = std::move(*loaded);
  Checkpoint* counterpart = on_plan ? &fresh->pc.plan : fresh->lane(task_id);
  const bool valid = !closed_ && counterpart != nullptr && fresh->p.status == x.p.status &&
                     fresh->p.revision == x.p.revision && sameCheckpoint(*counterpart, *x.c);
  if (!valid) {
    const ExternalClaim held = *x.c->claim;
    x.stale = true;
    log::warn("work claim lost", {{"plan", x.p.id}, {"kind", held.kind}});
    Tx f(x.held, *fresh);
    std::optional<Error> saveErr;
    if (held.tree.empty() && counterpart != nullptr && counterpart->claim && counterpart->claim->id == held.id) {
      counterpart->claim.reset();
      fresh->c = counterpart;
      if (f.p.status == "working" || f.p.status == "blocked") schedule_->SetWaiting(f, *counterpart, "capacity");
      if (auto saved = save(ctx, f); !saved) saveErr = saved.error();
    }
    if (saveErr) return fail(Error::join(errClaimLost(), *saveErr));
    return fail(errClaimLost());
  }
  counterpart->claim.reset();
  adoptState(x, *fresh);
  x.c = on_plan ? &x.pc.plan : x.lane(task_id);
  if (x.c == nullptr) x.c = &x.pc.plan;
  for (const auto& [id, lane] : x.pc.lanes) {
    if (lane.integration == "queued") {
      schedule_->Wake();
      break;
    }
  }
  return step_result;
}

void Service::adoptState(Execution& x, Execution& fresh) {
  // The held lane records stay where they are, so pointers into them held by
  // the caller keep working; they take the fresh content.
  auto held_lanes = std::move(x.pc.lanes);
  auto fresh_lanes = std::move(fresh.pc.lanes);
  x.pc = std::move(fresh.pc);
  x.pc.lanes.clear();
  for (auto& [id, lane] : fresh_lanes) {
    auto node = held_lanes.extract(id);
    if (node) {
      node.mapped() = std::move(lane);
      x.pc.lanes.insert(std::move(node));
    } else {
      x.pc.lanes.emplace(id, std::move(lane));
    }
  }
  x.p = std::move(fresh.p);
  x.plan = std::move(fresh.plan);
  x.roleCheck.reset();
  x.recoveringStall = false;
}

Result<void> Service::recoverExternal(const Context& ctx, Tx& x) {
  if (!x.p.work) return {};
  std::vector<std::string> claimed;  // "" for the plan checkpoint
  for (Checkpoint* c : checkpoints(x.pc)) {
    if (c->claim) claimed.push_back(c == &x.pc.plan ? std::string() : c->task_id);
  }
  std::optional<Error> first;
  for (const auto& id : claimed) {
    Checkpoint* c = id.empty() ? &x.pc.plan : x.lane(id);
    if (c == nullptr || !c->claim) continue;
    if (auto r = recoverClaim(ctx, x, *c); !r && !first) first = r.error();
    if (x.stale) break;
  }
  x.c = &x.pc.plan;
  if (first) return fail(*first);
  return {};
}

Result<void> Service::recoverClaim(const Context& ctx, Tx& x, Checkpoint& c) {
  x.c = &c;
  const ExternalClaim claim = *c.claim;
  c.claim.reset();
  const bool on_plan = &c == &x.pc.plan;
  const std::string task_id = c.task_id;
  if (!claim.tree.empty()) {
    const store::PlanWork tree = claimTree(claim);
    const std::string dir = opts_.WorktreesDir;
    ExternalClaim again = claim;
    auto cleaned = x.outside(ctx, again, [&]() -> Result<void> {
      return gitops::CleanupCreating(ctx, claim.source, dir, tree);
    });
    if (!cleaned) return cleaned;
    if (on_plan) {
      x.pc.plan.step = "admit";
      x.c = &x.pc.plan;
    } else {
      // The task is ready again and gets a new lane.
      x.pc.lanes.erase(task_id);
      x.c = &x.pc.plan;
    }
  }
  if ((claim.kind == "integrate" || claim.kind == "sync") && !planEnded(x.p.status)) {
    // The server stopped while git merged: the tree is put back to where it
    // was before the step (a merge into the plan branch that made its commit
    // is taken back to the commit's first parent, or to the lane's base for
    // a fast-forward; a lane's sync is undone, its stashed work restored)
    // and the step runs again from the recovered checkpoint.
    const store::PlanWork plan = x.p.work.value_or(store::PlanWork{});
    const store::PlanWork tree = treeWork(plan, c);
    const bool plan_tree = claim.kind == "integrate";
    const std::string branch = c.worktree.empty() ? std::string() : c.branch;
    const std::string base = c.base;
    auto undone = x.outside(ctx, ExternalClaim{.id = claim.id, .kind = claim.kind}, [&]() -> Result<void> {
      if (plan_tree) {
        if (auto r = gitops::WorkGit(ctx, plan, {"reset", "--hard", "--quiet"}); !r) return fail(r.error());
        if (branch.empty()) return {};
        auto lane = gitops::WorkGit(ctx, plan, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch});
        if (!lane) return {};
        // Not merged: the plan branch is as it was.
        if (!gitops::WorkGit(ctx, plan, {"merge-base", "--is-ancestor", *lane, "HEAD"})) return {};
        auto head = gitops::WorkGit(ctx, plan, {"rev-parse", "HEAD"});
        if (!head) return fail(head.error());
        const std::string before = *head == *lane ? base : *head + "^1";
        if (before.empty() || *head == base) return {};
        if (auto r = gitops::WorkGit(ctx, plan, {"reset", "--hard", "--quiet", before}); !r) return fail(r.error());
        return {};
      }
      if (!gitops::WorkGit(ctx, tree, {"rev-parse", "--quiet", "--verify", "MERGE_HEAD"})) return {};
      if (auto r = gitops::WorkGit(ctx, tree, {"merge", "--abort"}); !r) return fail(r.error());
      return {};
    });
    if (!undone) return undone;
  }
  if (claim.kind == "prepare") x.c->step.clear();
  if (auto saved = save(ctx, x); !saved) return saved;
  if (claim.kind == "merge" && on_plan) {
    x.c = &x.pc.plan;
    if (auto r = finish_->recoverMerge(ctx, x, claim); !r) return r;
  }
  if (claim.kind == "prepare" && (x.p.status == "ready" || (x.p.status == "invalid" && roleInvalid(x)))) {
    return schedule_->restartPlan(ctx, x);
  }
  return {};
}

}  // namespace morvalix::work
