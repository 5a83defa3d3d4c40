/*
 * Opens a SQLite connection in one of three modes and runs single statements on it, handing rows
 * back as text. Open builds the URI, sets the busy timeout, registers the SQL functions and
 * installs a progress handler. Query then points ctx_ at the caller's context, and the handler
 * polls it while the statement runs. The handler holds the address of ctx_, so a Handle must stay
 * at one address while its connection is open.
 */
#include "server/internal/backup/handle.h"

#include <filesystem>

#include <fmt/format.h>

#include "common/time/time.h"
#include "server/internal/store/db/sqlfn/sqlite.h"

namespace morvalix::backup {

namespace {

constexpr int kReadBusyTimeoutMs = 5000;
constexpr int kProgressOps = 1000;

// p is the address of Handle::ctx_, not the context itself, so one registration serves successive
// statements. Returning 1 makes sqlite3_step fail with SQLITE_INTERRUPT; a null context lets
// SQLite go on.
int progress(void* p) {
  auto* ctx = *static_cast<const Context**>(p);
  return ctx != nullptr && ctx->done() ? 1 : 0;
}

Error sqlite_error(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(std::move(msg)).with_code(db != nullptr ? sqlite3_extended_errcode(db) : rc);
}

}  // namespace

// Path "/a b?.db" with params "mode=ro" gives "file:/a%20b%3F.db?mode=ro".
std::string FileURI(const std::string& path, std::string_view params) {
  // The path part of a URL: every byte outside the unreserved set and "/" is
  // percent-escaped, so "?" or "#" in a folder name cannot start parameters.
  std::string out = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (!params.empty()) {
    out += '?';
    out += params;
  }
  return out;
}

Result<std::unique_ptr<Handle>> Handle::Open(const Context& ctx, const std::string& path, HandleMode mode) {
  if (auto e = ctx.err()) return fail(*e);
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return fail(Error(ec.message()).wrap("absolute path"));
  std::string_view params;
  // NOMUTEX drops SQLite's own locking of the connection, hence the one-thread rule. No mode adds
  // SQLITE_OPEN_CREATE, so a missing file is an error and is not created.
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int busy = kReadBusyTimeoutMs;
  switch (mode) {
    case HandleMode::ReadOnly:
      params = "mode=ro";
      flags |= SQLITE_OPEN_READONLY;
      break;
    case HandleMode::Immutable:
      // immutable=1 makes SQLite skip locks and change detection, so a file that changes while
      // open could give wrong results.
      params = "mode=ro&immutable=1";
      flags |= SQLITE_OPEN_READONLY;
      break;
    case HandleMode::Checkpoint:
      params = "mode=rw";
      flags |= SQLITE_OPEN_READWRITE;
      busy = 0;
      break;
  }
  std::unique_ptr<Handle> h(new Handle());
  int rc = sqlite3_open_v2(FileURI(abs.string(), params).c_str(), &h->db_, flags, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(h->db_, rc).wrap("open " + abs.string()));
  sqlite3_extended_result_codes(h->db_, 1);
  sqlite3_busy_timeout(h->db_, busy);
  auto reg = store::db::sqlfn::Register(h->db_, [] { return timefmt::now(); });
  if (reg.rc != SQLITE_OK) return fail(sqlite_error(h->db_, reg.rc).wrap("register " + reg.failed));
  h->functions_ = std::move(reg.functions);
  sqlite3_progress_handler(h->db_, kProgressOps, progress, &h->ctx_);
  return h;
}

// The body runs before the members are destroyed, so the connection is closed while functions_
// still exists.
Handle::~Handle() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<void> Handle::Query(const Context& ctx, std::string_view sql, const std::vector<std::string>& args,
                           const RowFn& on_row) {
  if (auto e = ctx.err()) return fail(*e);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  // Covers every return below, including a failing on_row: the statement is finalized and ctx_
  // stops pointing at a context the caller may destroy.
  struct Finalize {
    sqlite3_stmt* st;
    Handle* h;
    ~Finalize() {
      sqlite3_finalize(st);
      h->ctx_ = nullptr;
    }
  } fin{st, this};
  for (std::size_t i = 0; i < args.size(); ++i) {
    sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_TRANSIENT);
  }
  ctx_ = &ctx;
  for (;;) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) {
      // An interrupt caused by the context is reported as the context's own error, not as
      // SQLite's.
      if (auto e = ctx.err(); e && rc == SQLITE_INTERRUPT) return fail(*e);
      return fail(sqlite_error(db_, rc));
    }
    std::vector<std::string> row;
    const int n = sqlite3_column_count(st);
    for (int i = 0; i < n; ++i) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // The text is copied because SQLite's pointer is valid only until the next step; taking the
      // length from SQLite keeps embedded zero bytes.
      row.emplace_back(t == nullptr ? "" : std::string(t, sqlite3_column_bytes(st, i)));
    }
    if (auto r = on_row(row); !r) return r;
  }
}

}  // namespace morvalix::backup
