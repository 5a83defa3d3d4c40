#include "server/internal/store/db/sqlite/pool.h"

#include "server/internal/store/db/sqlfn/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/fs/fs.h"
#include "common/log/log.h"
#include "common/threads/threads.h"
#include "server/internal/store/db/sqlfn/functions.h"

namespace morvalix::store::db::sqlite {

namespace {

using Clock = std::chrono::system_clock;

// How many virtual-machine instructions run between two checks of the
// statement's deadline and cancellation.
constexpr int kProgressOps = 1000;
// How often a task waiting for a busy connection looks at its context again
// (a cancellation does not wake the wait by itself).
constexpr auto kWaitSlice = std::chrono::milliseconds(10);
// WAL pages after a commit that ask for a checkpoint (SQLite's own
// automatic threshold).
constexpr int kCheckpointPages = 1000;
// Prepared statements kept per connection; the cache is cleared when full.
constexpr std::size_t kStatementCache = 128;
constexpr int kBusyTimeoutMs = 5000;

const RE2& read_query() {
  // Compiled once; the first keyword after white space and comments decides.
  static const RE2 re(R"((?is)^(?:\s|--[^\n]*(?:\n|$)|/\*.*?\*/)*(SELECT|EXPLAIN|PRAGMA)\b)");
  return re;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The statement (or transaction) context: the caller's deadline if it has one,
// otherwise 20 s from now.
Context limited(const Context& ctx) {
  if (ctx.deadline()) return ctx;
  return ctx.with_timeout(kStatementTimeout);
}

// Characters kept as they are in the path of a file: URI; everything else is
// percent-encoded, so a space becomes %20.
std::string escape_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The clock of one connection: the statement time that now() reads, frozen
// for the whole of a transaction.
struct ConnectionClock {
  std::atomic<std::int64_t> stamp{0};
  std::atomic<bool> transaction{false};

  void statement() {
    if (!transaction.load(std::memory_order_acquire)) stamp.store(now_ns(), std::memory_order_release);
  }
  timefmt::Time now() const {
    auto ns = stamp.load(std::memory_order_acquire);
    if (ns == 0) return timefmt::now();
    return timefmt::Time(std::chrono::nanoseconds(ns));
  }
};

}  // namespace

Error SQLiteError(int extended_code, std::string message) {
  return Error(std::move(message)).also(ErrSQLite).with_code(extended_code);
}

namespace {

int sqlite_code(const Error& e) { return e.is(ErrSQLite) ? e.code() : 0; }

}  // namespace

bool IsForeignKey(const Error& e) { return sqlite_code(e) == SQLITE_CONSTRAINT_FOREIGNKEY; }

bool IsUnique(const Error& e) {
  int c = sqlite_code(e);
  return c == SQLITE_CONSTRAINT_UNIQUE || c == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool IsUnavailable(const Error& e) {
  if (e.is(ErrDeadlineExceeded)) return true;
  switch (sqlite_code(e) & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

bool IsConstraint(const Error& e, std::string_view name) {
  if (name != "runs_one_active_task") return false;
  return IsUnique(e) && e.message().find("UNIQUE constraint failed: runs.plan_id, runs.task_id") != std::string::npos;
}

namespace detail {

Result<std::string> json_text(const nlohmann::json& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return fail(Error(std::string("json: ") + e.what()));
  }
}

std::string value_text(const Value& v) {
  switch (v.index()) {
    case 1: return std::to_string(std::get<std::int64_t>(v));
    case 2: return fmt::format("{}", std::get<double>(v));
    case 3: return std::get<std::string>(v);
    case 4: return std::get<Blob>(v).bytes;
    default: return {};
  }
}

Result<timefmt::Time> parse_time_value(const Value& v) {
  auto t = timefmt::parse_rfc3339(value_text(v));
  if (!t) return fail(t.error().wrap("parse time"));
  return *t;
}

Result<nlohmann::json> parse_json_value(const Value& v) {
  try {
    return nlohmann::json::parse(value_text(v));
  } catch (const std::exception& e) {
    return fail(Error(std::string("json: ") + e.what()));
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Connections

namespace {

class Checkpointer;

struct Conn {
  sqlite3* db = nullptr;
  // The writer's: kept alive while its WAL hook may still call it.
  std::shared_ptr<Checkpointer> checkpointer;
  ConnectionClock clock;
  std::vector<std::unique_ptr<sqlfn::Function>> functions;
  // The contexts the progress handler checks while a statement runs on this
  // connection: the statement's own and, inside a transaction, the
  // transaction's. Set and cleared by the one thread using the connection.
  const Context* statement_ctx = nullptr;
  const Context* transaction_ctx = nullptr;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // Looked up by the caller's string_view: a hit costs a hash, no copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache;

  ~Conn() {
    for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
    if (db != nullptr) sqlite3_close_v2(db);
  }

  Error last_error(int rc) const {
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    if (code == 0) code = rc;
    return SQLiteError(code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }

  // The error of a failed step: an interrupt caused by a done context is
  // reported as that context's error.
  Error step_error(int rc, const Context& stmt, const Context* tx) const {
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
      if (auto e = stmt.err()) return *e;
      if (tx != nullptr) {
        if (auto e = tx->err()) return *e;
      }
    }
    return last_error(rc);
  }
};

int progress(void* p) {
  auto* c = static_cast<Conn*>(p);
  if (c->statement_ctx != nullptr && c->statement_ctx->done()) return 1;
  if (c->transaction_ctx != nullptr && c->transaction_ctx->done()) return 1;
  return 0;
}

// Marks a connection busy with a statement for the progress handler.
class Running {
 public:
  Running(Conn& c, const Context& ctx) : c_(c) { c_.statement_ctx = &ctx; }
  ~Running() { c_.statement_ctx = nullptr; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  Conn& c_;
};


Result<void> exec_plain(Conn& c, const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(c.db, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return fail(SQLiteError(sqlite3_extended_errcode(c.db), std::move(text)));
  }
  return {};
}

// Checkpoints of the WAL on a connection and thread of their own. With
// SQLite's automatic checkpoint, the commit that crosses the threshold copies
// the WAL into the database file (and syncs both) before it returns, while it
// still holds the writer; here that commit only asks, and a passive
// checkpoint copies what no reader still needs while the next writes go on.
// A request made while one runs gives one more pass afterwards. The thread
// starts with the first request: most starts of the server never fill the WAL
// that far, and a thread made at open only delays the start. The mutex guards
// wanted_, stopped_ and the thread's creation; the connection is the thread's
// alone.
class Checkpointer {
 public:
  explicit Checkpointer(std::string uri) : uri_(std::move(uri)) {}
  ~Checkpointer() { stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  void request() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      wanted_ = true;
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    cv_.notify_one();
  }

  // Waits for a running checkpoint; later requests are ignored.
  void stop() {
    std::jthread running;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      running = std::move(thread_);
    }
    if (!running.joinable()) return;
    running.request_stop();
    running.join();
  }

  // The WAL hook of the writer connection: called after each commit with the
  // pages now in the WAL.
  static int on_commit(void* self, sqlite3*, const char*, int pages) {
    if (pages >= kCheckpointPages) static_cast<Checkpointer*>(self)->request();
    return SQLITE_OK;
  }

 private:
  void run(std::stop_token st) {
    // Started by whichever writer asked first, whose name it would keep.
    threads::name_this_thread("db-checkpoint");
    sqlite3* db = nullptr;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, st, [&] { return wanted_; })) break;
        wanted_ = false;
      }
      if (db == nullptr) {
        int rc = sqlite3_open_v2(uri_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
          const char* why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
          log::warn("wal checkpoint connection failed", {{"err", why}});
          sqlite3_close_v2(db);
          db = nullptr;
          continue;
        }
      }
      // Busy means another checkpoint (a backup's) is running: it does the work.
      int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) {
        log::warn("wal checkpoint failed", {{"err", sqlite3_errmsg(db)}});
      }
    }
    if (db != nullptr) sqlite3_close_v2(db);
  }

  std::string uri_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool wanted_ = false;   // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  std::jthread thread_;   // guarded by mu_
};

Result<std::unique_ptr<Conn>> open_conn(const Context& ctx, const std::string& uri, bool reader,
                                        const std::shared_ptr<Checkpointer>& checkpointer) {
  if (auto e = ctx.err()) return fail(*e);
  auto c = std::make_unique<Conn>();
  auto* clock = &c->clock;

  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(uri.c_str(), &c->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = c->db != nullptr ? c->last_error(rc) : SQLiteError(rc, sqlite3_errstr(rc));
    return fail(e);
  }
  sqlite3_extended_result_codes(c->db, 1);
  // Busy timeout first, then the others alphabetically, query_only last.
  std::string pragmas = fmt::format(
      "PRAGMA busy_timeout={};PRAGMA foreign_keys=1;PRAGMA recursive_triggers=0;"
      "PRAGMA synchronous=NORMAL;PRAGMA temp_store=MEMORY;PRAGMA trusted_schema=1;",
      kBusyTimeoutMs);
  if (reader) pragmas += "PRAGMA query_only=1;";
  if (auto r = exec_plain(*c, pragmas.c_str()); !r) return fail(r.error());

  auto reg = sqlfn::Register(c->db, [clock] { return clock->now(); });
  if (reg.rc != SQLITE_OK) return fail(c->last_error(reg.rc).wrap("register " + reg.failed));
  c->functions = std::move(reg.functions);
  sqlite3_progress_handler(c->db, kProgressOps, progress, c.get());
  if (checkpointer) {
    // Replaces the automatic checkpoint of this connection.
    c->checkpointer = checkpointer;
    sqlite3_wal_hook(c->db, &Checkpointer::on_commit, checkpointer.get());
  }
  return c;
}

// ---------------------------------------------------------------------------
// One pool of connections (the writer with one, the readers with eight).

class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  ConnPool(std::string uri, bool reader, int max, std::shared_ptr<Checkpointer> checkpointer = nullptr)
      : uri_(std::move(uri)), reader_(reader), max_(max), checkpointer_(std::move(checkpointer)) {}

  Result<std::unique_ptr<Conn>> acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return fail(ErrPoolClosed);
      if (auto e = ctx.err()) return fail(*e);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
      if (open_ < max_) {
        ++open_;
        lock.unlock();
        auto c = open_conn(ctx, uri_, reader_, checkpointer_);
        if (!c) {
          lock.lock();
          --open_;
          cv_.notify_one();
        }
        return c;
      }
      auto until = std::chrono::steady_clock::now() + kWaitSlice;
      if (auto d = ctx.deadline(); d && *d < until) until = *d;
      cv_.wait_until(lock, until);
    }
  }

