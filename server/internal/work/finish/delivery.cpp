// The end of a plan's work: the final check of the plan tree (clean, at the
// last recorded commit), the delivery record, the budget, and the secret gate
// over everything the plan changed since its base commit.
#include <algorithm>

#include "common/log/log.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/finish/finish.h"

namespace morvalix::work {

Result<void> cleanDelivery(const Context& ctx, const store::PlanWork& work) {
  auto status = gitops::WorkGit(ctx, work, {"status", "--porcelain"});
  if (!status) return fail(status.error());
  if (!status->empty()) return fail("uncommitted_final_changes: " + *status);
  auto head = gitops::WorkGit(ctx, work, {"rev-parse", "HEAD"});
  if (!head) return fail(head.error());
  if (!work.commits.empty() && *head == work.commits.back().sha) return {};
  return fail("unexpected_final_head: " + *head);
}

// The finish's runs in the step table: the closing summary's, and any run of
// a pipeline-2 plan already over, which only lets its call go; and what the
// other stages hand the finish inside their own operations.
std::unique_ptr<Stage> Finish::stage() {
  StageOthers others;
  others.planRunEnded = [](Service& s, const Context& ctx, Tx& x, const runs::RoleEnd& end) {
    if (!s.finish_->closingEnded(ctx, x, end)) return false;
    if (planEnded(x.p.status)) s.handOff(&StageHandoffs::cleanupPlan, x);
    return true;
  };
  others.runEnded = [](Service& s, const Context& ctx, Tx& x, const runs::RoleEnd& end) {
    if (x.p.pipeline != 2 || !planEnded(x.p.status)) return false;
    s.finish_->terminalRoleEnded(ctx, x, end.RunID);
    s.handOff(&StageHandoffs::cleanupPlan, x);
    return true;
  };
  // A verified plan's merge is scheduled again and its closing taken back; a
  // failed pipeline-2 plan that never got to work still gets its closing.
  others.recover = [](Service& s, const Context& ctx, Tx& x) -> Result<void> {
    if (!x.p.work) {
      if (x.p.pipeline != 2 || x.p.status != store::kPlanFailed) return {};
      x.p.work = store::PlanWork{};
      x.p.work->status = x.p.status;
    }
    if (x.p.pipeline == 2 && x.p.status == store::kPlanVerified && !x.p.work->merged) {
      s.finish_->scheduleMerges(x.held);
    }
    return s.finish_->recoverClosing(ctx, x);
  };
  // A closing run's events are the closing's; a settled plan may start its
  // closing once its last call has drained.
  others.planEvent = [](Service& s, const Context& ctx, Tx& x, const contract::Envelope& e) {
    return s.finish_->observeClosing(ctx, x, e);
  };
  others.runDone = [](Service& s, const Context& ctx, Tx& x, bool active) { s.finish_->closeDrained(ctx, x, active); };
  StageHandoffs handoffs;
  handoffs.retryMerges = [](Service& s, const Context& ctx, Held& held) { return s.finish_->retryMerges(ctx, held); };
  handoffs.prepareCheckoutFix = [](Service& s, const Context& ctx, Tx& x) {
    return s.finish_->prepareCheckoutFix(ctx, x);
  };
  return std::make_unique<Stage>(s_, std::vector<StageStep>{}, others, handoffs);
}
std::optional<timefmt::Time> Service::mergeRetryAt() {
  Locked held = hold();
  return finish_->mergeRetryAt(held);
}
bool Service::closingTimerArmed(const std::string& closing_id) {
  Locked held = hold();
  return finish_->closingTimerArmed(held, closing_id);
}

Result<void> Finish::Verified(const Context& ctx, Tx& x) {
  // A lead triage under way may still add work; the walk resumes after it.
  if (x.p.messages && std::ranges::any_of(*x.p.messages, [](const store::PlanMessage& m) {
        return m.status == store::kMessageTriaging;
      })) {
    return s_.save(ctx, x);
  }
  const store::PlanWork work = *x.p.work;
  const std::string base = x.p.base_commit.value_or("");
  std::string diffstat;
  auto checked = x.outside(ctx, ExternalClaim{.kind = "delivery"}, [&]() -> Result<void> {
    if (auto clean = cleanDelivery(ctx, work); !clean) return clean;
    auto stat = gitops::WorkGit(ctx, work, {"diff", "--stat", base, "HEAD", "--"});
    if (!stat) return fail(stat.error());
    diffstat = std::move(*stat);
    return {};
  });
  if (!checked) return s_.lead().Block(ctx, x, "environment", checked.error().message());

  Checkpoint& c = *x.c;
  auto& w = *x.p.work;
  {
    json::Writer out;
    out.begin_object().member("branch", w.branch).key("commits").begin_array();
    for (const auto& commit : w.commits) store::write_json(out, commit);
    out.end_array().member("diffstat", diffstat).key("tests").begin_object();
    for (const auto& [profile, r] : c.final) {
      out.key(profile);
      contract::write(out, r);
    }
    out.end_object().end_object();
    w.final_acceptance = out.take();
  }
  for (const auto& [profile, r] : c.final) {
    if (r.outcome != "passed") return s_.lead().Block(ctx, x, "test_failure", r.outcome + ": " + r.output_tail);
  }
  const auto& settings = x.team().team.settings;
  const bool runs_over = w.runs_used > settings.max_runs_per_plan + x.pc.extra_runs;
  const bool tokens_over =
      settings.token_budget_per_plan && w.tokens_used > *settings.token_budget_per_plan + x.pc.extra_tokens;
  if (runs_over || tokens_over) return s_.lead().Block(ctx, x, "budget", "plan_budget_exhausted");
  // Pipeline 1 delivers without QA, whose pass would otherwise run the gate.
  auto stopped = leakedSecrets(s_, ctx, x);
  if (!stopped) return fail(stopped.error());
  if (*stopped) return {};
  if (auto r = s_.planStatus(ctx, x, store::kPlanVerified); !r) return r;
  checkNotesAsync(x);
  return {};
}

// The plan notes left when a plan was verified are looked at once more, in
// the background, by the owner of the notes.
void Finish::checkNotesAsync(const Execution&) {
  if (!s_.opts_.CheckNotes) return;
  auto check = s_.opts_.CheckNotes;
  s_.background([check] {
    const Context ctx = Context::Background().with_timeout(kOperationTimeout);
    if (auto r = check(ctx); !r) log::error("check plan notes", {{"err", r.error()}});
  });
}

}  // namespace morvalix::work
