// Space reclaim: gives the database file's free pages back to the file system
// while the server is quiet. Works on the pool's writer connection inside its
// maintenance slot (a write arriving cancels the step) and only while it can
// take the backup service's lock without waiting, so it never competes with a
// snapshot. One Reclaimer task per server, on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/backup/backup.h"
#include "server/internal/store/db/sqlite/pool.h"

namespace morvalix::backup {

// The pool must have been quiet this long, with no run open, before a reclaim.
inline constexpr auto kReclaimIdle = std::chrono::seconds(60);
inline constexpr auto kReclaimTimeout = std::chrono::seconds(300);
// Free space that makes a full VACUUM of a database in mode none worth it.
inline constexpr std::int64_t kReclaimFreeBytes = 64 * 1024 * 1024;
// Pages one incremental vacuum frees at most.
inline constexpr int kIncrementalPages = 2000;

struct ReclaimOptions {
  store::db::sqlite::Pool* Pool = nullptr;
  Service* Backups = nullptr;
  std::function<timefmt::Time()> Clock = timefmt::now;
  std::chrono::nanoseconds Tick = std::chrono::seconds(60);
};

// One reading of the file's space.
struct Space {
  std::int64_t mode = 0;  // auto_vacuum: 0 none, 1 full, 2 incremental
  std::int64_t pages = 0;
  std::int64_t free = 0;
  std::int64_t pageSize = 0;
  std::int64_t fileBytes = 0;
};

class Reclaimer {
 public:
  explicit Reclaimer(ReclaimOptions options) : options_(std::move(options)) {}

  // One attempt: (changed, error). Nothing happens, and nothing is reported,
  // while the pool is busy, a run is open or the backup lock is held.
  Result<bool> Tick(const Context& ctx, timefmt::Time now);
  // Ticks until ctx ends or the token is stopped.
  void Run(const Context& ctx, std::stop_token stop);
  // One of Run's ticks, its failure logged: false once ctx has ended.
  bool Step(const Context& ctx);
  std::chrono::nanoseconds period() const { return options_.Tick; }

 private:
  Result<bool> tick_writer(const Context& ctx, store::db::sqlite::Tx& tx, timefmt::Time now);

  ReclaimOptions options_;
};

Result<Space> ReadSpace(const Context& ctx, store::db::sqlite::Tx& tx);

// Runs the reclaimer's ticks on `ticks`; the returned function stops it and
// waits until the step under way has ended.
std::function<void()> StartReclaimer(const Context& ctx, store::db::sqlite::Pool& pool, Service& backups,
                                     threads::Workers& ticks, std::function<timefmt::Time()> clock = timefmt::now);

}  // namespace morvalix::backup
