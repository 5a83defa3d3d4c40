/*
 * Applies the pending part of a schema and records each finished unit by key in schema_migrations.
 * A read-only check ends the run early when no key is missing; otherwise the hooks run, and a
 * database without the bookkeeping table is tried as one transaction. An upgrade, or a fresh
 * database whose attempt failed, goes on to commit the baseline and then the files in turn. The
 * helpers take a Querier or a Writer, so the same code serves both paths: TxWriter lets it run
 * inside a transaction that is already open.
 */
#include "server/internal/store/db/sqliteschema/migrate.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace morvalix::store::db::sqliteschema {
namespace {

constexpr std::string_view kSqlSuffix = ".sql";
constexpr std::string_view kMigrationDir = "sqlite/";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_migration(const File& f) { return starts_with(f.path, kMigrationDir) && f.path.ends_with(kSqlSuffix); }
// Trigger files count as baseline and share its single key, so a change to one does not reach a
// database that already has that key recorded.
bool is_baseline(const File& f) {
  return (starts_with(f.path, "baseline/") || starts_with(f.path, "triggers/")) && f.path.ends_with(kSqlSuffix);
}

// The key of a migration file: its path without ".sql".
std::string key_of(std::string_view path) { return std::string(path.substr(0, path.size() - kSqlSuffix.size())); }

Error file_error(std::string_view path, const Error& cause) { return cause.wrap(fmt::format("migration {}", path)); }

// EXISTS yields one row either way, so an absent key reads as 0 and not as a failed scan. The
// schema_migrations table must already exist.
Result<bool> recorded(const Context& ctx, sqlite::Querier& q, std::string_view key) {
  std::int64_t exists = 0;
  auto r = q.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE name=$1)", {key}).Scan(exists);
  if (!r) return fail(r.error());
  return exists != 0;
}

Result<bool> recorded_table(const Context& ctx, sqlite::Querier& q) {
  std::int64_t has_table = 0;
  auto r = q.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_migrations')")
               .Scan(has_table);
  if (!r) return fail(r.error());
  return has_table != 0;
}

// Counts how many of the wanted names are recorded: with 3 names and 2 of them recorded, 2 != 3
// means pending. Rows outside the list are not counted. The names must be distinct, since a
// repeated name matches one row only and the count could never reach the size.
Result<bool> is_pending(const Context& ctx, sqlite::Querier& q, const std::vector<std::string>& names) {
  auto has_table = recorded_table(ctx, q);
  if (!has_table) return fail(has_table.error());
  // The count below would fail on a missing table, and without the table nothing can be recorded.
  if (!*has_table) return true;
  std::int64_t count = 0;
  auto r = q.QueryRow(ctx, "SELECT count(*) FROM schema_migrations WHERE name IN (SELECT value FROM json_each($1))",
                 {sqlite::Array(names)})
          .Scan(count);
  if (!r) return fail(r.error());
  return count != static_cast<std::int64_t>(names.size());
}

// The baseline and trigger files in one list, in byte order of the path:
// the seven baseline files, then triggers/derived.sql, then triggers/memory.sql.
Result<void> apply_baseline(const Context& ctx, sqlite::Tx& tx, const Schema& schema) {
  std::vector<const File*> files;
  for (const auto& f : schema.files) {
    if (is_baseline(f)) files.push_back(&f);
  }
  // Sorts pointers because the schema is const and may have been put together by a caller in
  // another order.
  std::sort(files.begin(), files.end(), [](const File* a, const File* b) { return a->path < b->path; });
  for (const File* f : files) {
    auto r = tx.Exec(ctx, f->text);
    if (!r) return fail(file_error(f->path, r.error()));
  }
  return {};
}

Result<void> ensure_baseline(const Context& ctx, sqlite::Tx& tx, const Schema& schema) {
  auto done = recorded(ctx, tx, kBaselineKey);
  if (!done) return fail(done.error());
  if (*done) return {};
  if (auto r = apply_baseline(ctx, tx, schema); !r) return r;
  // The key is written in the transaction that ran the files, so a rollback removes both together.
  auto ins = tx.Exec(ctx, "INSERT INTO schema_migrations(name) VALUES($1)", {kBaselineKey});
  if (!ins) return fail(ins.error());
  return {};
}

// The bookkeeping table and the baseline, in the caller's transaction.
Result<void> start_schema(const Context& ctx, sqlite::Tx& tx, const Schema& schema) {
  // This also runs on upgrades, where the table is already there. SQLite has no built-in now(), so
  // the connection has to provide that function.
  auto c = tx.Exec(ctx,
                   "CREATE TABLE IF NOT EXISTS schema_migrations(name TEXT NOT NULL PRIMARY KEY,"
                   "applied_at TIMESTAMP NOT NULL DEFAULT (now()))");
  if (!c) return fail(c.error());
  return ensure_baseline(ctx, tx, schema);
}