  void release(std::unique_ptr<Conn> c) {
    if (!c) return;
    // A connection goes back clean: no open transaction, no running statement.
    if (sqlite3_get_autocommit(c->db) == 0) {
      sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
      c->clock.transaction.store(false, std::memory_order_release);
    }
    c->statement_ctx = nullptr;
    c->transaction_ctx = nullptr;
    std::unique_ptr<Conn> drop;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        --open_;
        drop = std::move(c);
      } else {
        idle_.push_back(std::move(c));
      }
    }
    cv_.notify_one();
  }

  void close() {
    std::vector<std::unique_ptr<Conn>> drop;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      open_ -= static_cast<int>(idle_.size());
      drop = std::move(idle_);
      idle_.clear();
    }
    cv_.notify_all();
  }

 private:
  std::string uri_;
  bool reader_;
  int max_;
  std::shared_ptr<Checkpointer> checkpointer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// A connection taken from a pool, given back on every way out.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<ConnPool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& o) noexcept {
    reset();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    return *this;
  }
  ~Lease() { reset(); }
  Conn* get() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  void reset() {
    if (conn_ && pool_) pool_->release(std::move(conn_));
    conn_.reset();
    pool_.reset();
  }

 private:
  std::shared_ptr<ConnPool> pool_;
  std::unique_ptr<Conn> conn_;
};

