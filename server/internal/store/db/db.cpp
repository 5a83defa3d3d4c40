/*
 * Routes statements either to the pool or to the write transaction carried by the caller's
 * Context. Write opens that transaction and puts a scope into a derived context; Exec, Query and
 * Snapshot join the scope when it belongs to this handle. ChangeRecords wraps Write, collects the
 * events the write added, passes them through the event bus and then wakes the link worker. The
 * scope object can outlive its transaction, so a context kept too long gets an error instead of a
 * dead Tx.
 */
#include "server/internal/store/db/db.h"

#include <atomic>
#include <utility>

namespace morvalix::store::db {
namespace {

// The private key of the write scope in a Context.
const char kWriteKey = 0;

struct WriteScope {
  const DB* owner = nullptr;
  Tx* tx = nullptr;
  // Cleared when the write function returns: the Tx is gone after that.
  mutable std::atomic<bool> open{true};
};

// Null when ctx carries no scope. The cast is unchecked and relies on Write storing nothing but a
// WriteScope under kWriteKey.
std::shared_ptr<const WriteScope> scope_of(const Context& ctx) {
  auto v = ctx.value(&kWriteKey);
  auto s = std::static_pointer_cast<const WriteScope>(v);
  return s;
}

}  // namespace

DB::DB(std::unique_ptr<sqlite::Pool> pool) : pool_(std::move(pool)) {}

// Stops the worker while pool_ is still alive, because members are destroyed only after this body.
DB::~DB() { stop_link_worker(); }

Result<std::unique_ptr<DB>> DB::Open(const Context& ctx, const Config& cfg, std::span<const Hook> hooks) {
  // One deadline covers both steps: time spent opening the pool is taken from the migrations.
  const Context octx = ctx.with_timeout(kOpenTimeout);
  auto pool = sqlite::Pool::Open(octx, cfg.DatabasePath);
  if (!pool) return fail(pool.error());
  auto db = std::make_unique<DB>(std::move(*pool));

  sqliteschema::PoolWriter writer(db->pool());
  if (auto r = sqliteschema::Migrate(octx, writer, hooks, sqliteschema::Embedded(cfg.CodeMigrations)); !r) {
    db->Close();
    return fail(r.error());
  }
  if (cfg.Links) db->SetLinkWorker(cfg.Links(octx, *db));
  return db;
}

void DB::Close() {
  // The worker's statements must end before the pool goes.
  stop_link_worker();
  pool_->Close();
}

void DB::SetLinkWorker(std::shared_ptr<LinkWorker> worker) {
  std::lock_guard lock(mu_);
  links_ = std::move(worker);
}

std::shared_ptr<LinkWorker> DB::link_worker() const {
  std::lock_guard lock(mu_);
  return links_;
}

// Takes the pointer out under the lock but calls Stop without it, so a slow Stop does not hold up
// other users of mu_. The member is left null, so the destructor after Close does not stop the
// worker twice.
void DB::stop_link_worker() {
  std::shared_ptr<LinkWorker> worker;
  {
    std::lock_guard lock(mu_);
    worker = std::move(links_);
  }
  if (worker) worker->Stop();
}

Result<Tag> DB::Exec(const Context& ctx, std::string_view sql, Args args) {
  // An ended scope is an error, with no fallback to the pool, where the statement would run
  // outside its write. Another handle's scope is ignored.
  if (auto s = scope_of(ctx); s && s->owner == this) {
    if (!s->open.load()) return fail(ErrWriteScopeEnded);
    return s->tx->Exec(ctx, sql, args);
  }
  return pool_->Exec(ctx, sql, args);
}

Result<sqlite::Rows> DB::Query(const Context& ctx, std::string_view sql, Args args) {
  if (auto s = scope_of(ctx); s && s->owner == this) {
    if (!s->open.load()) return fail(ErrWriteScopeEnded);
    return s->tx->Query(ctx, sql, args);
  }
  return pool_->Query(ctx, sql, args);
}

Result<void> DB::Exec1(const Context& ctx, const Error& not_found, std::string_view sql, Args args) {
  auto tag = Exec(ctx, sql, args);
  if (!tag) return fail(tag.error());
  if (tag->RowsAffected() == 0) return fail(not_found);
  return {};
}

Result<void> DB::Write(const Context& ctx, const WriteFn& fn) {
  // There is no owner check: an open scope of another handle is refused too. An ended scope does
  // not count, so its context can start a new write.
  if (auto s = scope_of(ctx); s && s->open.load()) return fail(ErrNestedWrite);
  return pool_->Write(ctx, [&](Tx& tx) -> Result<void> {
    auto scope = std::make_shared<WriteScope>();
    scope->owner = this;
    scope->tx = &tx;
    // Clears the flag on every way out, exceptions included.
    struct Closer {
      WriteScope& s;
      ~Closer() { s.open.store(false); }
    } closer{*scope};
    const Context sctx = ctx.with_value(&kWriteKey, scope);
    if (auto r = fn(sctx, tx); !r) return r;
    // The next transaction starts as the user with triggers live, whatever
    // this one set.
    auto reset = tx.Exec(sctx, "UPDATE write_context SET source='user',applying=0");
    if (!reset) return fail(reset.error());
    return {};
  });
}

Result<void> DB::Snapshot(const Context& ctx, const ReadFn& fn) {
  if (auto s = scope_of(ctx); s && s->owner == this) {
    if (!s->open.load()) return fail(ErrWriteScopeEnded);
    return fn(*s->tx);
  }
  return pool_->Snapshot(ctx, fn);
}

bool DB::InWrite(const Context& ctx) const {
  auto s = scope_of(ctx);
  return s && s->owner == this && s->open.load();
}

Result<std::vector<ChangeRecord>> RecordEventsAfter(const Context& ctx, Querier& q, std::int64_t baseline) {
  auto rows = q.Query(ctx,
                      "SELECT cursor,type,envelope FROM events WHERE cursor>$1 "
                      "AND type IN ('memory.changed','plan_notes.changed') ORDER BY cursor",
                      {baseline});
  if (!rows) return fail(rows.error());
  std::vector<ChangeRecord> out;
  while (rows->Next()) {
    ChangeRecord rec;
    std::string text;
    if (auto r = rows->Scan(rec.server_cursor, rec.type, text); !r) {
      rows->Close();
      return fail(r.error());
    }
    rec.envelope = nlohmann::ordered_json::parse(text, nullptr, false);
    // With exceptions turned off, parse reports bad JSON as a discarded value. Arrays and scalars
    // are refused too, because setting server_cursor by key needs an object.
    if (rec.envelope.is_discarded() || !rec.envelope.is_object()) {
      rows->Close();
      return fail(Error("decode change record " + std::to_string(rec.server_cursor) + ": invalid envelope"));
    }
    rec.envelope["server_cursor"] = rec.server_cursor;
    out.push_back(std::move(rec));
  }
  // Next is false both at the end and on failure; Err tells them apart, so a cut-off list is not
  // returned as complete.
  if (auto e = rows->Err(); !e) return fail(e.error());
  return out;
}

Result<void> DB::ChangeRecords(const Context& ctx, const WriteFn& fn) {
  // Write checks this too, but only after the bus has been entered.
  if (auto s = scope_of(ctx); s && s->open.load()) return fail(ErrNestedWrite);

  const MemoryWriter::WriteFn write = [&]() -> Result<std::vector<ChangeRecord>> {
    std::vector<ChangeRecord> records;
    auto r = Write(ctx, [&](const Context& sctx, Tx& tx) -> Result<void> {
      std::int64_t baseline = 0;
      // Read inside the write's own transaction, before fn adds events. If the highest cursor is
      // 41 and fn causes events 42 and 43, the later query looks only at those two; an empty table
      // gives 0.
      if (auto b = tx.QueryRow(sctx, "SELECT COALESCE(max(cursor),0) FROM events").Scan(baseline); !b) return b;
      if (auto f = fn(sctx, tx); !f) return f;
      auto collected = RecordEventsAfter(sctx, tx, baseline);
      if (!collected) return fail(collected.error());
      records = std::move(*collected);
      return {};
    });
    if (!r) return fail(r.error());
    return records;
  };

  if (auto bus = EventWriter()) {
    if (auto r = bus->Write(write); !r) return r;
  } else {
    // No bus yet: the records stay in the events table only.
    if (auto r = write(); !r) return fail(r.error());
  }
  // Outside the bus's lock: the bus's appends never wait for link work.
  if (auto links = link_worker()) links->Wake();
  return {};
}

void DB::SetMemoryWriter(std::shared_ptr<MemoryWriter> writer) {
  std::lock_guard lock(mu_);
  memory_writer_ = std::move(writer);
}

std::shared_ptr<MemoryWriter> DB::EventWriter() const {
  std::lock_guard lock(mu_);
  return memory_writer_;
}

bool DB::IsUnavailable(const Error& e) {
  return sqlite::IsUnavailable(e) || e.is(ErrNetwork) || e.is(ErrEOF) || e.is(ErrUnexpectedEOF);
}

}  // namespace morvalix::store::db