Result<void> apply_migration(const Context& ctx, Writer& db, const Schema& schema, const File& file) {
  const std::string key = key_of(file.path);
  if (auto it = schema.code.find(key); it != schema.code.end()) {
    // The routine gets the Writer, not a transaction, because it opens its own. Nothing is
    // recorded here on its behalf.
    return it->second(ctx, db, file.text);
  }
  if (key == kSearchTermsKey || key == kMemoryIncrementalKey) {
    // Executing these files as plain text would record them without the
    // batched work their routines do.
    return fail(file_error(file.path, Error("no code migration routine installed")));
  }
  return db.Write(ctx, [&](sqlite::Tx& tx) -> Result<void> {
    // The check in apply_pending ran before this transaction was opened, so it is repeated here.
    auto done = recorded(ctx, tx, key);
    if (!done) return fail(done.error());
    if (*done) return {};
    if (auto r = tx.Exec(ctx, file.text); !r) return fail(file_error(file.path, r.error()));
    auto ins = tx.Exec(ctx, "INSERT INTO schema_migrations(name) VALUES($1)", {key});
    if (!ins) return fail(ins.error());
    return {};
  });
}

// The runner's handle inside one open write transaction: a unit's own
// transactions become parts of it.
class TxWriter final : public Writer {
 public:
  explicit TxWriter(sqlite::Tx& tx) : tx_(tx) {}
  using Writer::Query;
  // Reads go through the open transaction and so see keys that earlier units have inserted but not
  // yet committed.
  Result<sqlite::Rows> Query(const Context& ctx, std::string_view sql, sqlite::Args args) override {
    return tx_.Query(ctx, sql, args);
  }
  // Nothing is committed or rolled back here. An error from fn has to be returned up to the outer
  // Write, which then undoes everything.
  Result<void> Write(const Context&, const std::function<Result<void>(sqlite::Tx&)>& fn) override { return fn(tx_); }

 private:
  sqlite::Tx& tx_;
};

// Needs schema_migrations to exist, so start_schema comes first. Files run in the order of the
// vector, and each is looked up by its own key, so a gap among the recorded ones is filled too.
Result<void> apply_pending(const Context& ctx, Writer& db, const Schema& schema) {
  for (const auto& f : schema.files) {
    if (!is_migration(f)) continue;
    auto done = recorded(ctx, db, key_of(f.path));
    if (!done) return fail(done.error());
    if (*done) continue;
    if (auto r = apply_migration(ctx, db, schema, f); !r) return r;
  }
  return {};
}

}  // namespace

Schema Embedded(CodeMigrations code) {
  auto files = EmbeddedFiles();
  Schema s{std::vector<File>(files.begin(), files.end()), std::move(code)};
  std::sort(s.files.begin(), s.files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  return s;
}

// Uses the same filter as apply_pending, so the list that decides whether work is pending matches
// the work that gets done.
std::vector<std::string> Names(const Schema& schema) {
  std::vector<std::string> names{std::string(kBaselineKey)};
  for (const auto& f : schema.files) {
    if (is_migration(f)) names.push_back(key_of(f.path));
  }
  return names;
}

std::vector<std::string> Names() { return Names(Embedded()); }

Result<void> Migrate(const Context& ctx, Writer& db, std::span<const Hook> hooks, const Schema& schema) {
  const auto names = Names(schema);
  auto pending = is_pending(ctx, db, names);
  if (!pending) return fail(pending.error());
  if (!*pending) return {};

  for (const auto& hook : hooks) {
    if (auto r = hook(ctx); !r) return r;
  }

  // A fresh database first gets every unit in one transaction: it has no
  // progress worth committing between units. Should that fail, it is rolled
  // back whole and the units run one by one instead, so a failing unit
  // leaves the earlier ones committed exactly as a unit-by-unit start would.
  auto made = recorded_table(ctx, db);
  if (!made) return fail(made.error());
  if (!*made) {
    auto whole = db.Write(ctx, [&](sqlite::Tx& tx) -> Result<void> {
      auto again = recorded_table(ctx, tx);
      if (!again) return fail(again.error());
      // The first look was outside the transaction. If the table has appeared since, this attempt
      // gives up and the path below takes over.
      if (*again) return fail(Error("schema begun meanwhile"));
      if (auto b = start_schema(ctx, tx, schema); !b) return b;
      TxWriter inside(tx);
      return apply_pending(ctx, inside, schema);
    });
    // The error of a failed attempt is dropped; the run below meets a lasting fault again and
    // reports it.
    if (whole) return {};
  }

  bool still_pending = true;
  auto r = db.Write(ctx, [&](sqlite::Tx& tx) -> Result<void> {
    // Checked again under the write transaction, as the schema may have been completed since the
    // first check.
    auto p = is_pending(ctx, tx, names);
    if (!p) return fail(p.error());
    still_pending = *p;
    if (!still_pending) return {};
    return start_schema(ctx, tx, schema);
  });
  if (!r) return r;
  if (!still_pending) return {};
  // Here db is the caller's Writer, so units commit separately and those before a failure are
  // kept.
  return apply_pending(ctx, db, schema);
}

}  // namespace morvalix::store::db::sqliteschema