Result<Lease> take(const std::shared_ptr<ConnPool>& pool, const Context& ctx) {
  auto c = pool->acquire(ctx);
  if (!c) return fail(c.error());
  return Lease(pool, std::move(*c));
}

// ---------------------------------------------------------------------------
// Statements

// A prepared statement, from the connection's cache or made for one use.
struct Prepared {
  sqlite3_stmt* stmt = nullptr;
  Conn::Cached* cached = nullptr;

  void release() {
    if (stmt == nullptr) return;
    if (cached != nullptr) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      cached->in_use = false;
    } else {
      sqlite3_finalize(stmt);
    }
    stmt = nullptr;
    cached = nullptr;
  }
};

bool only_space_or_comments(const char* tail) {
  static const RE2 re(R"((?s)^(?:\s|;|--[^\n]*(?:\n|$)|/\*.*?\*/)*$)");
  return RE2::FullMatch(tail, re);
}

// Prepares the first statement of sql. `tail` receives the unparsed rest.
Result<Prepared> prepare(Conn& c, std::string_view sql, const char** tail) {
  if (auto it = c.cache.find(sql); it != c.cache.end() && !it->second.in_use) {
    it->second.in_use = true;
    *tail = nullptr;
    return Prepared{it->second.stmt, &it->second};
  }
  sqlite3_stmt* stmt = nullptr;
  const char* rest = nullptr;
  int rc = sqlite3_prepare_v3(c.db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &rest);
  if (rc != SQLITE_OK) return fail(c.last_error(rc));
  std::string_view left(rest, static_cast<std::size_t>(sql.data() + sql.size() - rest));
  bool single = left.find_first_not_of(" \t\r\n;") == std::string_view::npos || only_space_or_comments(std::string(left).c_str());
  *tail = single ? nullptr : rest;
  if (stmt != nullptr && single && !c.cache.contains(sql)) {
    if (c.cache.size() >= kStatementCache) {
      for (auto it = c.cache.begin(); it != c.cache.end();) {
        if (it->second.in_use) {
          ++it;
        } else {
          sqlite3_finalize(it->second.stmt);
          it = c.cache.erase(it);
        }
      }
    }
    auto& slot = c.cache[std::string(sql)];
    slot.stmt = stmt;
    slot.in_use = true;
    return Prepared{stmt, &slot};
  }
  return Prepared{stmt, nullptr};
}

