// Event compaction: one background task that walks the ended runs, folds each
// completed message's deltas into fewer events with the same text, drops
// superseded reasoning snapshots, and records per run that it is done.
//
// It writes in short chunks (at most kChunkRows rows and kChunkBytes of new
// bodies, each write transaction bounded by WriteTimeout) and proves inside
// every chunk that the run, its thread and its progress row are as it read
// them, so it never changes what moved on since. Retired event ids are
// recorded in the same transaction, so a re-sent delta is not stored again.
//
// Threads: one task thread (Start); Compact may also be called directly from
// any thread. No lock of its own: the database's single writer serialises
// chunks with every other write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"

namespace morvalix::store::eventcompact {

using morvalix::Context;

inline constexpr Sentinel ErrChanged{"event compaction snapshot changed"};

inline constexpr int kScanRuns = 16;
inline constexpr int kChunkRows = 512;
inline constexpr std::size_t kChunkBytes = 65536;
inline constexpr int kRangeTextBytes = 32768;
inline constexpr auto kPause = std::chrono::milliseconds(250);
inline constexpr auto kWriteTimeout = std::chrono::milliseconds(100);

// What the task needs of the database handle.
class Storage {
 public:
  using ReadFn = std::function<Result<void>(db::Querier&)>;
  using WriteFn = std::function<Result<void>(const Context&, db::Tx&)>;
  virtual ~Storage() = default;
  virtual Result<void> Snapshot(const Context& ctx, const ReadFn& fn) = 0;
  virtual Result<void> Write(const Context& ctx, const WriteFn& fn) = 0;
};

// The database handle as Storage.
class DBStorage final : public Storage {
 public:
  explicit DBStorage(db::DB& db) : db_(db) {}
  Result<void> Snapshot(const Context& ctx, const ReadFn& fn) override { return db_.Snapshot(ctx, fn); }
  Result<void> Write(const Context& ctx, const WriteFn& fn) override { return db_.Write(ctx, fn); }

 private:
  db::DB& db_;
};

struct Options {
  Storage* Store = nullptr;
  std::chrono::milliseconds Pause = kPause;
  std::chrono::milliseconds WriteTimeout = kWriteTimeout;
};

// The outcome of compacting one run (named apart from Result<T>).
struct CompactResult {
  std::int64_t Before = 0;  // rows before compaction began, retired ones included
  std::int64_t After = 0;   // rows left
  bool Processed = false;   // the final chunk was written
};

class Service {
 public:
  explicit Service(Options opts) : opts_(opts) {}

  // The task's loop; returns when `stop` is requested.
  void Run(std::stop_token stop);
  // Compacts one run; a run that is not eligible gives a zero result.
  Result<CompactResult> Compact(const Context& ctx, const std::string& run_id);

 private:
  Options opts_;
};

// Starts the task on a thread of its own with the standard pause and write
// timeout. The returned function stops it and returns once the step under
// way has ended; calling it again does nothing. `storage` must outlive the task.
std::function<void()> Start(Storage& storage, Options opts = {});

}  // namespace morvalix::store::eventcompact
