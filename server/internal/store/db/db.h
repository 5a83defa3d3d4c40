// DB: the server's database handle over the SQLite pool. It opens and
// migrates the database, runs statements, read snapshots and write
// transactions, and lets a write travel with the caller's Context as a write
// scope: store code that takes the caller's context joins the caller's write
// instead of opening another one. Writes whose triggers record
// 'memory.changed' and 'plan_notes.changed' events hand those events to the
// event bus after the commit (ChangeRecords) and wake the memory-link worker,
// which keeps the links current in the background.
//
// Threads: called from the blocking pool by any number of threads; the pool
// serialises writes and runs reads in parallel. A write scope belongs to the
// thread running its write function; it is a Context value, never a
// thread-local, because coroutine code changes threads. The memory writer
// (installed once during wiring) and the link worker are guarded by a mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error/error.h"
#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "server/internal/store/db/sqlite/pool.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"
#include "server/internal/store/db/sqliteschema/migrate.h"

namespace morvalix::store::db {

using sqlite::Arg;
using sqlite::Args;
using morvalix::Context;
using sqlite::Querier;
using sqlite::Row;
using sqlite::Rows;
using sqlite::Tag;
using sqlite::Tx;
using sqlite::ErrNoRows;
using sqlite::ErrTooManyRows;

inline constexpr Sentinel ErrNestedWrite{"nested database write"};
// A statement sent through a write scope whose transaction has ended (a
// context kept past the end of its write function).
inline constexpr Sentinel ErrWriteScopeEnded{"database write scope has ended"};
// Transport failures of remote stores; IsUnavailable counts them.
inline constexpr Sentinel ErrNetwork{"network error"};
inline constexpr Sentinel ErrEOF{"EOF"};
inline constexpr Sentinel ErrUnexpectedEOF{"unexpected EOF"};

// Opening and migrating the database together take at most this long.
inline constexpr auto kOpenTimeout = std::chrono::seconds(300);

class DB;

// A change event collected from the events table: its cursor, its type and
// the stored envelope with server_cursor set from the row.
struct ChangeRecord {
  std::int64_t server_cursor = 0;
  std::string type;
  nlohmann::ordered_json envelope;
  // The envelope itself, when the write appended the event and so has it at
  // hand (a trigger's event is only in the table): the bus fans it out as it
  // is rather than decoding `envelope`, which is then left empty.
  std::optional<contract::Envelope> appended;
};

// The event bus as the handle sees it: runs a change write among its own
// appends and, when it succeeds, publishes the returned records in order.
class MemoryWriter {
 public:
  using WriteFn = std::function<Result<std::vector<ChangeRecord>>()>;
  virtual ~MemoryWriter() = default;
  virtual Result<void> Write(const WriteFn& fn) = 0;
};

// The memory-link worker as the handle sees it: woken after every committed
// change write, stopped by Close before the pool closes. Wake never blocks
// and does nothing once the worker is stopped.
class LinkWorker {
 public:
  virtual ~LinkWorker() = default;
  virtual void Wake() = 0;
  virtual void Stop() = 0;
};
// Starts the link worker of a handle that has just been migrated; `ctx` is
// Open's own (bounded) context, for work done before it returns. It cannot
// fail the open: whatever goes wrong is the worker's to log and retry.
using StartLinks = std::function<std::shared_ptr<LinkWorker>(const Context& ctx, DB& db)>;
// Runs before pending migrations (the pre-migration backup).
using Hook = sqliteschema::Hook;

struct Config {
  std::string DatabasePath;
  // Optional: the memory-link worker, started once the migrations are done.
  StartLinks Links;
  // Routines of the code migrations (search reindex, memory backfill); the
  // schema cannot be brought up to date without them.
  sqliteschema::CodeMigrations CodeMigrations = sqliteschema::codemig::Routines();
};

class DB final : public Tx {
 public:
  // A write function: statements that belong to the write use `ctx` (the
  // scoped context) or `tx`.
  using WriteFn = std::function<Result<void>(const Context& ctx, Tx& tx)>;
  using ReadFn = std::function<Result<void>(Querier&)>;

