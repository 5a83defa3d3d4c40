// The search-key backfill: a background loop that, while the chosen capture
// provider's quota is clearly idle, asks the model for the keys of a
// project's keyless records (a capture task without a transcript). At most
// one project per pass; the store decides which projects are due and idle
// and which records they still hold. Tick and Run are called from one
// thread; Eligible is pure.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/contract/memory.h"
#include "common/contract/provider.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/settings_types.h"

namespace morvalix::memory::backfill {

// Between two passes; the first pass comes one period after the start.
inline constexpr auto kPeriod = std::chrono::seconds(60);
// A quota reading older than this says nothing about idle capacity.
inline constexpr auto kQuotaFresh = std::chrono::hours(1);
// Every window must be used below this share.
inline constexpr double kUsedBelow = 0.8;

class Store {
 public:
  virtual ~Store() = default;
  // The provider and model last used in the project (both empty without a thread).
  virtual Result<contract::MemorySuggest> MemoryKeyEngine(const Context& ctx, const std::string& project_id) = 0;
  // The projects whose keyless records wait and that have been idle, by id.
  virtual Result<std::vector<std::string>> MemoryKeyProjects(const Context& ctx) = 0;
  virtual Result<store::MemorySettings> MemorySettings(const Context& ctx) = 0;
  // The last quota observed of each provider.
  virtual Result<std::vector<store::ProviderQuota>> Quotas(const Context& ctx) = 0;
};

class Tasks {
 public:
  virtual ~Tasks() = default;
  // Sends the project's backfill task with `command` (kind and engine set).
  virtual Result<void> BackfillKeys(const Context& ctx, const std::string& project_id,
                                    contract::MemorySuggest command) = 0;
  virtual std::vector<contract::Provider> Providers() = 0;
};

// Whether the quota shows clearly idle capacity at `now`: observed at most
// an hour ago, with at least one window, every window used at least 0 and
// below 0.8, and a status that is absent, "ok", "allowed" or
// "allowed_warning".
bool Eligible(const store::ProviderQuota& q, timefmt::Time now);

// One pass: with automatic memory on, the first due project (by id) whose
// chosen capture provider has an eligible quota gets a backfill task. The
// first error ends the pass.
Result<void> Tick(const Context& ctx, Store& store, Tasks& tasks, timefmt::Time now);

// A pass every `period` until ctx ends; a pass's error is dropped (the next
// pass starts afresh).
void Run(const Context& ctx, Store& store, Tasks& tasks, std::chrono::steady_clock::duration period = kPeriod);

}  // namespace morvalix::memory::backfill
