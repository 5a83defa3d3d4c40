// Team memory: merged work of an accepted team task (the developer's report,
// the review, the lead's decision, the QA verdict, the checks and the changed
// files) becomes a short digest that the capture model reads like a chat, so
// team decisions and findings become project memory. Each merged note is read
// once: a note of a task that was not accepted, or whose developer run is
// unknown, is marked at once; an accepted one becomes a durable "team"
// capture job, completed when its capture task ends "done" and otherwise
// taken up again by later recoveries until its attempts run out.
//
// One background loop (Run); passes, notes and jobs are handled one at a time
// on its thread. The capture service reports a task's end from its own
// thread through a one-slot hand-over that never blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/memory/suggest/suggester.h"
#include "server/internal/store/capturerecovery/store.h"
#include "server/internal/store/settings_types.h"
#include "server/internal/store/team_digest.h"

namespace morvalix::memory::teammemory {

inline constexpr auto kFirstPass = std::chrono::seconds(60);
inline constexpr auto kPause = std::chrono::seconds(600);
inline constexpr auto kLookBack = std::chrono::hours(24 * 14);
inline constexpr std::int64_t kNotesPerPass = 10;
inline constexpr std::int64_t kDailyLimit = 30;
inline constexpr auto kTaskWait = std::chrono::seconds(480);
inline constexpr std::size_t kMaxDigestChars = 8000;

// The records the service reads and marks.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<store::MemorySettings> MemorySettings(const Context& ctx) = 0;
  virtual Result<std::vector<store::TeamDigest>> PendingDigests(const Context& ctx, timefmt::Time since,
                                                                std::int64_t limit) = 0;
  virtual Result<void> MarkDigested(const Context& ctx, std::int64_t note_id) = 0;
  virtual store::capturerecovery::Store& Recovery() = 0;
};

class Suggester {
 public:
  virtual ~Suggester() = default;
  virtual Result<void> SuggestWindow(const Context& ctx, suggest::Window w) = 0;
};

using Sleep = std::function<bool(const Context& ctx, std::chrono::steady_clock::duration d)>;

struct Options {
  Store* store = nullptr;
  Suggester* suggest = nullptr;
  std::function<timefmt::Time()> now = timefmt::now;
  Sleep sleep;  // SleepFor when unset
  std::chrono::steady_clock::duration task_wait = kTaskWait;
  std::chrono::steady_clock::duration first_pass = kFirstPass;
  std::chrono::steady_clock::duration pause = kPause;
};

class Service {
 public:
  explicit Service(Options o);
  // The loop: a pass first_pass after start (60 s), then pause (600 s)
  // after each pass ends.
  void Run(const Context& ctx);
  // One pass (exposed for tests).
  void Pass(const Context& ctx);

 private:
  bool read(const Context& ctx, const store::TeamDigest& d);
  void recover(const Context& ctx);
  void extract(const Context& ctx, const store::MemoryCapture& job);

  Options opts_;
};

// Whether the task was accepted: QA passed, tests or gate passed, the lead
// accepted it, or the user did.
bool Accepted(const store::db::sqlite::RawJSON& evidence);
// The digest text of a merged note, at most 8000 characters.
std::string Digest(const store::TeamDigest& d);

}  // namespace morvalix::memory::teammemory
