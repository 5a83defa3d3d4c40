// The capture service: turns finished conversation turns into memory records
// without judging them itself. It frames a "memory.suggest" command (the
// turns as a transcript, the project's existing records, the repository's
// own rules, records still lacking search keys), dispatches it to the runner,
// and checks each item of the runner's "memory.suggestions" answer against
// the transcript before the memory store writes the survivors in one write.
// Captures start after a chat run (AfterRun, status "auto"), at the user's
// request (Suggest, status "proposed") and for windows of turns that other
// services collected (SuggestWindow, status "auto").
//
// Locks: the start mutex (serialises automatic starts, held across their
// store reads and dispatch) before the table mutex (the task table and every
// mutable field of a task; held only for table work, never across a store or
// runner call). Callers: the run registry's end path, HTTP handlers, the
// capture services, the relay's frame processor, the clock's timers (which
// hop onto a worker thread of the service before they call out) and the
// backlog sweep. Tasks live in memory only; a restart loses them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/contract/frames.h"
#include "common/contract/memory.h"
#include "common/contract/provider.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/relay/delivery/clock.h"
#include "server/internal/store/memory_capture.h"
#include "server/internal/store/settings_types.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::memory::suggest {

inline constexpr Sentinel ErrRunnerUnavailable{"runner unavailable"};
inline constexpr Sentinel ErrEmptyWindow{"empty window"};
// The answer to a frame whose result could not be stored: the frame stays
// unacknowledged and the runner sends it again.
inline constexpr Sentinel ErrStoreUnavailable{"store_unavailable"};
// What a store that lacks an optional capability answers; the step that
// needs it is skipped.
inline constexpr Sentinel ErrNotOffered{"not offered by this store"};

inline constexpr std::size_t kTranscriptBudget = 12000;
inline constexpr auto kPendingLife = std::chrono::seconds(360);
inline constexpr auto kFinishedLife = std::chrono::seconds(60);
inline constexpr auto kStartTimeout = std::chrono::seconds(30);
// How long a capture waits for the saves of its thread's ended runs before
// it reads what is saved.
inline constexpr auto kSettleTimeout = std::chrono::seconds(10);
inline constexpr int kMaxRetries = 2;
// Keyless records one backfill task asks keys for.
inline constexpr std::size_t kBackfillRecords = 50;
// Operations an automatic capture stores at most per answer.
inline constexpr std::size_t kMaxAutoOps = 5;
inline constexpr std::size_t kMaxRelatedIds = 30;
inline constexpr std::size_t kMaxQuoteChars = 12000;
inline constexpr std::size_t kMaxTextChars = 4000;

// The public state of a capture task.
struct Task {
  std::string state;  // "pending", "done" or "failed"
  std::int64_t count = 0;
  std::int64_t dropped = 0;
  std::string error;  // omitted when empty
  bool operator==(const Task&) const = default;
};
void write_json(json::Writer& w, const Task& t);

// A batch of turns another capture service collected.
struct Window {
  std::string project_id;
  std::string project_name;
  std::string project_path;
  std::string provider;
  std::string source_kind;
  std::vector<store::RunText> turns;
  std::function<void(const Task&)> done;  // the final state; may be absent
};

// Hands `w` (its `done` is set here) to `send` and waits up to `wait` for its
// task to end: a capture loop completes its job only once the window's
// memories are stored. The task as it ended; none when the wait ran out or
// ctx ended first. A failure is `send`'s.
Result<std::optional<Task>> SendAndWait(const Context& ctx, Window w,
                                        const std::function<Result<void>(const Context&, Window)>& send,
                                        std::chrono::steady_clock::duration wait);

