// The SQLite driver over the C API: the project's file opened as a URI on a
// connection of its own (never the server's pool), read-only through the
// open mode and query_only when the connection is, with extension loading
// off, the `fold` function registered and the operation's time limit checked
// from the progress handler (which interrupts the statement).
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "server/internal/dbtool/engine.h"

namespace morvalix::dbtool {
namespace {

using Clock = std::chrono::steady_clock;

// How long SQLite keeps retrying a locked database before the call fails with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 3000;
// Tables that get an exact row count in a listing.
constexpr std::size_t kCountedTables = 200;
// Virtual machine steps between two looks at the time limit.
constexpr int kProgressSteps = 1000;

// The path as a URI path: bytes other than unreserved ones and "/" are
// percent-encoded, so "?", "#" and "%" in a file name cannot add parameters.
std::string uri_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // The loop variable is unsigned so that isalnum gets a value it accepts and the shift below
    // stays within 0 to 15. For example "?" is 0x3F and becomes kHex[3] and kHex[15], that is
    // "%3F".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void fold_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // NULL stays NULL, so a LIKE over a NULL column does not match instead of comparing against an
  // empty string.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The text call may convert the value, so the byte count has to be asked for after it.
  const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  std::string out = fold(std::string_view(t ? t : "", static_cast<std::size_t>(n)));
  // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because out dies when this
  // function returns.
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Owns one prepared statement and finalizes it on every return path; finalizing a null pointer
// does nothing, so a failed prepare needs no special case. out() lets SQLite overwrite the pointer
// without freeing an earlier one, so use each object for a single prepare.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt** out() { return &s_; }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Owns the connection and runs one statement at a time. read, exec and simple each put a Watch in
// place first, which gives the progress handler the context whose end stops the statement.
class LiteSession : public Session {
 public:
  explicit LiteSession(sqlite3* db) : db_(db) {
    // SQLite keeps this raw pointer, so the session must stay at the same address for as long as
    // the connection is open.
    sqlite3_progress_handler(db_, kProgressSteps, &LiteSession::progress, this);
  }
  ~LiteSession() override {
    // Without a context the progress handler never interrupts, so an operation that has run out of
    // time cannot stop its own rollback.
    ctx_ = nullptr;
    // Autocommit is off while a transaction is open, so this undoes whatever was begun and not
    // committed.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
  }

  // The index is not needed: plain "?" marks are numbered by SQLite from left to right, and
  // prepare binds the parameters in that order.
  std::string arg(int) const override { return "?"; }
  // Only expr is folded; the value bound to ph is used as it stands, with a backslash escaping "%"
  // and "_". For example "name" and "?" give fold(name) LIKE ? ESCAPE '\'.
  std::string contains(const std::string& expr, const std::string& ph) const override {
    return "fold(" + expr + ") LIKE " + ph + " ESCAPE '\\'";
  }

  Result<void> begin(const Context& ctx, bool) override { return simple(ctx, "BEGIN"); }
  Result<void> commit(const Context& ctx) override { return simple(ctx, "COMMIT"); }

  Result<Page> read(const Context& ctx, const std::string& sql, const std::vector<Param>& params) override {
    const auto start = Clock::now();
    Watch w(this, ctx);
    Stmt st;
    if (auto p = prepare(sql, params, st); !p) return fail(p.error());
    Page page;
    const int n = sqlite3_column_count(st.get());
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(st.get(), i);
      // The declared type is null for an expression such as COUNT(*), which leaves the type empty.
      // It is lowercased because cell compares it with "boolean" and "bool".
      const char* decl = sqlite3_column_decltype(st.get(), i);
      page.Columns.push_back(Column{name ? name : "", decl ? lower(decl) : "", false, false});
    }
    for (;;) {
      const int rc = sqlite3_step(st.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(error());
      // The check comes after a row was fetched, so a result of exactly kMaxRows rows is not
      // marked as truncated; one more row is.
      if (page.Rows.size() >= kMaxRows) {
        page.Truncated = true;
        break;
      }
      std::vector<Cell> row;
      row.reserve(n);
      for (int i = 0; i < n; ++i) row.push_back(cell(st.get(), i, page.Columns[i].Type));
      page.Rows.push_back(std::move(row));
    }
    page.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return page;
  }

