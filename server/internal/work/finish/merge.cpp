// Merging a verified plan into the user's own checkout: the check that tells
// whether the merge can happen now, the merge itself, the rule that only one
// merge or merge check runs per repository at a time (the merge turn), and
// the clean-up that follows a merge in the background.
//
// Git never runs under the engine's lock: the check and the merge run under
// claims ("merge_check", "merge") outside it. The merge turn lives in
// merging_, guarded by the lock; waiters give it up on turnCv_ through the
// kernel, which reloads the plan after the wait, since anything may have
// changed it meanwhile.
#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/commitmsg/message.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/finish/finish.h"

namespace morvalix::work {

namespace {

// A merge, once started, runs to its own end even when the caller goes away.
constexpr auto kMergeLimit = 120s;
// The clean-up after a merge, and the storing of its warnings.
constexpr auto kMergeCleanupLimit = 120s;
constexpr auto kMergeWarningsLimit = 60s;
// How often a waiter looks at its context while a turn is held.
constexpr auto kTurnPoll = 50ms;

std::string jsonText(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

}  // namespace

Result<gitops::MergeCheck> Finish::checkMerge(const Context& ctx, const store::Plan& plan, std::string* folder) {
  gitops::MergeCheck check;
  if (plan.work && plan.work->merged) {
    check.reason = "already_merged";
    return check;
  }
  if (!plan.work || plan.status != store::kPlanVerified || plan.work->status != store::kPlanVerified) {
    check.reason = "plan_not_verified";
    return check;
  }
  auto target = s_.opts_.Store->Target(ctx, plan.thread_id);
  if (!target) return fail(target.error());
  *folder = target->path;
  auto checked = s_.opts_.CheckMerge(ctx, target->path, *plan.work);
  if (!checked) return fail(merge_error("merge_failed", jsonText(checked.error().message())));
  return *checked;
}

Result<void> Finish::waitMergeTurn(const Context& ctx, Tx& x) {
  return s_.waitWhile(ctx, x, turnCv_, kTurnPoll,
                      [&] { return x.p.work && merging_.contains(x.p.work->repo_key); });
}

void Finish::releaseMergeTurn(Held&, const std::string& key) {
  merging_.erase(key);
  turnCv_.notify_all();
}

Result<gitops::MergeCheck> Finish::MergeCheck(const Context& ctx, const std::string& plan_id) {
  Locked held = s_.hold();
  auto loaded = s_.load(ctx, plan_id);
  if (!loaded) return fail(loaded.error());
  Tx x(held, **loaded);
  // Only a verified plan's answer needs git: a merged or unfinished plan is
  // answered from its record, without a turn or a claim, so that a claim its
  // own work holds meanwhile does not turn this read into a refusal.
  if (!x.p.work || x.p.work->merged || x.p.status != store::kPlanVerified ||
      x.p.work->status != store::kPlanVerified) {
    std::string unused;
    return checkMerge(ctx, x.p, &unused);
  }
  if (auto r = waitMergeTurn(ctx, x); !r) return fail(r.error());
  const std::string key = x.p.work ? x.p.work->repo_key : std::string();
  merging_[key] = 1;
  struct Turn {
    Finish* s;
    Held& held;
    std::string key;
    ~Turn() { s->releaseMergeTurn(held, key); }
  } turn{this, x.held, key};

  const store::Plan copy = x.p;
  gitops::MergeCheck check;
  std::string folder;
  auto ran = x.outside(ctx, ExternalClaim{.kind = "merge_check"}, [&]() -> Result<void> {
    auto checked = checkMerge(ctx, copy, &folder);
    if (!checked) return fail(checked.error());
    check = std::move(*checked);
    return {};
  });
  std::optional<Error> err;
  if (!ran) err = ran.error();
  if (!x.stale) {
    // The claim is gone from the copy; the store learns it too.
    if (auto saved = s_.save(ctx, x); !saved) err = err ? Error::join(*err, saved.error()) : saved.error();
  }
  if (err) return fail(*err);
  return check;
}

Result<MergeResult> Finish::Merge(const Context& ctx, const std::string& plan_id) {
  Locked held = s_.hold();
  auto loaded = s_.load(ctx, plan_id);
  if (!loaded) return fail(loaded.error());
  Tx x(held, **loaded);
  if (auto r = waitMergeTurn(ctx, x); !r) return fail(r.error());
  Result<void> done;
  if (x.p.pipeline == 2 && x.p.work && x.p.work->merged) {
    done = {};
  } else if (x.p.pipeline == 2 && x.p.work && x.p.status == store::kPlanVerified) {
    done = autoMerge(ctx, x);
  } else {
    done = merge(ctx, x);
  }
  if (!done) return fail(done.error());
  auto stored = s_.opts_.Store->Plan(ctx, plan_id);
  if (!stored) return fail(stored.error());
  MergeResult out;
  if (stored->work && stored->work->merged) out.cleanup = stored->work->merged->cleanup;
  out.plan = std::move(*stored);
  return out;
}

Result<void> Finish::merge(const Context& /*caller: the merge runs detached from it*/, Tx& x) {
  if (!x.p.work) return fail(merge_error("plan_not_verified"));
  const std::string key = x.p.work->repo_key;
  if (merging_.contains(key) || x.pc.plan.claim) return fail(errClaimBusy());
  merging_[key] = 1;
  struct Turn {
    Finish* s;
    Held& held;
    std::string key;
    ~Turn() { s->releaseMergeTurn(held, key); }
  } turn{this, x.held, key};
  x.c = &x.pc.plan;

  // The caller may be an HTTP request that goes away; a merge half done in
  // the user's checkout must still finish or be undone.
  const Context detached = Context::Background().with_timeout(kMergeLimit);

  std::string message = evidenceText(x.pc.plan.qa, "merge_commit_message");
  if (message.empty()) message = x.plan.merge_commit_message;
  if (!message.empty()) message = commitmsg::Format(message, "", x.p.id, "");
  if (message.empty()) {
    message = "Merge " + x.p.work->branch + ": " + x.plan.summary + " [plan " + x.p.id + "]";
  }

  const store::Plan copy = x.p;
  std::string folder, branch, commit;
  auto ran = x.outside(detached, ExternalClaim{.kind = "merge"}, [&]() -> Result<void> {
    auto check = checkMerge(detached, copy, &folder);
    if (!check) return fail(check.error());
    if (!check->ok) {
      std::string detail = check->detail ? gitops::to_json(*check->detail) : std::string("null");
      return fail(merge_error(check->reason, std::move(detail)));
    }
    branch = check->branch;
    auto merged = s_.opts_.MergeCheckout(detached, folder, copy.work->branch, message);
    if (!merged) return fail(merge_error("merge_failed", jsonText(merged.error().message())));
    commit = std::move(*merged);
    return {};
  });
  if (!ran) {
    if (x.stale) return ran;
    if (auto saved = s_.save(detached, x); !saved) return fail(Error::join(ran.error(), saved.error()));
    return ran;
  }

  auto& work = *x.p.work;
  if (!branch.empty()) work.base_branch = branch;
  work.merged = store::WorkMerge{.commit = commit, .at = s_.now(), .cleanup = {}};
  work.merge.reset();
  x.pc.merge.reset();
  x.pc.merge_base.clear();
  if (auto saved = s_.save(detached, x); !saved) {
    return fail(merge_error("merge_failed", jsonText(saved.error().message())));
  }
  finishMerge(detached, folder, x);
  return {};
}

// A "merge" claim found at start-up: the server stopped while git worked in
// the user's checkout. The checkout is put right first; a merge that made
// its commit is recorded as done, anything else is left to the automatic
// merge's next attempt (or to the user's next merge).
Result<void> Finish::recoverMerge(const Context& ctx, Tx& x, const ExternalClaim& claim) {
  if (!x.p.work || x.p.work->merged) return {};
  auto target = s_.opts_.Store->Target(ctx, x.p.thread_id);
  if (!target) return fail(target.error());
  const std::string folder = target->path, branch = x.p.work->branch;
  gitops::RecoveredMerge found;
  auto ran = x.outside(ctx, claim, [&]() -> Result<void> {
    auto r = s_.opts_.RecoverMerge(ctx, folder, branch);
    if (!r) return fail(r.error());
    found = std::move(*r);
    return {};
  });
  if (!ran) return ran;
  // The claim is released in memory only; stored, it would keep every later
  // merge of the plan waiting for a merge that is long over.
  if (!found.merged) return s_.save(ctx, x);
  auto& work = *x.p.work;
  work.merged = store::WorkMerge{.commit = found.head, .at = s_.now(), .cleanup = {}};
  work.merge.reset();
  x.pc.merge.reset();
  x.pc.merge_base.clear();
  if (auto saved = s_.save(ctx, x); !saved) return saved;
  log::warn("merge recovered", {{"plan", x.p.id}, {"commit", found.head}});
  finishMerge(ctx, folder, x, {"merge_recovered: the merge was finished after a restart"});
  return {};
}

void Finish::finishMerge(const Context&, const std::string& folder, Tx& x, std::vector<std::string> warnings) {
  const store::PlanWork work = *x.p.work;
  const store::WorkMerge merged = *work.merged;
  const std::string plan_id = x.p.id;
  s_.planUpdated(x);
  s_.background([this, folder, work, merged, plan_id, warnings = std::move(warnings)]() mutable {
    const Context ctx = Context::Background().with_timeout(kMergeCleanupLimit);
    // Both removing the same trees at once would trip each other up.
    const auto cleaning = [&](Held& held) { return s_.handOff(&StageHandoffs::cleaning, held, plan_id); };
    if (!s_.lockedWait(ctx, turnCv_, kTurnPoll, cleaning)) return;
    if (s_.opts_.CheckNotes) {
      if (auto r = s_.opts_.CheckNotes(ctx); !r) warnings.push_back("notes_merge_check: " + r.error().message());
    }
    auto removed = gitops::CleanupPlanMerge(ctx, folder, s_.opts_.WorktreesDir, work);
    warnings.insert(warnings.end(), removed.begin(), removed.end());
    saveMergeWarnings(plan_id, merged, warnings);
  });
}

void Finish::saveMergeWarnings(const std::string& plan_id, const store::WorkMerge& merged,
                                const std::vector<std::string>& warnings) {
  const Context ctx = Context::Background().with_timeout(kMergeWarningsLimit);
  for (const auto& w : warnings) log::warn("merge cleanup", {{"plan", plan_id}, {"detail", w}});
  if (warnings.empty()) return;
  Locked held = s_.hold();
  if (s_.closed_) return;
  auto loaded = s_.load(ctx, plan_id);
  if (!loaded) return;
  Tx x(held, **loaded);
  // A later merge replaced this one: its warnings are not these.
  if (!x.p.work || !x.p.work->merged || x.p.work->merged->commit != merged.commit) return;
  x.p.work->merged->cleanup = warnings;
  if (auto saved = s_.save(ctx, x); !saved) {
    log::error("save merge cleanup", {{"plan", plan_id}, {"err", saved.error()}});
    return;
  }
  s_.planUpdated(x);
}

}  // namespace morvalix::work