// The memory store as capture uses it. The last five are optional: a store
// without one answers ErrNotOffered and the step is skipped.
class SuggestStore {
 public:
  virtual ~SuggestStore() = default;
  virtual Result<std::int64_t> ApplyMemorySuggestion(const Context& ctx, store::MemorySuggestion s) = 0;
  virtual Result<store::MemorySettings> MemorySettings(const Context& ctx) = 0;
  virtual Result<store::SuggestSource> SuggestSource(const Context& ctx, const std::string& thread_id) = 0;
  virtual Result<std::vector<contract::MemoryRecord>> SuggestionMemories(const Context& ctx,
                                                                         const std::string& project_id,
                                                                         const std::string& text) = 0;
  virtual Result<std::vector<contract::MemoryKeyRecord>> MemoryKeyRecords(const Context&, const std::string&) {
    return fail(ErrNotOffered);
  }
  // Only the provider and model the run used.
  virtual Result<contract::MemorySuggest> MemoryRunEngine(const Context&, const std::string&) {
    return fail(ErrNotOffered);
  }
  virtual Result<bool> MissingMemorySave(const Context&, const std::string&) { return fail(ErrNotOffered); }
  // The keyless records a backfill task of the project asks keys for.
  virtual Result<std::vector<contract::MemoryKeyRecord>> MemoryBackfillRecords(const Context&, const std::string&) {
    return fail(ErrNotOffered);
  }
  // The last quota of each provider; a backfill task retries on its
  // fallback only while that provider's quota shows idle capacity.
  virtual Result<std::vector<store::ProviderQuota>> Quotas(const Context&) { return fail(ErrNotOffered); }
};

// The runner link.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<void> Dispatch(const Context& ctx, const contract::MemorySuggest& command) = 0;
  virtual std::vector<contract::Provider> Providers() = 0;
};

struct Options {
  SuggestStore* store = nullptr;
  Runner* runner = nullptr;
  std::function<std::string()> new_id;
  // Eviction and retry timers; the wall clock when unset.
  std::shared_ptr<relay::delivery::Clock> clock;
};

class Suggester {
 public:
  using WarnFn = std::function<void(const std::string& run_id, const std::string& code)>;
  // Returns once the thread's ended runs have their texts saved, or with ctx's error.
  using SettleFn = std::function<Result<void>(const Context& ctx, const std::string& thread_id)>;

  explicit Suggester(Options o);
  ~Suggester();
  Suggester(const Suggester&) = delete;
  Suggester& operator=(const Suggester&) = delete;

  // Called when the run services start: a failed task of a run is reported
  // through warn (the run registry's memory notice).
  void SetWarn(WarnFn warn);
  // Called when the run services start: a capture of a thread first waits
  // through settle for the texts of the thread's runs that have ended.
  void SetSettle(SettleFn settle);

  // Automatic capture of the thread, in the background; returns at once.
  void AfterRun(const std::string& thread_id);
  // The user's capture of a thread (stored as proposals): the task id. A
  // thread with nothing to capture gets a task that is already done.
  // ErrRunnerUnavailable (wrapping the cause) when the command cannot go out.
  Result<std::string> Suggest(const Context& ctx, const std::string& thread_id);
  // Capture of a window of turns; ErrEmptyWindow without a non-blank turn.
  Result<void> SuggestWindow(const Context& ctx, Window w);
  // The state of a task still in the table.
  std::optional<Task> GetTask(const std::string& id) const;
  std::vector<contract::Provider> Providers() const;
  // Sends a backfill task asking keys for up to 50 keyless records of the
  // project, with `command`'s engine; nothing when the runner lacks its
  // provider, a task of the project is pending or no record waits.
  Result<void> BackfillKeys(const Context& ctx, const std::string& project_id, contract::MemorySuggest command);

  // The runner's answer. An error only when its result could not be stored
  // (ErrStoreUnavailable): the frame must then stay unacknowledged.
  Result<void> ApplySuggestions(const contract::ServerMemorySuggestions& f);
  Result<void> Receive(const contract::ServerMemorySuggestions& f) { return ApplySuggestions(f); }

  // Stops the timers and waits for the background work under way.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvalix::memory::suggest
