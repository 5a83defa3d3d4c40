// Memory capture records: what a thread offers for capture (its unprocessed
// turns and their setting), a capture result as the memory store applies it,
// and the capture jobs of sources other than chat runs (terminal sessions,
// merged team notes) kept in memory_capture_jobs so they survive failures and
// restarts, with the one operation the record stores need of the store that
// keeps them. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/memory_types.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::store {

// The capture-job store's answer for a job it does not hold (or holds for
// another project, or for a removed one).
inline constexpr Sentinel ErrCaptureNotFound{"memory_capture_not_found"};

// A thread as capture sees it: its setting, the turns not captured yet
// (oldest first) and at most one earlier, already captured user turn.
struct SuggestSource {
  std::string project_name;
  std::string project_path;  // empty when the project has none
  bool team = false;          // the thread is an agent thread
  std::map<std::string, bool> external_runs;  // runs that started an outside tool
  std::string project_id;
  std::string kind;  // the project's kind
  std::string provider;
  std::string model;
  std::vector<RunText> runs;
  std::string staff_agent_id;
  std::vector<RunText> context;
};

// New search keys (one per line) and subject for a record, valid only while
// its text and revision are still those that were sent.
struct MemoryKeyUpdate {
  std::string id;
  std::string text;
  std::string search_keys;
  std::string subject;
  std::int64_t revision = 0;
};

// One capture result, applied by the memory store in one write.
struct MemorySuggestion {
  std::vector<std::string> run_ids;  // runs now captured
  std::vector<MemoryKeyUpdate> keys;
  std::string backfill_project;  // the project whose key backfill this advances
  std::string project_id;
  std::string thread_id;
  timefmt::Time through{};  // the thread's capture mark; zero: none
  std::vector<MemoryOp> ops;
};

inline constexpr std::string_view kCaptureTerminal = "terminal";
inline constexpr std::string_view kCaptureTeam = "team";

struct MemoryCapture {
  std::string id;  // chosen by the queuer; empty means no job
  std::string kind;  // "terminal" or "team"
  std::string source_id;
  std::string project_id;
  std::string provider;
  std::vector<RunText> turns;
  std::int64_t attempts = 0;
  timefmt::Time next_attempt_at;
  timefmt::Time created_at;
  std::string project_name;  // read from the project row, never stored with the job
  std::string project_path;
};

// The capture-recovery queue as the record stores see it. Queue stores the
// job with its turns redacted, leaves an existing job of the same id as it is,
// and joins the caller's write when ctx carries one.
class CaptureQueue {
 public:
  virtual ~CaptureQueue() = default;
  virtual Result<void> Queue(const Context& ctx, const MemoryCapture& job) = 0;
};

}  // namespace morvalix::store