// One statement without arguments or rows, kept prepared: BEGIN and COMMIT
// run with every transaction, and parsing them each time cost more than
// running them.
Result<void> exec_cached(Conn& c, std::string_view sql) {
  const char* tail = nullptr;
  auto p = prepare(c, sql, &tail);
  if (!p) return fail(p.error());
  Prepared st = *p;
  int rc = sqlite3_step(st.stmt);
  Result<void> out;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) out = fail(c.last_error(rc));
  st.release();
  return out;
}

Result<void> check_args(Args args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].error()) return fail(args[i].error()->wrap(fmt::format("argument {}", i + 1)));
  }
  return {};
}

// Binds by number: $n (and ?n) take the n-th argument wherever they stand; a
// bare ? takes the argument of its position.
Result<void> bind(Conn& c, sqlite3_stmt* stmt, Args args) {
  int n = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    std::size_t index = static_cast<std::size_t>(i);
    if (name != nullptr) {
      std::string_view nm(name);
      if (nm.size() < 2 || (nm[0] != '$' && nm[0] != '?') ||
          !std::all_of(nm.begin() + 1, nm.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return fail(Error(fmt::format("sql: unsupported placeholder {}", nm)));
      }
      if (nm.size() > 7) return fail(Error(fmt::format("sql: unsupported placeholder {}", nm)));
      std::from_chars(nm.data() + 1, nm.data() + nm.size(), index);
    }
    if (index == 0 || index > args.size()) return fail(Error(fmt::format("sql: missing argument ${}", index)));
    const Value& v = args[index - 1].value();
    int rc = SQLITE_OK;
    switch (v.index()) {
      case 0: rc = sqlite3_bind_null(stmt, i); break;
      case 1: rc = sqlite3_bind_int64(stmt, i, std::get<std::int64_t>(v)); break;
      case 2: rc = sqlite3_bind_double(stmt, i, std::get<double>(v)); break;
      case 3: {
        const auto& s = std::get<std::string>(v);
        rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default: {
        const auto& b = std::get<Blob>(v).bytes;
        rc = sqlite3_bind_blob64(stmt, i, b.data(), b.size(), SQLITE_TRANSIENT);
        break;
      }
    }
    if (rc != SQLITE_OK) return fail(c.last_error(rc));
  }
  return {};
}

// Runs every statement of sql in turn (migrations send several at once).
Result<Tag> exec_on(Conn& c, const Context& ctx, const Context* tx_ctx, std::string_view sql, Args args) {
  if (auto r = check_args(args); !r) return fail(r.error());
  Context sctx = limited(ctx);
  if (auto e = sctx.err()) return fail(*e);
  if (tx_ctx != nullptr) {
    if (auto e = tx_ctx->err()) return fail(*e);
  }
  c.clock.statement();
  Running running(c, sctx);
  std::string_view rest = sql;
  Tag tag;
  while (!rest.empty()) {
    const char* tail = nullptr;
    auto p = prepare(c, rest, &tail);
    if (!p) return fail(p.error());
    Prepared st = *p;
    if (st.stmt == nullptr) break;  // only white space or comments left
    auto b = bind(c, st.stmt, args);
    if (!b) {
      st.release();
      return fail(b.error());
    }
    int rc;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      Error e = c.step_error(rc, sctx, tx_ctx);
      st.release();
      return fail(e);
    }
    st.release();
    tag.affected = sqlite3_changes64(c.db);
    tag.last_insert_id = sqlite3_last_insert_rowid(c.db);
    if (tail == nullptr) break;
    rest = std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  }
  return tag;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rows

struct Rows::State {
  Lease lease;             // set when the rows own their connection
  Conn* conn = nullptr;
  std::optional<Context> tx_ctx;
  Context ctx;             // the statement's time-limited context
  Prepared st;
  bool pending = false;    // the first row was stepped to already
  bool closed = false;
  std::optional<Error> err;

  void close() {
    if (closed) return;
    closed = true;
    st.release();
    lease.reset();
    conn = nullptr;
  }
  ~State() { close(); }
};

Rows::Rows() = default;
Rows::Rows(std::shared_ptr<State> state) : state_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() { Close(); }

bool Rows::Next() {
  if (!state_ || state_->closed) return false;
  if (state_->pending) {
    state_->pending = false;
    return true;
  }
  Conn& c = *state_->conn;
  int rc;
  {
    Running running(c, state_->ctx);
    rc = sqlite3_step(state_->st.stmt);
  }
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) state_->err = c.step_error(rc, state_->ctx, state_->tx_ctx ? &*state_->tx_ctx : nullptr);
  state_->close();
  return false;
}

