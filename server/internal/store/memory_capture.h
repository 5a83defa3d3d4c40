// Memory capture jobs: extraction work from sources other than chat runs
// (terminal sessions, merged team notes) kept in memory_capture_jobs so it
// survives failures and restarts, and the one operation the record stores
// need of the store that keeps them. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::store {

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
