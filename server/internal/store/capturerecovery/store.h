// The capture-job store: durable memory capture work from sources other than
// chat runs (terminal sessions, merged team notes). A job keeps the turns to
// read; attempts are claimed under a daily budget per kind and project and
// spaced by exponential back-off, a job gives up after kMaxAttempts, and the
// job goes away once its model task has finished. The user lists a project's
// jobs and retries one.
//
// No state beyond the database handle: every operation is one statement or
// one write transaction on the handle's single writer, so two workers never
// claim the same attempt. Any thread may call it; Queue joins the caller's
// write when ctx carries one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/memory_capture.h"

namespace morvalix::store::capturerecovery {

inline constexpr const Sentinel& ErrNotFound = ErrCaptureNotFound;

inline constexpr std::int64_t kMaxAttempts = 8;
inline constexpr auto kFirstBackoff = std::chrono::minutes(10);
inline constexpr auto kMaxBackoff = std::chrono::hours(24);
inline constexpr std::int64_t kMaxPage = 100;

// A claim of one attempt: the job, the caller's now and its daily budget.
struct Attempt {
  std::string id;
  timefmt::Time at{};
  std::int64_t daily_limit = 0;
};

// Due jobs of one kind at the caller's now.
struct Query {
  std::string kind;
  timefmt::Time at{};
  std::int64_t limit = 0;
};

class Store final : public CaptureQueue {
 public:
  explicit Store(db::DB& db) : db_(db) {}

  // Stores the job with its turns redacted; a job of the same id stays as it is.
  Result<void> Queue(const Context& ctx, const MemoryCapture& job) override;
  // Claims one attempt: false (no error) for an unknown, exhausted, not yet
  // due or removed-project job, with automatic memory off, or when the day's
  // budget of the job's kind and project is spent.
  Result<bool> Begin(const Context& ctx, const Attempt& a);
  // Due jobs of a kind, newest first, at most 1..100.
  Result<std::vector<MemoryCapture>> Ready(const Context& ctx, const Query& q);
  // A project's jobs, exhausted ones first, then newest first.
  Result<std::vector<MemoryCapture>> ListPage(const Context& ctx, const std::string& project_id, std::int64_t offset,
                                              std::int64_t limit);
  Result<std::vector<MemoryCapture>> List(const Context& ctx, const std::string& project_id) {
    return ListPage(ctx, project_id, 0, kMaxPage);
  }
  // Makes the job due now with no attempts spent; ErrNotFound when the
  // project holds no such job.
  Result<void> Retry(const Context& ctx, const std::string& project_id, const std::string& id);
  // The job's model task finished: a team job's note is marked digested and
  // the job goes.
  Result<void> Complete(const Context& ctx, const std::string& id);

 private:
  db::DB& db_;
};

// The back-off before the attempt after `attempts` started ones.
std::chrono::minutes Backoff(std::int64_t attempts);

}  // namespace morvalix::store::capturerecovery
