// Setup and baseline: a tree gets the project's setup command run in it
// before agents work there (once, until a dependency manifest or lock file
// changes), and before a plan changes anything every profile is run on the
// untouched tree (or assumed) so later failures can be told apart from
// failures that were already there.
#include <array>

#include "common/text/text.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/roles/roles.h"
#include "server/internal/work/roles/verifier.h"

namespace morvalix::work {

namespace {

constexpr std::array<std::string_view, 9> kSetupInputs{
    "pnpm-lock.yaml", "package-lock.json", "yarn.lock",   "bun.lock",      "bun.lockb",
    "uv.lock",        "poetry.lock",       "package.json", "pyproject.toml"};

// The plan tree's flag and command count on the plan's own checkpoint, and
// for a pipeline-2 lane being checked on the plan tree; otherwise the lane's.
bool onPlanTree(const Execution& x) {
  return x.c == &x.pc.plan || (x.p.pipeline == 2 && x.c->integration == "verifying");
}

}  // namespace

bool setupInput(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view base = path.empty() ? std::string_view(".") : path.substr(path.rfind('/') + 1);
  return std::ranges::find(kSetupInputs, base) != kSetupInputs.end();
}

bool setupNeeded(const Execution& x) {
  const bool plan = onPlanTree(x);
  const bool ok = plan ? (x.p.work && x.p.work->setup_ok) : x.c->setup_ok;
  const std::optional<std::string>& command = plan ? x.pc.plan.setup_command : x.c->setup_command;
  return !ok && (!command || !command->empty());
}

Result<void> Roles::setup(const Context& ctx, Tx& x) {
  Checkpoint& carrier = onPlanTree(x) ? x.pc.plan : *x.c;
  if (!carrier.setup_command) {
    auto command = s_.opts_.Store->ProjectSetup(ctx, x.p.project_id);
    if (!command) return s_.lead().Block(ctx, x, "environment", "setup failed: " + command.error().message());
    carrier.setup_command = *command;
  }
  Checkpoint& c = *x.c;
  if (c.step != "setup") {
    c.setup_next = c.step;
    c.step = "setup";
  }
  const std::string command = *carrier.setup_command;
  if (!command.empty()) return verifier_->sendVerify(ctx, x, command);
  c.step = c.setup_next;
  c.setup_next.clear();
  return afterSetup(ctx, x);
}

Result<void> Roles::setupVerified(const Context& ctx, Tx& x, const VerifyResult& result) {
  Checkpoint& c = *x.c;
  if (result.outcome != "passed") return s_.lead().Block(ctx, x, "environment", "setup failed: " + result.output_tail);
  if (result.exit_code == 0 && !c.profile.empty()) x.pc.setup_commands.push_back(SetupCheck{c.profile, 0, ""});
  if (onPlanTree(x)) {
    x.p.work->setup_ok = true;
  } else {
    c.setup_ok = true;
  }
  c.step = c.setup_next;
  c.setup_next.clear();
  return afterSetup(ctx, x);
}

Result<void> Roles::afterSetup(const Context& ctx, Tx& x) {
  // The finished setup is kept whatever the continuation does with the step.
  if (auto r = s_.save(ctx, x); !r) return r;
  if (x.p.pipeline == 2) return s_.resume(ctx, x);
  return s_.resumeStep(ctx, x);
}

Result<bool> setupInputsChanged(const Context& ctx, const store::PlanWork& tree, const std::string& base) {
  auto committed = gitops::WorkGit(ctx, tree, {"diff", "--name-only", "--no-renames", "-z", base + "..HEAD", "--"});
  if (!committed) return fail(committed.error());
  auto changed = gitops::Changes(ctx, tree, "HEAD");
  if (!changed) return fail(changed.error());
  return std::ranges::any_of(gitops::nulPaths(*committed), [](const std::string& p) { return setupInput(p); }) ||
         std::ranges::any_of(*changed, [](const std::string& p) { return setupInput(p); });
}

// After a merge or sync into the current tree: a changed dependency
// manifest or lock file means setup runs there again.
Result<void> Roles::recheckSetupInputs(const Context& ctx, Tx& x) {
  const bool plan_flag = x.c == &x.pc.plan || x.c->worktree.empty();
  const store::PlanWork work = treeWork(x.p.work ? *x.p.work : store::PlanWork{}, *x.c);
  const std::string base = x.c->base;
  // A delivery of thousands of files takes git a while to list: the other
  // plans go on meanwhile.
  bool hit = false;
  auto ran = x.outside(ctx, ExternalClaim{.kind = "check"}, [&]() -> Result<void> {
    auto changed = setupInputsChanged(ctx, work, base);
    if (!changed) return fail(changed.error());
    hit = *changed;
    return {};
  });
  if (!ran && x.stale) return ran;
  // The claim's release is stored with what the look found.
  if (!ran) {
    if (auto saved = s_.save(ctx, x); !saved) return fail(Error::join(ran.error(), saved.error()));
    return ran;
  }
  if (!hit) return s_.save(ctx, x);
  if (plan_flag) {
    x.p.work->setup_ok = false;
  } else {
    x.c->setup_ok = false;
  }
  return s_.save(ctx, x);
}

Result<void> Roles::verifyBaseline(const Context& ctx, Tx& x) {
  Checkpoint& c = *x.c;
  if (c.baseline_mode.empty()) {
    auto mode = s_.opts_.Store->ProjectBaseline(ctx, x.p.project_id);
    if (!mode) return fail(mode.error());
    c.baseline_mode = *mode;
  }
  if (c.baseline_mode == "assume") {
    VerifyResult assumed;
    assumed.kind.clear();
    assumed.outcome = "assumed";
    for (const auto& profile : profiles(x)) x.p.work->baselines[profile] = encodeResult(assumed);
    return baselineReady(ctx, x);
  }
  return verifyProfiles(ctx, x);
}

Result<void> Roles::baselineReady(const Context& ctx, Tx& x) {
  Checkpoint& c = *x.c;
  auto entry = [&](const std::string& profile) -> std::optional<VerifyResult> {
    if (!x.p.work) return std::nullopt;
    auto it = x.p.work->baselines.find(profile);
    if (it == x.p.work->baselines.end()) return std::nullopt;
    return decodeResult(it->second);
  };
  const auto gate = entry(c.gate_command);
  if (x.p.tasks) {
    for (auto& t : *x.p.tasks) {
      if (t.status == "done") continue;
      const contract::Task* planned = x.planTask(t.task_id);
      const std::string profile = planned ? std::string(text::trim_space(planned->test_profile)) : std::string();
      const auto own = profile.empty() ? std::nullopt : entry(profile);
      t.evidence = setEvidence(t.evidence, "baseline", own ? own->outcome : "");
      t.evidence = setEvidence(t.evidence, "gate_baseline", gate ? gate->outcome : "");
      if ((own && own->outcome_detail == "flaky") || (gate && gate->outcome_detail == "flaky")) {
        t.evidence = setEvidence(t.evidence, "outcome_detail", "flaky");
      }
    }
  }
  c.step = "tasks";
  return s_.save(ctx, x);
}

// Pipeline 2 sets the plan tree up once before its first lane.
Result<void> Roles::runPlanSetup(const Context& ctx, Tx& x) {
  x.c = &x.pc.plan;
  return setup(ctx, x);
}

}  // namespace morvalix::work
