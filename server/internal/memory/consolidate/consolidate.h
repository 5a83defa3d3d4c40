// The consolidation service: every period it keeps the running job's lease
// alive or, with automatic memory on, claims the server's consolidation slot
// for the first due and idle project whose chosen provider's quota is
// clearly idle, and sends the job's input to the runner as a memory.suggest
// command. The runner's answer (a memory.suggestions frame whose task id
// begins "consolidate-") is applied or recorded as a failure, with one retry
// on the fallback model when the runner reports the model invalid.
//
// One mutex guards the running job; Tick (from Run's thread) and Receive
// (from the relay's frame processing) hold it for their whole work, the
// database writes and the dispatch included, so a step and an answer never
// interleave.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/contract/frames.h"
#include "common/contract/memory.h"
#include "common/contract/provider.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/consolidation/store.h"
#include "server/internal/store/settings_types.h"

namespace morvalix::memory::consolidate {

inline constexpr auto kPeriod = std::chrono::seconds(30);
inline constexpr auto kIdle = std::chrono::seconds(300);
// An answer that has not come by then fails the job with "provider_error".
inline constexpr auto kAnswerTimeout = std::chrono::seconds(360);
inline constexpr std::string_view kTaskPrefix = "consolidate-";
inline constexpr std::string_view kFallbackSuffix = "-fallback";

class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::optional<store::consolidation::Job>> Claim(const Context& ctx,
                                                                 const store::consolidation::Claim& c) = 0;
  virtual Result<bool> Heartbeat(const Context& ctx, const std::string& owner, timefmt::Time now) = 0;
  virtual Result<void> Fail(const Context& ctx, const store::consolidation::Job& job) = 0;
  virtual Result<std::vector<std::string>> Projects(const Context& ctx) = 0;
  virtual Result<void> Complete(const Context& ctx, const store::consolidation::Job& job,
                                const std::vector<contract::ServerConsolidationOp>& ops) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<contract::MemorySuggest> MemoryKeyEngine(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<store::MemorySettings> MemorySettings(const Context& ctx) = 0;
  virtual Result<std::vector<store::ProviderQuota>> Quotas(const Context& ctx) = 0;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<void> Dispatch(const Context& ctx, const contract::MemorySuggest& command) = 0;
  virtual std::vector<contract::Provider> Providers() = 0;
};

struct Options {
  Store* store = nullptr;
  Engine* engine = nullptr;
  Runner* runner = nullptr;
  // The quiet time a project needs; zero or less means kIdle.
  std::chrono::seconds idle{0};
  std::chrono::steady_clock::duration period = kPeriod;
  // Fresh owner tokens' random part (26 base32 characters).
  std::function<std::string()> new_id;
};

// Whether the runner reports `provider` now and one of its quotas shows
// clearly idle capacity at `now`.
bool Eligible(const std::string& provider, const std::vector<contract::Provider>& reported,
              const std::vector<store::ProviderQuota>& quotas, timefmt::Time now);

class Service {
 public:
  explicit Service(Options o);

  // A step every period (the first one period after the start) until ctx
  // ends; a step's error is logged as a warning.
  void Run(const Context& ctx);
  // One of Run's ticks, for a caller that keeps the period itself: false
  // once ctx has ended.
  bool Step(const Context& ctx);
  Result<void> Tick(const Context& ctx, timefmt::Time now);
  // Whether the frame is this service's (a "consolidate-" task id); an
  // error keeps the frame with the runner, which sends it again.
  Result<bool> Receive(const Context& ctx, const contract::ServerMemorySuggestions& frame);

 private:
  Result<void> pulse(const Context& ctx, timefmt::Time now);
  Result<bool> dispatch(const Context& ctx, const std::string& project, timefmt::Time now,
                        contract::MemorySuggest command);
  bool retry(const Context& ctx, const std::string& code);
  Result<void> fail_active(const Context& ctx, std::string code);

  Options o_;
  std::mutex mu_;  // guards every field below
  std::optional<store::consolidation::Job> active_;
  timefmt::Time started_{};
  std::string fallback_;
  contract::MemorySuggest frame_;
  bool fell_back_ = false;
};

}  // namespace morvalix::memory::consolidate