  // Opens the pool on cfg.DatabasePath and migrates it (hooks run before
  // pending migrations), within kOpenTimeout, then starts the link worker.
  // On failure the pool is closed and the error returned unchanged; the
  // memory links never fail an open.
  static Result<std::unique_ptr<DB>> Open(const Context& ctx, const Config& cfg, std::span<const Hook> hooks = {});

  // A handle over an open pool (tests, tools); no migration is run.
  explicit DB(std::unique_ptr<sqlite::Pool> pool);
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Stops the link worker, then closes the pool: readers, then the writer.
  void Close();

  // The pool's own operations.
  sqlite::Pool& pool() { return *pool_; }
  Result<void> Ping(const Context& ctx) { return pool_->Ping(ctx); }
  std::chrono::nanoseconds IdleFor(timefmt::Time now) const { return pool_->IdleFor(now); }
  Result<void> Maintain(const Context& ctx, const sqlite::Pool::WriteFn& fn) { return pool_->Maintain(ctx, fn); }
  Result<void> MaintainIdle(const Context& ctx, const sqlite::Pool::MaintainFn& fn) {
    return pool_->MaintainIdle(ctx, fn);
  }

  // On the write of ctx's scope when this handle owns it, otherwise on the pool.
  using Tx::Exec;
  using Tx::Query;
  using Tx::QueryRow;
  Result<Tag> Exec(const Context& ctx, std::string_view sql, Args args) override;
  Result<sqlite::Rows> Query(const Context& ctx, std::string_view sql, Args args) override;

  // Exec; `not_found` when no row changed.
  Result<void> Exec1(const Context& ctx, const Error& not_found, std::string_view sql, Args args);
  Result<void> Exec1(const Context& ctx, const Error& not_found, std::string_view sql,
                     std::initializer_list<Arg> args = {}) {
    return Exec1(ctx, not_found, sql, Args(args.begin(), args.size()));
  }

  // One write transaction with a write scope; ErrNestedWrite when ctx
  // already carries one. The last statement resets write_context to 'user', 0.
  Result<void> Write(const Context& ctx, const WriteFn& fn);
  // Inside this handle's write scope: on the write transaction (it sees the
  // write's own rows). Otherwise one read transaction on a reader.
  Result<void> Snapshot(const Context& ctx, const ReadFn& fn);
  // True when ctx carries a live write scope of this handle.
  bool InWrite(const Context& ctx) const;

  // A write whose new 'memory.changed' and 'plan_notes.changed' events go to
  // the event bus after the commit. The memory links are not refreshed here:
  // once the bus has published the records, the link worker is woken and
  // catches up on its own, so neither the caller nor the bus's other appends
  // wait for it.
  Result<void> ChangeRecords(const Context& ctx, const WriteFn& fn);

  // Installs the link worker (Open does it when configured); Close stops it.
  void SetLinkWorker(std::shared_ptr<LinkWorker> worker);

  void SetMemoryWriter(std::shared_ptr<MemoryWriter> writer);
  std::shared_ptr<MemoryWriter> EventWriter() const;

  static bool IsUnique(const Error& e) { return sqlite::IsUnique(e); }
  static bool IsUnavailable(const Error& e);

 private:
  std::shared_ptr<LinkWorker> link_worker() const;
  void stop_link_worker();

  std::unique_ptr<sqlite::Pool> pool_;
  mutable std::mutex mu_;  // guards memory_writer_ and links_
  std::shared_ptr<MemoryWriter> memory_writer_;
  std::shared_ptr<LinkWorker> links_;
};

// The change events of the write after `baseline`, in cursor order.
Result<std::vector<ChangeRecord>> RecordEventsAfter(const Context& ctx, Querier& q, std::int64_t baseline);

}  // namespace morvalix::store::db
