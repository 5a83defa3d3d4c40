#include "server/internal/memory/backfill/backfill.h"

#include <algorithm>

#include "server/internal/memory/capturepolicy/capturepolicy.h"

namespace morvalix::memory::backfill {

bool Eligible(const store::ProviderQuota& q, timefmt::Time now) {
  if (!q.observed_at || now - *q.observed_at > kQuotaFresh) return false;
  if (q.windows.empty()) return false;
  for (const auto& w : q.windows) {
    if (!(w.used_ratio >= 0 && w.used_ratio < kUsedBelow)) return false;
  }
  if (!q.status) return true;
  return *q.status == "ok" || *q.status == "allowed" || *q.status == "allowed_warning";
}

Result<void> Tick(const Context& ctx, Store& store, Tasks& tasks, timefmt::Time now) {
  auto settings = store.MemorySettings(ctx);
  if (!settings) return fail(settings.error());
  if (!settings->auto_) return {};
  auto projects = store.MemoryKeyProjects(ctx);
  if (!projects) return fail(projects.error());
  if (projects->empty()) return {};
  auto quotas = store.Quotas(ctx);
  if (!quotas) return fail(quotas.error());
  const auto providers = tasks.Providers();
  for (const auto& project : *projects) {
    auto engine = store.MemoryKeyEngine(ctx, project);
    if (!engine) return fail(engine.error());
    // The project's own engine stays the fallback.
    auto command = capturepolicy::Select(*settings, providers, std::move(*engine));
    const bool idle = std::any_of(quotas->begin(), quotas->end(), [&](const store::ProviderQuota& q) {
      return q.provider == command.provider && Eligible(q, now);
    });
    if (!idle) continue;
    return tasks.BackfillKeys(ctx, project, std::move(command));
  }
  return {};
}

void Run(const Context& ctx, Store& store, Tasks& tasks, std::chrono::steady_clock::duration period) {
  while (SleepFor(ctx, {}, period)) (void)Tick(ctx, store, tasks, timefmt::now());
}

}  // namespace morvalix::memory::backfill