Result<void> Rows::Err() const {
  if (state_ && state_->err) return fail(*state_->err);
  return {};
}

void Rows::Close() {
  if (state_) state_->close();
}

int Rows::column_count() const {
  if (!state_ || state_->closed) return 0;
  return sqlite3_column_count(state_->st.stmt);
}

std::vector<std::string> Rows::column_names() const {
  std::vector<std::string> out;
  for (int i = 0; i < column_count(); ++i) out.emplace_back(sqlite3_column_name(state_->st.stmt, i));
  return out;
}

Value Rows::column(int i) const {
  if (!state_ || state_->closed) return Null{};
  return sqlfn::ReadValue(sqlite3_column_value(state_->st.stmt, i));
}

namespace {

// Prepares, binds and steps to the first row; the rows keep the statement.
Result<std::shared_ptr<Rows::State>> query_on(Conn& c, Lease lease, const Context& ctx, const Context* tx_ctx, std::string_view sql, Args args) {
  if (auto r = check_args(args); !r) return fail(r.error());
  auto state = std::make_shared<Rows::State>();
  state->ctx = limited(ctx);
  if (auto e = state->ctx.err()) return fail(*e);
  if (tx_ctx != nullptr) {
    if (auto e = tx_ctx->err()) return fail(*e);
  }
  c.clock.statement();
  const char* tail = nullptr;
  auto p = prepare(c, sql, &tail);
  if (!p) return fail(p.error());
  if (p->stmt == nullptr) return fail(Error("sql: empty query"));
  state->st = *p;
  if (tail != nullptr) {
    state->st.release();
    return fail(Error("sql: a query holds one statement"));
  }
  if (auto b = bind(c, state->st.stmt, args); !b) {
    state->st.release();
    return fail(b.error());
  }
  state->conn = &c;
  if (tx_ctx != nullptr) state->tx_ctx = *tx_ctx;
  state->lease = std::move(lease);
  int rc;
  {
    Running running(c, state->ctx);
    rc = sqlite3_step(state->st.stmt);
  }
  if (rc == SQLITE_ROW) {
    state->pending = true;
  } else if (rc == SQLITE_DONE) {
    state->close();
  } else {
    Error e = c.step_error(rc, state->ctx, tx_ctx);
    state->close();
    return fail(e);
  }
  return state;
}

// Statements on one connection: inside a transaction (tx_ctx set) or on a
// connection lent by Maintain (autocommit).
class ConnTx final : public Tx {
 public:
  ConnTx(Conn& c, const Context* tx_ctx) : c_(c), tx_ctx_(tx_ctx) {}
  using Tx::Exec;
  using Tx::Query;
  Result<Tag> Exec(const Context& ctx, std::string_view sql, Args args) override {
    return exec_on(c_, ctx, tx_ctx_, sql, args);
  }
  Result<Rows> Query(const Context& ctx, std::string_view sql, Args args) override {
    auto state = query_on(c_, Lease(), ctx, tx_ctx_, sql, args);
    if (!state) return fail(state.error());
    std::erase_if(open_, [](const auto& w) { return w.expired(); });
    open_.push_back(*state);
    return Rows(std::move(*state));
  }