  Result<std::int64_t> exec(const Context& ctx, const std::string& sql) override {
    Watch w(this, ctx);
    Stmt st;
    if (auto p = prepare(sql, {}, st); !p) return fail(p.error());
    // Rows that a statement returns, as with a RETURNING clause, are stepped over and dropped so
    // that it runs to its end.
    for (;;) {
      const int rc = sqlite3_step(st.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(error());
    }
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
  }

  Result<std::vector<Table>> tables(const Context& ctx, const std::string&) override {
    // The prefix is compared with substr because "_" in a LIKE pattern would match any character.
    auto list = read(ctx,
                     "SELECT name, type = 'view' FROM sqlite_master WHERE type IN ('table', 'view') "
                     "AND substr(name, 1, 7) <> 'sqlite_' ORDER BY name",
                     {});
    if (!list) return fail(list.error());
    std::vector<Table> out;
    for (auto& row : list->Rows) {
      // -1 means that no count is known; it stays for views, for tables past the limit and where
      // the count fails.
      out.push_back(Table{"main", std::get<std::string>(row[0]), std::get<std::int64_t>(row[1]) != 0, -1});
    }
    // The limit goes by position in the list, so views use up places too.
    for (std::size_t i = 0; i < out.size() && i < kCountedTables; ++i) {
      if (out[i].View) continue;
      // A failed count does not fail the listing.
      auto n = read(ctx, "SELECT COUNT(*) FROM " + quote(out[i].Name), {});
      if (n && !n->Rows.empty()) {
        if (auto* v = std::get_if<std::int64_t>(&n->Rows[0][0])) out[i].Rows = *v;
      }
    }
    return out;
  }

  Result<std::vector<Column>> columns(const Context& ctx, const std::string&, const std::string& table) override {
    auto info = read(ctx, "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?)", {table});
    if (!info) return fail(info.error());
    std::vector<Column> out;
    for (auto& row : info->Rows) {
      auto text = [](const Cell& c) { return std::holds_alternative<std::string>(c) ? std::get<std::string>(c) : ""; };
      auto num = [](const Cell& c) { return std::holds_alternative<std::int64_t>(c) ? std::get<std::int64_t>(c) : 0; };
      // pk is the column's place in the primary key, counted from 1, and 0 outside it; the second
      // column of a composite key has 2, so the test is "> 0".
      out.push_back(Column{text(row[0]), text(row[1]), num(row[3]) > 0, num(row[2]) == 0});
    }
    return out;
  }

 private:
  // The context the progress handler checks while a statement runs.
  struct Watch {
    // Watches must not be nested, since the inner one would clear the context of the outer. That
    // is why tables holds none while it calls read.
    Watch(LiteSession* s, const Context& ctx) : s_(s) { s_->ctx_ = &ctx; }
    ~Watch() { s_->ctx_ = nullptr; }
    LiteSession* s_;
  };

  static int progress(void* self) {
    const Context* ctx = static_cast<LiteSession*>(self)->ctx_;
    // A nonzero result makes SQLite stop the statement with SQLITE_INTERRUPT, which classify
    // reports as db_timeout.
    return ctx != nullptr && ctx->done() ? 1 : 0;
  }

  // Call it straight after the failing call: the connection keeps only the state of its latest
  // one.
  morvalix::Error error() const {
    EngineFailure f;
    f.sqlite = sqlite3_extended_errcode(db_);
    f.message = sqlite3_errmsg(db_);
    return engine_error(std::move(f));
  }

  Result<void> prepare(const std::string& sql, const std::vector<Param>& params, Stmt& st) {
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), st.out(), &tail) != SQLITE_OK) {
      return fail(error());
    }
    // Text of only spaces or comments compiles without an error but yields no statement.
    if (st.get() == nullptr) {
      EngineFailure f;
      f.message = "empty statement";
      return fail(engine_error(std::move(f)));
    }
    // SQLite compiles the first statement only and would drop the rest
    // unseen; a second one is refused rather than silently not run.
    const auto rest = static_cast<int>(sql.size() - static_cast<std::size_t>(tail - sql.c_str()));
    if (rest > 0) {
      Stmt next;
      if (sqlite3_prepare_v2(db_, tail, rest, next.out(), nullptr) != SQLITE_OK || next.get() != nullptr) {
        EngineFailure f;
        f.message = "only one statement can run at a time";
        return fail(engine_error(std::move(f)));
      }
    }
    // SQLite numbers parameters from 1.
    int i = 1;
    for (const Param& p : params) {
      if (const auto* s = std::get_if<std::string>(&p)) {
        sqlite3_bind_text(st.get(), i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_double(st.get(), i, std::get<double>(p));
      }
      ++i;
    }
    return {};
  }

