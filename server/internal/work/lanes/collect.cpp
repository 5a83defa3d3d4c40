// Tree collection: whatever escaped a plan's clean-up (trees of deleted
// plans, trees left by a crash, clean-ups cut short, old branches of failed
// plans), found by reading the worktrees folder and asking, per folder, which
// plan it belongs to and whether that plan still needs it. Verdicts are made
// under the engine's lock, removal runs in the background without it.
//
// Collection never guesses: a folder is removed only inside the folder of a
// project the store knows, and only when its name names a plan of that
// project that is finished for good (at start-up also with its clean-up
// recorded). A folder naming no known plan stays and is logged.
#include <algorithm>
#include <filesystem>

#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/store/errors.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lanes/lanes.h"

namespace morvalix::work {

namespace {

namespace fs = std::filesystem;

constexpr auto kForgetLimit = 60s;
constexpr auto kBranchAge = std::chrono::seconds(604800);

enum class Verdict { Remove, Keep, Absent };

// Folder names that may stand for a plan: every prefix ending before a "-"
// and the whole name, shortest first.
std::vector<std::string> candidateIDs(const std::string& name) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (name[i] == '-' && i > 0) out.push_back(name.substr(0, i));
  out.push_back(name);
  return out;
}

std::vector<std::string> subfolders(const std::string& dir, std::error_code& ec) {
  std::vector<std::string> out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    const auto name = it->path().filename().string();
    if (name.starts_with(".") || !it->is_directory(kind) || it->is_symlink(kind)) continue;
    out.push_back(name);
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace

Lanes::Garbage Lanes::treeGarbage(const Context& ctx, Held& held, const std::string& project_id, bool startup) {
  Garbage g;
  g.project = project_id;
  if (!gitops::component(project_id)) return g;
  // Folders of projects the store does not know are never read.
  if (auto known = s_.opts_.Store->ProjectPosition(ctx, project_id); !known) {
    log::info("keep worktrees of unknown project", {{"project", project_id}});
    return g;
  }
  const std::string dir = (fs::path(s_.opts_.WorktreesDir) / project_id).string();
  std::error_code ec;
  auto names = subfolders(dir, ec);
  if (ec) return g;
  std::map<std::string, Verdict> cache;
  auto verdict = [&](const std::string& id) {
    if (auto it = cache.find(id); it != cache.end()) return it->second;
    Verdict v = Verdict::Keep;
    auto p = s_.opts_.Store->PlanForWork(ctx, id);
    if (!p) {
      v = p.error().is(store::ErrPlanNotFound) ? Verdict::Absent : Verdict::Keep;
    } else if (p->id == id && p->project_id == project_id && p->work) {
      if (g.repo.empty()) g.repo = p->work->repo_key;
      v = Verdict::Remove;
      if (!finishedForGood(*p) || cleaning(held, id)) v = Verdict::Keep;
      if (v == Verdict::Remove && startup) {
        auto pc = decodeCheckpoint(p->work->checkpoint.empty() ? "{}" : p->work->checkpoint, std::nullopt);
        if (!pc || pc->cleaned_at.empty()) v = Verdict::Keep;
      }
    }
    cache[id] = v;
    return v;
  };
  for (const auto& name : names) {
    bool keep = false, remove = false;
    for (const auto& id : candidateIDs(name)) {
      Verdict v = verdict(id);
      if (v == Verdict::Keep) {
        keep = true;
        break;
      }
      remove = remove || v == Verdict::Remove;
    }
    if (keep) continue;
    if (!remove) {
      log::info("keep worktree of no known plan", {{"project", project_id}, {"folder", name}});
      continue;
    }
    g.trees.push_back((fs::path(dir) / name).string());
  }
  return g;
}

void Lanes::removeGarbage(const Context& ctx, const Garbage& g) {
  if (!g.trees.empty()) {
    killStrays(ctx, CleanupScope{s_.opts_.WorktreesDir, g.trees, {}});
    removeTrees(ctx, g.repo, g.project, g.trees);
  }
  std::error_code ec;
  if (!g.repo.empty() && fs::exists(g.repo, ec)) {
    if (auto r = gitops::Prune(ctx, g.repo); !r)
      log::warn("prune project worktrees", {{"project", g.project}, {"err", r.error()}});
  }
}

std::map<std::string, std::vector<std::string>> Lanes::oldBranches(const std::vector<ExecutionPtr>& ended) {
  const auto cutoff = s_.now() - kBranchAge;
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& x : ended) {
    if (!x->p.work || x->p.work->repo_key.empty() || x->p.work->branch.empty()) continue;
    if (x->p.status != store::kPlanCancelled && x->p.status != store::kPlanFailed) continue;
    auto cleaned = timefmt::parse_rfc3339(x->pc.cleaned_at);
    if (!cleaned || *cleaned >= cutoff) continue;
    out[x->p.work->repo_key].push_back(x->p.work->branch);
  }
  return out;
}

// The start-up sweep and tree collection from plans already loaded: ended
// plans whose clean-up was never recorded are cleaned two at a time.
void Lanes::collectEnded(const Context& ctx, Held& held, std::vector<ExecutionPtr> ended) {
  std::vector<CleanupJob> jobs;
  for (auto& x : ended) {
    if (!x->p.work || !x->pc.cleaned_at.empty()) continue;
    Tx tx(held, *x);
    if (auto job = cleanupJob(tx)) jobs.push_back(std::move(*job));
  }
  sweepTerminal(held, std::move(jobs));
  collectGarbage(ctx, held, ended);
}

void Lanes::collectGarbage(const Context& ctx, Held& held, const std::vector<ExecutionPtr>& ended) {
  std::error_code ec;
  std::vector<std::string> projects = subfolders(s_.opts_.WorktreesDir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn("list worktree projects", {{"err", Error(ec.message())}});
    projects.clear();
  }
  std::vector<Garbage> garbage;
  for (const auto& project : projects) garbage.push_back(treeGarbage(ctx, held, project, true));
  auto branches = oldBranches(ended);
  s_.background([this, garbage = std::move(garbage), branches = std::move(branches)] {
    const Context bg = Context::Background();
    for (const auto& g : garbage) removeGarbage(bg, g);
    for (const auto& [repo, plan_branches] : branches) {
      auto listed = gitops::AgentBranches(bg, repo);
      if (!listed) {
        log::warn("list plan branches", {{"repo", repo}, {"err", listed.error()}});
        continue;
      }
      for (const auto& b : plan_branches) {
        auto d = gitops::DeletePlanBranches(bg, repo, b, *listed);
        if (d.err) log::warn("delete old plan branches", {{"repo", repo}, {"err", *d.err}});
        if (!d.deleted.empty()) {
          log::info("deleted old plan branches", {{"repo", repo}, {"branches", text::join(d.deleted, ",")}});
        }
      }
    }
  });
}

// The facade's way in.
Result<void> Service::CollectAtStartup(const Context& ctx) { return lanes_->CollectAtStartup(ctx); }
void Service::ForgetProject(const std::string& project_id) { lanes_->ForgetProject(project_id); }

Result<void> Lanes::CollectAtStartup(const Context& ctx) {
  Locked held = s_.hold();
  if (s_.closed_) return {};
  auto bare = s_.opts_.Store->PlansIn(ctx, {"verified", "cancelled", "failed"});
  if (!bare) return fail(bare.error().wrap("collect ended plans"));
  std::vector<ExecutionPtr> ended;
  for (const auto& p : *bare) {
    auto x = s_.load(ctx, p.id);
    if (!x) {
      log::warn("load ended plan", {{"plan", p.id}, {"err", x.error()}});
      continue;
    }
    ended.push_back(std::move(*x));
  }
  collectEnded(ctx, held, std::move(ended));
  return {};
}

void Lanes::ForgetProject(const std::string& project_id) {
  Garbage g;
  {
    Locked held = s_.hold();
    if (s_.closed_) return;
    const Context ctx = Context::Background().with_timeout(kForgetLimit);
    g = treeGarbage(ctx, held, project_id, false);
  }
  s_.background([this, g = std::move(g)] { removeGarbage(Context::Background(), g); });
}

}  // namespace morvalix::work
