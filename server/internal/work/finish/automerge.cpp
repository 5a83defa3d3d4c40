// Automatic merges of verified pipeline-2 plans: a merge that cannot happen
// yet leaves the plan verified with a visible waiting state and is retried
// with a growing delay (30 s doubling to 600 s, back to 30 s whenever some
// waiting state changes); a busy repository only arms the retry; a conflict
// with the user's branch sends the plan back to work with the base to merge
// into the next lane.
//
// Everything here runs with mu_ held. The retry timer's callback takes no
// lock and only wakes the dispatcher, whose next pass calls retryMerges.
#include <algorithm>

#include "common/jsonread/parse.h"
#include "common/text/text.h"
#include "common/log/log.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/finish/finish.h"

namespace morvalix::work {

namespace {

constexpr auto kMergeRetryFirst = 30s;
constexpr auto kMergeRetryMost = 600s;

// The waiting state a failed attempt leaves, from its error.
store::MergeState waitingState(const Error& err) {
  store::MergeState state{.status = "waiting", .reason = "merge_failed"};
  const auto* merge = err.detail<MergeError>();
  if (merge == nullptr) return state;
  state.reason = merge->code;
  if (merge->detail_json.empty()) return state;
  auto v = jsonread::parse(merge->detail_json);
  if (!v || !v->is_object()) return state;
  auto text = [&](const char* key) {
    auto it = v->find(key);
    return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  state.current = text("current");
  state.expected = text("expected");
  if (auto it = v->find("files"); it != v->end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_string()) state.files.push_back(f.get<std::string>());
    }
  }
  return state;
}

}  // namespace

Result<void> Finish::autoMerge(const Context& ctx, Tx& x) {
  if (auto r = attemptMerge(ctx, x); !r) return r;
  return startClosing(ctx, x);
}

Result<void> Finish::attemptMerge(const Context& ctx, Tx& x) {
  if (!x.p.work || x.p.work->merged) return {};
  auto merged = merge(ctx, x);
  if (x.stale) return merged;
  if (!merged && merged.error().is(ErrClaimBusyMark)) {
    scheduleMerges(x.held);
    return {};
  }
  if (merged || (x.p.work && x.p.work->merged)) return merged;
  store::MergeState state = waitingState(merged.error());
  if (state.reason == "merge_conflict") return mergeConflict(ctx, x, state.files);
  return waitMerge(ctx, x, state);
}

Result<void> Finish::waitMerge(const Context& ctx, Tx& x, const store::MergeState& state) {
  if (!x.p.work) x.p.work = store::PlanWork{};
  const bool changed = x.p.work->merge != state;
  x.p.work->merge = state;
  if (changed) {
    mergeDelay_ = std::chrono::nanoseconds::zero();
    if (auto r = s_.save(ctx, x); !r) return r;
    s_.planUpdated(x);
  }
  scheduleMerges(x.held);
  return {};
}

void Finish::scheduleMerges(Held&) {
  if (s_.closed_ || mergeTimer_) return;
  const auto delay = std::max<std::chrono::nanoseconds>(mergeDelay_, kMergeRetryFirst);
  mergeRetryAt_ = s_.now() + delay;
  // The gate keeps a late callback from reaching a service already gone.
  auto gate = s_.callbacks_;
  mergeTimer_ = s_.opts_.Clock->AfterFunc(delay, [this, gate] {
    if (!gate->enter()) return;
    s_.schedule().Wake();
    gate->leave();
  });
}

Result<void> Finish::retryMerges(const Context& ctx, Held& held) {
  if (s_.closed_ || !mergeRetryAt_ || s_.now() < *mergeRetryAt_) return {};
  mergeRetryAt_.reset();
  if (mergeTimer_) {
    mergeTimer_->Stop();
    mergeTimer_.reset();
  }
  auto pending = s_.opts_.Store->PendingMerges(ctx);
  if (!pending) {
    scheduleMerges(held);
    return fail(pending.error());
  }
  bool progress = false;
  for (const auto& listed : *pending) {
    if (listed.pipeline != 2 || (listed.work && listed.work->merged)) continue;
    auto loaded = s_.load(ctx, listed.id);
    if (!loaded) {
      log::warn("automatic merge", {{"plan", listed.id}, {"err", loaded.error()}});
      scheduleMerges(held);
      continue;
    }
    Tx x(held, **loaded);
    if (!x.p.work || x.p.work->merged) continue;
    const std::optional<store::MergeState> before = x.p.work->merge;
    if (auto r = autoMerge(ctx, x); !r) {
      log::warn("automatic merge", {{"plan", listed.id}, {"err", r.error()}});
      scheduleMerges(held);
    }
    if (x.p.work && (x.p.work->merged || x.p.work->merge != before)) progress = true;
  }
  backOffMerges(held, progress);
  return {};
}

void Finish::backOffMerges(Held& held, bool progress) {
  if (progress) {
    mergeDelay_ = std::chrono::nanoseconds::zero();
  } else {
    mergeDelay_ = std::min<std::chrono::nanoseconds>(
        2 * std::max<std::chrono::nanoseconds>(mergeDelay_, kMergeRetryFirst), kMergeRetryMost);
  }
  if (mergeTimer_) {
    mergeTimer_->Stop();
    mergeTimer_.reset();
    scheduleMerges(held);
  }
}

Result<void> Finish::mergeConflict(const Context& ctx, Tx& x, const std::vector<std::string>& files) {
  auto active = s_.opts_.Store->PlansIn(ctx, {"working", "blocked"});
  if (!active) return fail(active.error());
  const std::string key = x.p.work ? x.p.work->repo_key : std::string();
  bool busy = false;
  for (const auto& listed : *active) {
    if (listed.id == x.p.id || key.empty()) continue;
    auto other = s_.opts_.Store->PlanForWork(ctx, listed.id);
    if (!other) return fail(other.error());
    if (other->work && other->work->repo_key == key) {
      busy = true;
      break;
    }
  }
  if (busy) return waitMerge(ctx, x, store::MergeState{.status = "waiting", .reason = "repo_busy", .files = files});

  auto base = gitops::WorkGit(ctx, *x.p.work, {"rev-parse", "refs/heads/" + x.p.work->base_branch});
  if (!base) return fail(base.error().wrap("merge conflict: base commit"));
  x.c = &x.pc.plan;
  x.pc.merge_base = *base;
  x.p.work->merge.reset();
  x.p.status = "working";
  x.p.work->status = "working";
  const std::string detail = "integration_conflict: " + text::join(files, ", ") + "\nUpdate the plan branch to base " + *base +
                             ". Route to Developer to resolve the conflict; the system will merge this base into "
                             "the task worktree before the developer starts.";
  return s_.lead().Block(ctx, x, "merge_conflict", detail);
}

Result<void> Finish::prepareCheckoutFix(const Context& ctx, Tx& x) {
  if (x.pc.merge_base.empty()) return {};
  const store::PlanWork tree = treeWork(*x.p.work, *x.c);
  std::vector<std::string> args = gitops::merge_args();
  args.insert(args.end(), {"merge", "--no-commit", "--no-ff", x.pc.merge_base});
  auto merged = gitops::WorkGit(ctx, tree, args);
  if (merged) return {};
  // Conflicts stay in the lane for the developer to resolve.
  auto unmerged = gitops::WorkGit(ctx, tree, {"diff", "--name-only", "--diff-filter=U"});
  if (unmerged && !unmerged->empty()) return {};
  return fail(merged.error().wrap("merge the checkout's base"));
}

}  // namespace morvalix::work