  Result<void> simple(const Context& ctx, const char* sql) {
    Watch w(this, ctx);
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error());
    return {};
  }

  static Cell cell(sqlite3_stmt* st, int i, const std::string& type) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_NULL:
        return std::monostate{};
      case SQLITE_INTEGER: {
        const std::int64_t v = sqlite3_column_int64(st, i);
        // SQLite stores booleans as integers, so only the declared type tells them apart: 1 in a
        // "bool" column becomes true, elsewhere it stays a number.
        if (type == "boolean" || type == "bool") return v != 0;
        return cell_int(v);
      }
      case SQLITE_FLOAT:
        return cell_float(sqlite3_column_double(st, i));
      default: {
        // Text and blobs both end here. A blob of zero length comes back as a null pointer, hence
        // the fallback to "".
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
        const int n = sqlite3_column_bytes(st, i);
        return cell_bytes(std::string_view(p ? p : "", static_cast<std::size_t>(n)));
      }
    }
  }

  sqlite3* db_;
  const Context* ctx_ = nullptr;
};

Result<std::unique_ptr<Session>> open(const Context&, const Conn& c, const Limits&) {
  // The address was judged by the file's real path: a link put in its place
  // since, or a FIFO (whose open would wait for a writer), is not that file.
  struct stat st{};
  // lstat does not follow a link, so a link fails the regular-file test even when its target would
  // pass.
  if (::lstat(c.DSN.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    EngineFailure f;
    f.sqlite = SQLITE_CANTOPEN;
    f.message = "not a regular file";
    return fail(engine_error(std::move(f)));
  }
  // mode=rw, unlike rwc, does not create a missing file.
  const std::string uri = "file:" + uri_path(c.DSN) + (c.ReadOnly ? "?mode=ro" : "?mode=rw");
  // NOMUTEX leaves out the connection's lock, so two threads must not use one session at the same
  // time.
  const int flags = (c.ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    EngineFailure f;
    f.sqlite = rc;
    // The handle can be null when memory ran out. Otherwise it exists even after a failed open, so
    // the message is read from it first and it is then closed.
    f.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(engine_error(std::move(f)));
  }
  // From here the session owns db, so the error return below closes it as well.
  auto session = std::make_unique<LiteSession>(db);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // With no attached databases allowed, ATTACH fails on a confined connection.
  if (c.Confined) sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_create_function_v2(db, "fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fold_function, nullptr,
                             nullptr, nullptr);
  if (c.ReadOnly && sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    EngineFailure f;
    f.sqlite = sqlite3_extended_errcode(db);
    f.message = sqlite3_errmsg(db);
    return fail(engine_error(std::move(f)));
  }
  return std::unique_ptr<Session>(std::move(session));
}

Error classify(const morvalix::Error& e, bool ended) {
  Error out;
  const EngineFailure* f = e.detail<EngineFailure>();
  if (f != nullptr && f->sqlite != 0) {
    // The low byte is the primary code: SQLITE_READONLY_DIRECTORY is 1544, or 0x608, and masks to
    // 8, SQLITE_READONLY.
    switch (f->sqlite & 0xff) {
      case SQLITE_READONLY:
        out.Code = "db_read_only";
        out.Detail = f->message;
        return out;
      case SQLITE_INTERRUPT:
        out.Code = "db_timeout";
        return out;
      case SQLITE_CANTOPEN:
        out.Code = "db_unreachable";
        return out;
      default:
        out.Code = "db_query_failed";
        out.Detail = f->message;
        return out;
    }
  }
  // Reached only without a SQLite code, so a failure that SQLite reported keeps its own code even
  // if the time had ended.
  if (ended) {
    out.Code = "db_timeout";
    return out;
  }
  out.Code = "db_query_failed";
  out.Detail = f != nullptr ? f->message : e.message();
  return out;
}

}  // namespace

const Driver& sqlite_driver() {
  // Built once on the first call and shared by all callers; C++ makes this initialization
  // thread-safe.
  static const Driver d{open, classify};
  return d;
}

}  // namespace morvalix::dbtool
