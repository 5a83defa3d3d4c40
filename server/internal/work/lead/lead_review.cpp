// What the lead judges a delivered task on: the lane's diff against its base
// (taken outside mu_ under a "review_diff" claim), the developer's report,
// a specialist's review and consults, and the commands the developer's run
// really executed beside the test claims those commands do not back.
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lead/lead.h"

namespace morvalix::work {

namespace {

// The lead sees the end of a long diff, where the last files changed are.
constexpr std::size_t kReviewDiffTail = 60000;

}  // namespace

std::string reviewDiffTail(std::string_view diff) {
  if (diff.size() <= kReviewDiffTail) return std::string(diff);
  return "…" + std::string(contract::utf8_tail(diff, kReviewDiffTail));
}

DevEvidence devEvidence(const Context& ctx, Evidence* source, const store::AgentTask& task) {
  DevEvidence out;
  const std::string run = evidenceText(task.evidence, "dev_run_id");
  if (source == nullptr || run.empty()) return out;
  auto events = source->RunEvents(ctx, run);
  if (!events) return out;
  out.read = true;
  out.ran = ranCommands(*events);
  out.unverified = unverifiedClaims(task.dev_report, out.ran);
  return out;
}

Result<std::string> diffOutside(const Context& ctx, Tx& x, const std::string& kind, const store::PlanWork& tree,
                                const std::string& base, bool stage) {
  std::string diff;
  auto claimed = x.outside(ctx, ExternalClaim{.kind = kind}, [&]() -> Result<void> {
    // Staged first, so files the developer created appear in the diff.
    if (stage) {
      if (auto r = gitops::WorkGit(ctx, tree, {"add", "--all", "--", "."}); !r) return fail(r.error());
    }
    auto out = gitops::WorkGit(ctx, tree, {"diff", "--no-ext-diff", base, "--"});
    if (!out) return fail(out.error());
    diff = std::move(*out);
    return {};
  });
  if (!claimed) return fail(claimed.error());
  return diff;
}

json::Ordered ranJSON(const std::vector<RanCommand>& ran) {
  json::Ordered commands = json::Ordered::array();
  for (const auto& r : ran) {
    json::Writer w;
    write_json(w, r);
    commands.push_back(rawOrNull(w.str()));
  }
  return commands;
}

Result<json::Ordered> Lead::reviewPacket(const Context& ctx, Tx& x) {
  const std::string task_id = x.pc.triage.block ? x.pc.triage.block->task_id : std::string();
  Checkpoint* lane = task_id.empty() ? nullptr : x.lane(task_id);
  if (lane == nullptr) return fail(Error("review_lane_missing"));
  x.c = lane;
  auto diff = diffOutside(ctx, x, "review_diff", laneWork(x), lane->base, true);
  if (!diff) return fail(diff.error());
  // The claim's release is stored now, whatever the caller does next.
  if (auto saved = s_.save(ctx, x); !saved) return fail(saved.error());

  const Checkpoint& c = *x.c;
  const contract::Task* planned = x.planTask(task_id);
  const store::AgentTask* t = x.task(task_id);
  json::Ordered packet = json::Ordered::object();
  packet["task"] = planned ? taskJSON(*planned) : json::Ordered::object();
  packet["diff"] = reviewDiffTail(*diff);
  packet["developer_report"] = t ? rawOrNull(t->dev_report) : json::Ordered();
  packet["specialist_review"] = rawOrNull(c.specialist_review);
  json::Ordered consults = json::Ordered::array();
  for (const auto& n : c.consults) {
    consults.push_back({{"to", n.to}, {"question", n.question}, {"answer", n.answer}});
  }
  packet["consults"] = consults;
  const DevEvidence evidence = t ? devEvidence(ctx, s_.opts_.Evidence, *t) : DevEvidence{};
  // Missing evidence is told apart from a run that ran nothing.
  packet["commands_run"] = evidence.read ? ranJSON(evidence.ran) : json::Ordered();
  packet["unverified_claims"] = evidence.read ? json::Ordered(evidence.unverified) : json::Ordered();
  return packet;
}

}  // namespace morvalix::work