  // Closes rows the function left open: the connection goes back to the pool
  // (or commits) next, and no statement may outlive its transaction. An
  // unfinished writing statement would also make COMMIT fail.
  void close_rows() {
    for (auto& w : open_) {
      if (auto st = w.lock()) st->close();
    }
    open_.clear();
  }

 private:
  Conn& c_;
  const Context* tx_ctx_;
  std::vector<std::weak_ptr<Rows::State>> open_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Pool

struct Pool::Impl {
  std::shared_ptr<Checkpointer> checkpointer;
  std::shared_ptr<ConnPool> writer;
  std::shared_ptr<ConnPool> reader;
  std::atomic<std::int64_t> last_write{0};
  std::mutex maintenance_mu;
  std::function<void()> stop_maintenance;  // guarded by maintenance_mu

  // Records write activity and stops idle maintenance that holds the writer.
  void activity() {
    last_write.store(now_ns(), std::memory_order_release);
    std::lock_guard lock(maintenance_mu);
    if (stop_maintenance) stop_maintenance();
  }

  Result<void> transact(const std::shared_ptr<ConnPool>& pool, const Context& ctx, const char* begin,
                        const std::function<Result<void>(Tx&)>& fn) {
    Context tctx = limited(ctx);
    auto lease = take(pool, tctx);
    if (!lease) return fail(lease.error());
    Conn& c = **lease;
    c.transaction_ctx = &tctx;
    c.clock.statement();
    if (auto r = exec_cached(c, begin); !r) {
      c.transaction_ctx = nullptr;
      if (auto e = tctx.err()) return fail(*e);
      return fail(r.error());
    }
    c.clock.transaction.store(true, std::memory_order_release);
    auto end = [&](const char* sql) {
      auto r = exec_cached(c, sql);
      c.clock.transaction.store(false, std::memory_order_release);
      c.transaction_ctx = nullptr;
      return r;
    };
    ConnTx tx(c, &tctx);
    Result<void> r;
    try {
      r = fn(tx);
    } catch (...) {
      tx.close_rows();
      end("ROLLBACK");
      throw;
    }
    tx.close_rows();
    if (!r) {
      end("ROLLBACK");
      return r;
    }
    if (auto e = tctx.err()) {
      end("ROLLBACK");
      return fail(*e);
    }
    auto committed = end("COMMIT");
    if (!committed && sqlite3_get_autocommit(c.db) == 0) end("ROLLBACK");
    return committed;
  }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pool::~Pool() { Close(); }

namespace {

// The database files hold every record of the user's, so they are the
// owner's alone whatever the folder's mode or the process's umask. SQLite
// gives the -wal and -shm files it creates the main file's permission bits
// (and sets them exactly, past the umask), so the main file is made here
// first with 0600; files an earlier run left wider are narrowed. The umask
// itself is never touched: it is process-wide and other threads create files.
constexpr mode_t kDatabaseFileMode = 0600;

Result<void> narrow(const std::string& path, bool create) {
  int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (create) flags |= O_CREAT;
  fs::Fd fd(::open(path.c_str(), flags, kDatabaseFileMode));
  if (!fd) {
    if (!create && errno == ENOENT) return {};
    return fail(errno_error("open " + path, errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("open " + path + ": not a regular file"));
  if ((st.st_mode & 0777) != kDatabaseFileMode && ::fchmod(fd.get(), kDatabaseFileMode) != 0) {
    return fail(errno_error("chmod " + path, errno));
  }
  return {};
}

Result<void> own_database_files(const std::string& path) {
  if (auto r = narrow(path, true); !r) return r;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (auto r = narrow(path + suffix, false); !r) return r;
  }
  return {};
}

// Whether the file already is a database in WAL mode: its header's write and
// read versions (bytes 18 and 19) are both 2. Until then another connection
// may not see the writer's preparation of the file (a new file stays empty
// until the writer switches it to WAL).
bool already_wal(const std::string& path) {
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return false;
  unsigned char versions[2] = {};
  return ::pread(fd.get(), versions, sizeof versions, 18) == static_cast<ssize_t>(sizeof versions) &&
         versions[0] == 2 && versions[1] == 2;
}

// SQLite's memory statistics count every allocation under one process-wide
// mutex. Each connection parses the whole schema as it opens, the writer and
// the first reader side by side, and with the statistics on the two queue on
// that mutex for most of the start; nothing here reads them. The setting only
// takes effect before SQLite's first use in the process.
void skip_memory_statistics() {
  [[maybe_unused]] static const bool done = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
}

}  // namespace

Result<std::unique_ptr<Pool>> Pool::Open(const Context& ctx, std::string_view path) {
  skip_memory_statistics();
  if (path.empty()) return fail(Error("SQLite database path is required"));
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) return fail(Error(ec.message()));
  const std::string file = abs.lexically_normal().string();
  if (auto r = own_database_files(file); !r) return fail(r.error().wrap("SQLite open"));
  std::string uri = "file://" + escape_path(file);

