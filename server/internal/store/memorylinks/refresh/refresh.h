// Keeps the automatic memory links current. The schema's triggers queue
// every memory whose linked content changes and raise an epoch; Refresh
// works the queue off in batches, each computed from one consistent read and
// written in one write that first checks the batch still holds: that none of
// its own memories changed and no other batch was written in between (a
// batch that did race is simply computed again). Memories written meanwhile
// are queued and repair their pairs with the batch in their own turn, so a
// steady stream of writes does not hold the links back.
// Requeue, run once when the database opens, queues again the memories of
// every scope an unfinished refresh left behind.
//
// The Worker is the database's one background refresher: Start runs the
// requeue and starts it; the handle wakes it after each change write. Link
// work therefore never runs inside a writer's call or the event bus's lock,
// and a refresh that fails or runs long costs neither a write nor a start.
//
// Reads run on the reader pool, writes on the single writer; several
// refreshes may run at once and applying one batch twice gives the same
// links, candidates and fingerprints. The worker's state is guarded by its
// mutex; its thread is the only one that refreshes through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/memorylinks/producers/producers.h"

namespace morvalix::store::memorylinks::refresh {

inline constexpr int kBatch = 128;

// A batch was written and some of its queued rows are still queued: taken
// again they would never leave. They are taken off the queue and the
// refresh fails with this, so the worker reports them and backs off.
inline constexpr Sentinel ErrNoProgress{"memory links batch made no progress"};
// Related links kept per memory, best scores first.
inline constexpr int kRelatedKept = 5;
// How long a refresh may take when the caller set no deadline.
inline constexpr auto kRefreshTimeout = std::chrono::seconds(20);

// Works the queue off until it is empty; 20 s in all when ctx has no deadline.
Result<void> Refresh(const Context& ctx, db::DB& db);

// What a requeue did: the scopes with recorded changes and the memories queued.
struct Requeued {
  std::int64_t scopes = 0;
  std::int64_t requeued = 0;
};
// One write: queues the memories of the changed scopes that were last
// computed before the change; logs "memory links rebuild" with both counts.
Result<Requeued> Requeue(const Context& ctx, db::DB& db);
// Requeue, then Refresh.
Result<void> Rebuild(const Context& ctx, db::DB& db);

struct WorkerOptions {
  // How often an idle worker looks at the queue: writes that bypass the
  // change path (imports) do not wake it.
  std::chrono::milliseconds poll = std::chrono::minutes(1);
  // The wait after a failed refresh, doubled after each further failure.
  std::chrono::milliseconds backoff_min = std::chrono::seconds(1);
  std::chrono::milliseconds backoff_max = std::chrono::minutes(1);
};

class Worker final : public db::LinkWorker {
 public:
  // Starts the thread, which first runs the requeue when `requeue` is set and
  // then refreshes until the queue is empty.
  Worker(db::DB& db, bool requeue, WorkerOptions opts = {});
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Wake() override;
  // Cancels the refresh under way and waits for the thread; idempotent.
  void Stop() override;

 private:
  void run();
  // The requeue when due, then batches until the queue is empty.
  Result<void> drain(const Context& ctx);

  db::DB& db_;
  const WorkerOptions opts_;
  bool requeue_;  // on the worker's thread
  std::vector<std::string> parked_;  // the rows the last failed drain took off the queue; the worker's thread
  std::stop_source stop_;
  std::mutex mu_;  // guards woken_, stopping_ and thread_
  std::condition_variable cv_;
  bool woken_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The link set-up of an opened database: the requeue, in Open's context (a
// failure is logged and the worker runs it again), then the worker.
std::shared_ptr<db::LinkWorker> Start(const Context& ctx, db::DB& db, WorkerOptions opts = {});

namespace detail {

// One batch as Refresh reads it: the epoch and the count of applied batches
// seen, the queued ids taken (at most kBatch, lowest first), the state of
// their memories, their edges, and whether scope changes wait.
struct Batch {
  std::int64_t epoch = 0;
  std::int64_t applied = 0;
  std::vector<std::string> ids;
  std::vector<std::int64_t> rows;  // the queue's rows of ids, in the same order
  std::string members;
  std::vector<producers::Edge> edges;
  bool scope_changes = false;
};
Result<Batch> ReadBatch(const Context& ctx, db::DB& db);
// Writes the batch unless it no longer holds (then false and nothing is
// written).
Result<bool> ApplyBatch(const Context& ctx, db::DB& db, const Batch& b);
// One read and, when there is work, one write; true when there was none.
Result<bool> Step(const Context& ctx, db::DB& db);

}  // namespace detail

}  // namespace morvalix::store::memorylinks::refresh
