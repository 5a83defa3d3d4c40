/*
 * Shrinks the database file in small, skippable steps. Tick checks that the pool is idle, takes
 * the backup lock and enters the pool's maintenance slot, where tick_writer checks again, measures
 * the space, reclaims, checkpoints and measures once more. Run and StartReclaimer are two ways to
 * repeat Step, which wraps Tick with logging. The pool and the backup service are held by plain
 * pointer, so both must outlive the reclaimer.
 */
#include "server/internal/backup/reclaim.h"

#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log/log.h"

namespace morvalix::backup {

namespace {

using store::db::sqlite::Tx;

// Reads the rows to the end even though none is used: incremental_vacuum frees its pages as the
// statement is stepped, so stopping early would leave pages unreclaimed.
Result<void> drain(Result<store::db::sqlite::Rows> rows) {
  if (!rows) return fail(rows.error());
  while (rows->Next()) {
  }
  auto err = rows->Err();
  rows->Close();
  return err;
}

Result<void> reclaim(const Context& ctx, Tx& tx, std::int64_t mode) {
  if (mode != 2) {
    // Must come before VACUUM, which rebuilds the file in the mode set here. A file in mode full
    // switches to incremental without a rebuild and goes on to the last line.
    if (auto r = tx.Exec(ctx, "PRAGMA auto_vacuum=INCREMENTAL"); !r) return fail(r.error());
  }
  if (mode == 0) {
    // Only a full rebuild moves a file out of mode none.
    if (auto r = tx.Exec(ctx, "VACUUM"); !r) return fail(r.error());
    return {};
  }
  // The limit keeps one tick short: 5000 free pages take three ticks, of 2000, 2000 and 1000.
  return drain(tx.Query(ctx, fmt::format("PRAGMA incremental_vacuum({})", kIncrementalPages)));
}

// In WAL mode the main file shrinks only when a checkpoint carries the change over. PASSIVE does
// what it can without waiting for readers or writers.
Result<void> checkpoint_passive(const Context& ctx, Tx& tx) {
  return drain(tx.Query(ctx, "PRAGMA wal_checkpoint(PASSIVE)"));
}

}  // namespace

Result<Space> ReadSpace(const Context& ctx, Tx& tx) {
  Space s;
  std::string file;
  auto r = tx.QueryRow(ctx,
                       "SELECT (SELECT auto_vacuum FROM pragma_auto_vacuum), (SELECT page_count FROM pragma_page_count), "
                       "(SELECT freelist_count FROM pragma_freelist_count), (SELECT page_size FROM pragma_page_size), "
                       "(SELECT file FROM pragma_database_list WHERE name = 'main')")
               .Scan(s.mode, s.pages, s.free, s.pageSize, file);
  if (!r) return fail(r.error());
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return fail(errno_error("stat " + file, errno));
  s.fileBytes = st.st_size;
  return s;
}

Result<bool> Reclaimer::Tick(const Context& ctx, timefmt::Time now) {
  auto& pool = *options_.Pool;
  if (pool.IdleFor(now) < kReclaimIdle) return false;
  auto lock = options_.Backups->TryLock();
  if (!lock.owns_lock()) return false;  // a snapshot or another backup step is running
  Context actx = ctx.with_timeout(kReclaimTimeout);
  bool changed = false;
  auto r = pool.MaintainIdle(actx, [&](const Context& c, Tx& tx) -> Result<void> {
    auto x = tick_writer(c, tx, now);
    if (!x) return fail(x.error());
    changed = *x;
    return {};
  });
  // While actx is still live, the cancellation came from the pool. If actx itself has ended, the
  // error is returned.
  if (!r) {
    // A write arrived and the pool stopped the step: not a failure.
    if (r.error().is(ErrCanceled) && !actx.done()) return false;
    return fail(r.error());
  }
  return changed;
}

Result<bool> Reclaimer::tick_writer(const Context& ctx, Tx& tx, timefmt::Time now) {
  bool idle = false;
  if (auto r = tx.QueryRow(ctx, "SELECT NOT EXISTS(SELECT 1 FROM runs WHERE ended_at IS NULL)").Scan(idle); !r) {
    return fail(r.error());
  }
  // Idleness is asked again because a write may have landed between Tick's check and this point.
  if (!idle || options_.Pool->IdleFor(now) < kReclaimIdle) return false;
  auto before = ReadSpace(ctx, tx);
  if (!before) return fail(before.error());
  const auto& b = *before;
  // Mode 2 can free single pages cheaply, so one is enough. Otherwise more than 64 MiB or more
  // than a quarter of the file must be free: of 1000 pages, 250 are too few (250 * 4 = 1000) and
  // 251 suffice.
  const bool worth = b.mode == 2 || b.free * b.pageSize > kReclaimFreeBytes || b.free * 4 > b.pages;
  if (b.free <= 0 || !worth) return false;
  if (auto r = reclaim(ctx, tx, b.mode); !r) return fail(r.error());
  if (auto r = checkpoint_passive(ctx, tx); !r) return fail(r.error());
  auto after = ReadSpace(ctx, tx);
  if (!after) return fail(after.error());
  // Success is judged by pages, since a passive checkpoint may leave the file's byte size
  // unchanged for now.
  if (after->pages < b.pages) {
    log::info("database reclaimed", {{"before_bytes", b.fileBytes},
                                     {"after_bytes", after->fileBytes},
                                     {"before_pages", b.pages},
                                     {"after_pages", after->pages}});
    return true;
  }
  return false;
}

void Reclaimer::Run(const Context& ctx, std::stop_token stop) {
  while (SleepFor(ctx, stop, options_.Tick) && Step(ctx)) {
  }
}

bool Reclaimer::Step(const Context& ctx) {
  if (ctx.done()) return false;
  auto r = Tick(ctx, options_.Clock());
  // A failed tick still returns true, so the next period tries again. Errors after ctx has ended
  // are part of stopping and are not logged.
  if (!r && !ctx.done()) log::warn("database_reclaim_failed", {{"err", r.error()}});
  return true;
}

std::function<void()> StartReclaimer(const Context& ctx, store::db::sqlite::Pool& pool, Service& backups,
                                     threads::Workers& ticks, std::function<timefmt::Time()> clock) {
  auto [cctx, cancel] = ctx.with_cancel();
  auto rec = std::make_shared<Reclaimer>(ReclaimOptions{&pool, &backups, std::move(clock)});
  auto stop = ticks.every(rec->period(), [rec, cctx = cctx] { return rec->Step(cctx); });
  // Cancelling first lets a step under way end early; otherwise stop() could wait for a long
  // vacuum.
  return [stop = std::move(stop), cancel = cancel] {
    cancel();
    stop();
  };
}

}  // namespace morvalix::backup