  auto impl = std::make_unique<Impl>();
  impl->checkpointer = std::make_shared<Checkpointer>(uri);
  impl->writer = std::make_shared<ConnPool>(uri, false, 1, impl->checkpointer);
  impl->reader = std::make_shared<ConnPool>(uri, true, kMaxReaders);
  std::unique_ptr<Pool> pool(new Pool(std::move(impl)));

  // Every connection reads the whole schema as it opens. On a database that
  // is already in WAL mode the first reader, which Ping needs, opens beside
  // the writer's preparation instead of after it; a failure shows again when
  // Ping opens one itself.
  std::jthread first_reader;
  if (already_wal(file)) {
    first_reader = std::jthread([reader = pool->impl_->reader, rctx = limited(ctx)] { (void)take(reader, rctx); });
  }
  auto prepare_file = [&]() -> Result<void> {
    pool->impl_->activity();
    Context octx = limited(ctx);
    auto lease = take(pool->impl_->writer, octx);
    if (!lease) return fail(lease.error());
    ConnTx tx(**lease, nullptr);
    std::int64_t tables = 0;
    if (auto r = tx.QueryRow(octx, "SELECT count(*) FROM sqlite_schema WHERE type='table'").Scan(tables); !r) return r;
    if (tables == 0) {
      // Takes effect only before the first table exists.
      if (auto r = tx.Exec(octx, "PRAGMA auto_vacuum=INCREMENTAL"); !r) return fail(r.error());
    }
    std::string mode;
    if (auto r = tx.QueryRow(octx, "PRAGMA journal_mode=WAL").Scan(mode); !r) return r;
    lease->reset();
    if (first_reader.joinable()) first_reader.join();
    return pool->Ping(octx);
  };
  auto prepared = prepare_file();
  if (first_reader.joinable()) first_reader.join();
  if (!prepared) {
    pool->Close();
    return fail(prepared.error().wrap("SQLite open"));
  }
  return pool;
}

Result<std::unique_ptr<Pool>> Pool::OpenReadOnly(const Context& ctx, std::string_view path) {
  skip_memory_statistics();
  if (path.empty()) return fail(Error("SQLite database path is required"));
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) return fail(Error(ec.message()));
  // immutable: the file is read as it stands, a WAL-mode header included,
  // without the shared-memory file that a WAL reader would otherwise make.
  const std::string uri = "file://" + escape_path(abs.lexically_normal().string()) + "?mode=ro&immutable=1";
  auto impl = std::make_unique<Impl>();
  impl->checkpointer = std::make_shared<Checkpointer>(uri);
  impl->writer = std::make_shared<ConnPool>(uri, true, 1);
  impl->reader = std::make_shared<ConnPool>(uri, true, kMaxReaders);
  std::unique_ptr<Pool> pool(new Pool(std::move(impl)));
  if (auto r = pool->Ping(limited(ctx)); !r) {
    pool->Close();
    return fail(r.error().wrap("SQLite open"));
  }
  return pool;
}

void Pool::Close() {
  if (!impl_) return;
  impl_->reader->close();
  impl_->writer->close();
  impl_->checkpointer->stop();
}

Result<void> Pool::Ping(const Context& ctx) {
  for (const auto& p : {impl_->writer, impl_->reader}) {
    auto lease = take(p, ctx);
    if (!lease) return fail(lease.error());
  }
  return {};
}

Result<Tag> Pool::Exec(const Context& ctx, std::string_view sql, Args args) {
  if (auto r = check_args(args); !r) return fail(r.error());
  Context sctx = limited(ctx);
  impl_->activity();
  Result<Tag> out;
  {
    auto lease = take(impl_->writer, sctx);
    if (!lease) {
      out = fail(lease.error());
    } else {
      out = exec_on(**lease, sctx, nullptr, sql, args);
    }
  }
  impl_->activity();
  return out;
}

Result<Rows> Pool::Query(const Context& ctx, std::string_view sql, Args args) {
  if (auto r = check_args(args); !r) return fail(r.error());
  Context sctx = limited(ctx);
  if (IsReadQuery(sql)) {
    auto lease = take(impl_->reader, sctx);
    if (!lease) return fail(lease.error());
    Conn& c = **lease;
    auto state = query_on(c, std::move(*lease), sctx, nullptr, sql, args);
    if (!state) return fail(state.error());
    return Rows(std::move(*state));
  }
  impl_->activity();
  Result<Rows> out = [&]() -> Result<Rows> {
    auto lease = take(impl_->writer, sctx);
    if (!lease) return fail(lease.error());
    Conn& c = **lease;
    auto state = query_on(c, std::move(*lease), sctx, nullptr, sql, args);
    if (!state) return fail(state.error());
    return Rows(std::move(*state));
  }();
  impl_->activity();
  return out;
}

Result<void> Pool::Write(const Context& ctx, const WriteFn& fn) {
  impl_->activity();
  auto r = impl_->transact(impl_->writer, ctx, "BEGIN IMMEDIATE", fn);
  impl_->activity();
  return r;
}

Result<void> Pool::Snapshot(const Context& ctx, const ReadFn& fn) {
  return impl_->transact(impl_->reader, ctx, "BEGIN DEFERRED", [&](Tx& tx) { return fn(tx); });
}

std::chrono::nanoseconds Pool::IdleFor(timefmt::Time now) const {
  auto last = impl_->last_write.load(std::memory_order_acquire);
  return std::chrono::nanoseconds(now.time_since_epoch().count() - last);
}

Result<void> Pool::Maintain(const Context& ctx, const WriteFn& fn) {
  auto lease = take(impl_->writer, ctx);
  if (!lease) return fail(lease.error());
  ConnTx tx(**lease, nullptr);
  auto r = fn(tx);
  tx.close_rows();
  return r;
}

Result<void> Pool::MaintainIdle(const Context& ctx, const MaintainFn& fn) {
  auto [child, cancel] = ctx.with_cancel();
  auto r = Maintain(child, [&, child = child, cancel = cancel](Tx& tx) -> Result<void> {
    {
      std::lock_guard lock(impl_->maintenance_mu);
      impl_->stop_maintenance = cancel;
    }
    struct Clear {
      Impl* impl;
      ~Clear() {
        std::lock_guard lock(impl->maintenance_mu);
        impl->stop_maintenance = nullptr;
      }
    } clear{impl_.get()};
    return fn(child, tx);
  });
  cancel();
  return r;
}

bool Pool::IsReadQuery(std::string_view sql) {
  return RE2::PartialMatch(re2::StringPiece(sql.data(), sql.size()), read_query());
}

}  // namespace morvalix::store::db::sqlite
