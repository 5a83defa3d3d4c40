// Pool: the one place where the server talks to SQLite. One writer connection
// (every write, BEGIN IMMEDIATE) and up to eight query-only reader connections
// over the same WAL file, so reads never queue behind a write.
//
// Threads: called from the blocking thread pool, never from I/O threads; every
// operation is synchronous and may block while it waits for a connection. Any
// number of threads may call one Pool. A connection (and its statement clock)
// is used by one thread at a time: the pool's mutex guards the idle lists, the
// maintenance mutex guards the stop function of idle maintenance.
//
// Placeholders are written $1, $2, ...; $n always takes the n-th argument.
// Rows hold their connection until closed (a writing query holds the writer),
// so every caller closes them; rows a write or maintenance function leaves
// open are closed when that function returns.
#pragma once

#include <array>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/db/sqlfn/value.h"
#include "common/context/context.h"

namespace morvalix::store::db::sqlite {

using sqlfn::Blob;
using sqlfn::Null;
using sqlfn::Value;

inline constexpr Sentinel ErrNoRows{"sql: no rows in result set"};
inline constexpr Sentinel ErrTooManyRows{"too many rows in result set"};
// Marks every error that carries a SQLite result code (Error::code() holds
// the extended code).
inline constexpr Sentinel ErrSQLite{"sqlite error"};
// A statement sent to a closed pool.
inline constexpr Sentinel ErrPoolClosed{"sql: database is closed"};

// Every statement and transaction runs at most this long unless the caller's
// context already has a deadline.
inline constexpr auto kStatementTimeout = std::chrono::seconds(20);
inline constexpr int kMaxReaders = 8;

// A SQLite failure as the pool reports it: the engine's message, the extended
// result code in code(), marked with ErrSQLite.
Error SQLiteError(int extended_code, std::string message);

// Classifiers; they read the extended code of a SQLite error anywhere in the
// wrapped chain (an error without one has code 0).
bool IsForeignKey(const Error& e);  // 787
bool IsUnique(const Error& e);      // 2067 or 1555
// Busy, locked, interrupted, I/O, full and cannot-open codes, and a passed
// deadline.
bool IsUnavailable(const Error& e);
// True only for "runs_one_active_task" (the partial unique index on runs).
bool IsConstraint(const Error& e, std::string_view name);

// The rows changed by Exec's last statement, and the connection's last
// inserted rowid after it: when that statement is an INSERT that stored rows
// (affected > 0, no upsert's update), the rowid of the last of them, so a
// caller needs no RETURNING (which costs the statement a temporary table) to
// learn the new key. Otherwise it tells nothing.
struct Tag {
  std::int64_t affected = 0;
  std::int64_t last_insert_id = 0;
  std::int64_t RowsAffected() const { return affected; }
};

// JSON text that passes through unchanged (bound as text, scanned verbatim).
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// A list argument sent as one JSON array text, read in SQL with json_each.
template <class T>
struct ArrayParam {
  T Value;
};
template <class T>
ArrayParam<std::decay_t<T>> Array(T&& list) {
  return {std::forward<T>(list)};
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_array_param : std::false_type {};
template <class T>
struct is_array_param<ArrayParam<T>> : std::true_type {};

template <class T>
struct is_smart_ptr : std::false_type {};
template <class T>
struct is_smart_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct is_smart_ptr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct is_time_point : std::false_type {};
template <class D>
struct is_time_point<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};

template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

using Bytes = std::vector<std::uint8_t>;

// A type that supplies its own database form: `X db_value() const` where X is
// any encodable type or a Result of one.
template <class T>
concept DbValuer = requires(const T& v) { v.db_value(); };

// A type that reads itself from a column: `Result<void> scan_db(const Value&)`.
template <class T>
concept DbScanner = requires(T& d, const Value& v) {
  { d.scan_db(v) } -> std::same_as<Result<void>>;
};

template <class T>
concept JsonEncodable = requires(const T& v, nlohmann::json& j) { j = v; };

template <class T>
constexpr bool is_string_like = std::is_convertible_v<const T&, std::string_view>;

// A readable name of T for "cannot scan NULL into %T".
template <class T>
std::string_view type_name_of() {
  std::string_view p = __PRETTY_FUNCTION__;
  auto start = p.find("T = ");
  if (start == std::string_view::npos) return p;
  start += 4;
  auto end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}

Result<std::string> json_text(const nlohmann::json& j);

}  // namespace detail

// One statement argument, encoded when it is made: NULL for an absent value
// (std::nullopt, nullptr, a null pointer), integers for booleans (1/0),
// integers and enums, doubles, text for strings, byte vectors and raw JSON,
// UTC text with six fraction digits for points in time, JSON text for lists,
// maps, arrays and records that convert to nlohmann::json.
class Arg {
 public:
  Arg() = default;
  Arg(std::nullptr_t) {}             // NOLINT(google-explicit-constructor)
  Arg(std::nullopt_t) {}             // NOLINT(google-explicit-constructor)
  Arg(const char* s) {               // NOLINT(google-explicit-constructor)
    if (s != nullptr) value_ = std::string(s);
  }
  template <class T>
    requires(!std::same_as<std::decay_t<T>, Arg>)
  Arg(const T& v) {  // NOLINT(google-explicit-constructor)
    encode(v);
  }

  const Value& value() const { return value_; }
  // The encoding failure, if any; the statement reports it as "argument %d: ...".
  const std::optional<Error>& error() const { return error_; }

 private:
  template <class T>
  void encode(const T& v);

  Value value_ = Null{};
  std::optional<Error> error_;
};

template <class T>
void Arg::encode(const T& v) {
  using U = std::decay_t<T>;
  if constexpr (detail::is_array_param<U>::value) {
    encode(v.Value);
  } else if constexpr (std::is_same_v<U, Value>) {
    value_ = v;
  } else if constexpr (std::is_same_v<U, Null>) {
    value_ = Null{};
  } else if constexpr (detail::DbValuer<U>) {
    auto r = v.db_value();
    using R = std::decay_t<decltype(r)>;
    if constexpr (requires { r.has_value(); r.error(); typename R::error_type; }) {
      if (!r) {
        error_ = r.error();
        return;
      }
      encode(*r);
    } else {
      encode(r);
    }
  } else if constexpr (detail::is_optional<U>::value) {
    if (v.has_value()) encode(*v);
  } else if constexpr (std::is_pointer_v<U>) {
    if (v != nullptr) encode(*v);
  } else if constexpr (detail::is_smart_ptr<U>::value) {
    if (v) encode(*v);
  } else if constexpr (detail::is_time_point<U>::value) {
    value_ = timefmt::utc_micro(std::chrono::time_point_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<U, bool>) {
    value_ = std::int64_t{v ? 1 : 0};
  } else if constexpr (std::is_enum_v<U>) {
    // An enum declared with NLOHMANN_JSON_SERIALIZE_ENUM travels as its text;
    // any other as its number.
    nlohmann::json j = v;
    if (j.is_string()) {
      value_ = j.get<std::string>();
    } else {
      value_ = static_cast<std::int64_t>(v);
    }
  } else if constexpr (std::is_integral_v<U>) {
    value_ = static_cast<std::int64_t>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    value_ = static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, RawJSON>) {
    value_ = v.text;
  } else if constexpr (std::is_same_v<U, Blob>) {
    value_ = v.bytes;
  } else if constexpr (std::is_same_v<U, detail::Bytes>) {
    value_ = std::string(v.begin(), v.end());
  } else if constexpr (detail::is_string_like<U>) {
    value_ = std::string(std::string_view(v));
  } else if constexpr (detail::JsonEncodable<U>) {
    try {
      nlohmann::json j = v;
      auto text = detail::json_text(j);
      if (!text) {
        error_ = text.error();
        return;
      }
      value_ = std::move(*text);
    } catch (const std::exception& e) {
      error_ = Error(std::string("json: ") + e.what());
    }
  } else {
    static_assert(sizeof(U) == 0, "type cannot be a statement argument");
  }
}

namespace detail {

Result<timefmt::Time> parse_time_value(const Value& v);
Result<nlohmann::json> parse_json_value(const Value& v);
std::string value_text(const Value& v);

// Reads one column value into a destination (the result adaptation rules).
template <class T>
Result<void> scan_value(const Value& v, T& dest) {
  using U = std::remove_cvref_t<T>;
  const bool null = sqlfn::is_null(v);
  if constexpr (DbScanner<U>) {
    return dest.scan_db(v);
  } else if constexpr (std::is_same_v<U, Value>) {
    dest = v;
    return {};
  } else if constexpr (is_optional<U>::value) {
    if (null) {
      dest.reset();
      return {};
    }
    typename U::value_type inner{};
    auto r = scan_value(v, inner);
    if (!r) return r;
    dest = std::move(inner);
    return {};
  } else if constexpr (is_time_point<U>::value) {
    if (null) return fail(Error(std::string("cannot scan NULL into ") + std::string(type_name_of<U>())));
    auto t = parse_time_value(v);
    if (!t) {
      dest = U{};
      return fail(t.error());
    }
    dest = std::chrono::time_point_cast<typename U::duration>(*t);
    return {};
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (null) return fail(Error("sql: converting NULL to string is unsupported"));
    dest = value_text(v);
    return {};
  } else if constexpr (std::is_same_v<U, Bytes>) {
    if (null) {
      dest.clear();
      return {};
    }
    auto s = value_text(v);
    dest.assign(s.begin(), s.end());
    return {};
  } else if constexpr (std::is_same_v<U, RawJSON>) {
    dest.text = null ? std::string() : value_text(v);
    return {};
  } else if constexpr (std::is_same_v<U, bool>) {
    if (null) return fail(Error("sql: converting NULL to bool is unsupported"));
    if (auto* i = std::get_if<std::int64_t>(&v)) {
      dest = *i != 0;
      return {};
    }
    auto s = value_text(v);
    if (s == "1" || s == "true" || s == "TRUE" || s == "t" || s == "T") {
      dest = true;
      return {};
    }
    if (s == "0" || s == "false" || s == "FALSE" || s == "f" || s == "F") {
      dest = false;
      return {};
    }
    return fail(Error("sql: invalid bool value " + s));
  } else if constexpr (std::is_enum_v<U>) {
    if (null) return fail(Error(std::string("sql: converting NULL to ") + std::string(type_name_of<U>()) + " is unsupported"));
    if (auto* s = std::get_if<std::string>(&v)) {
      // Text enums (NLOHMANN_JSON_SERIALIZE_ENUM) read back by their names.
      try {
        dest = nlohmann::json(*s).get<U>();
      } catch (const std::exception& e) {
        return fail(Error(std::string("json: ") + e.what()));
      }
      return {};
    }
    using I = std::underlying_type_t<U>;
    I n{};
    auto r = scan_value(v, n);
    if (!r) return r;
    dest = static_cast<U>(n);
    return {};
  } else if constexpr (std::is_integral_v<U>) {
    using I = U;
    if (null) return fail(Error(std::string("sql: converting NULL to ") + std::string(type_name_of<U>()) + " is unsupported"));
    std::int64_t n = 0;
    if (auto* i = std::get_if<std::int64_t>(&v)) {
      n = *i;
    } else if (auto* d = std::get_if<double>(&v)) {
      if (*d != static_cast<double>(static_cast<std::int64_t>(*d))) return fail(Error("sql: converting real to integer loses its fraction"));
      n = static_cast<std::int64_t>(*d);
    } else {
      auto s = value_text(v);
      char* end = nullptr;
      errno = 0;
      long long parsed = std::strtoll(s.c_str(), &end, 10);
      if (s.empty() || end != s.c_str() + s.size() || errno != 0) return fail(Error("sql: cannot convert text " + s + " to an integer"));
      n = parsed;
    }
    if (!std::in_range<I>(n)) return fail(Error("sql: integer " + std::to_string(n) + " out of range"));
    dest = static_cast<U>(static_cast<I>(n));
    return {};
  } else if constexpr (std::is_floating_point_v<U>) {
    if (null) return fail(Error("sql: converting NULL to float is unsupported"));
    if (auto* d = std::get_if<double>(&v)) {
      dest = static_cast<U>(*d);
    } else if (auto* i = std::get_if<std::int64_t>(&v)) {
      dest = static_cast<U>(*i);
    } else {
      auto s = value_text(v);
      char* end = nullptr;
      double parsed = std::strtod(s.c_str(), &end);
      if (s.empty() || end != s.c_str() + s.size()) return fail(Error("sql: cannot convert text " + s + " to a number"));
      dest = static_cast<U>(parsed);
    }
    return {};
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    if (null) {
      dest = nullptr;
      return {};
    }
    auto j = parse_json_value(v);
    if (!j) return fail(j.error());
    dest = std::move(*j);
    return {};
  } else if constexpr (requires(const nlohmann::json& j) { j.get<U>(); }) {
    // Lists, maps, fixed arrays and records travel as JSON text.
    if (null) {
      if constexpr (is_vector<U>::value || is_map<U>::value) {
        dest = U{};
        return {};
      } else {
        return fail(Error(std::string("cannot scan NULL into ") + std::string(type_name_of<U>())));
      }
    }
    auto j = parse_json_value(v);
    if (!j) return fail(j.error());
    try {
      dest = j->template get<U>();
    } catch (const std::exception& e) {
      return fail(Error(std::string("json: ") + e.what()));
    }
    return {};
  } else {
    static_assert(sizeof(U) == 0, "type cannot be a scan destination");
  }
}

}  // namespace detail

// The rows of a query. Move-only; holds its connection (and, for a writing
// query, the writer) until Close or until Next returns false.
class Rows {
 public:
  struct State;
  Rows();
  explicit Rows(std::shared_ptr<State> state);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Steps to the next row; false at the end or on an error (see Err), and the
  // rows are then closed.
  bool Next();
  // The error that ended the iteration, if any.
  Result<void> Err() const;
  void Close();

  int column_count() const;
  std::vector<std::string> column_names() const;
  // The current row's column i (0-based).
  Value column(int i) const;

  template <class... D>
  Result<void> Scan(D&... dest) {
    const int n = column_count();
    if (n != static_cast<int>(sizeof...(D))) {
      return fail(Error("sql: expected " + std::to_string(n) + " destination arguments in Scan, not " +
                        std::to_string(sizeof...(D))));
    }
    Result<void> out;
    int i = 0;
    auto one = [&](auto& d) {
      if (out) {
        auto r = detail::scan_value(column(i), d);
        if (!r) out = fail(r.error().wrap("sql: Scan error on column index " + std::to_string(i)));
      }
      ++i;
    };
    (one(dest), ...);
    return out;
  }

 private:
  std::shared_ptr<State> state_;
};

// The first row of a query: Scan reads it and closes the rows; no row gives
// ErrNoRows (or the iteration error).
class Row {
 public:
  explicit Row(Result<Rows> rows) : rows_(std::move(rows)) {}

  template <class... D>
  Result<void> Scan(D&... dest) {
    if (!rows_) return fail(rows_.error());
    Rows& rows = *rows_;
    if (!rows.Next()) {
      auto err = rows.Err();
      rows.Close();
      if (!err) return err;
      return fail(ErrNoRows);
    }
    auto r = rows.Scan(dest...);
    rows.Close();
    return r;
  }

 private:
  Result<Rows> rows_;
};

using Args = std::span<const Arg>;

// What a read function receives.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Result<Rows> Query(const Context& ctx, std::string_view sql, Args args) = 0;

  Result<Rows> Query(const Context& ctx, std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Query(ctx, sql, Args(args.begin(), args.size()));
  }
  Row QueryRow(const Context& ctx, std::string_view sql, Args args) { return Row(Query(ctx, sql, args)); }
  Row QueryRow(const Context& ctx, std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Row(Query(ctx, sql, Args(args.begin(), args.size())));
  }
};

// What a write function receives: statements on one transaction (or, inside
// Maintain, on the lent writer connection in autocommit mode).
class Tx : public Querier {
 public:
  using Querier::Query;
  virtual Result<Tag> Exec(const Context& ctx, std::string_view sql, Args args) = 0;
  Result<Tag> Exec(const Context& ctx, std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Exec(ctx, sql, Args(args.begin(), args.size()));
  }
};

class Pool final : public Tx {
 public:
  using ReadFn = std::function<Result<void>(Querier&)>;
  using WriteFn = std::function<Result<void>(Tx&)>;
  using MaintainFn = std::function<Result<void>(const Context&, Tx&)>;

  // Opens the database file at path (made absolute), prepares it (WAL;
  // auto_vacuum INCREMENTAL on a new file) and opens one writer and one
  // reader connection.
  static Result<std::unique_ptr<Pool>> Open(const Context& ctx, std::string_view path);
  // Opens a database file that nothing changes while it is open (a backup
  // snapshot) for reading only: no preparation, no locks, no -wal or -shm
  // file beside it, and every connection refuses writes. The server's SQL
  // functions are registered as on any connection, so generated columns and
  // views read as they do in the live database.
  static Result<std::unique_ptr<Pool>> OpenReadOnly(const Context& ctx, std::string_view path);

  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Closes the readers, then the writer. Rows still open keep their
  // connection until closed; later calls fail with ErrPoolClosed.
  void Close();

  Result<void> Ping(const Context& ctx);

  using Tx::Exec;
  using Tx::Query;
  // One autocommit statement on the writer; write activity.
  Result<Tag> Exec(const Context& ctx, std::string_view sql, Args args) override;
  // SELECT/EXPLAIN/PRAGMA (after comments and white space) on a reader;
  // anything else on the writer as write activity.
  Result<Rows> Query(const Context& ctx, std::string_view sql, Args args) override;

  // One BEGIN IMMEDIATE transaction on the writer: commit when fn succeeds,
  // roll back otherwise.
  Result<void> Write(const Context& ctx, const WriteFn& fn);
  // One read transaction on a reader: every read sees one state.
  Result<void> Snapshot(const Context& ctx, const ReadFn& fn);

  // Time since the last write activity.
  std::chrono::nanoseconds IdleFor(timefmt::Time now) const;
  // Lends the writer connection (autocommit, outside any transaction).
  Result<void> Maintain(const Context& ctx, const WriteFn& fn);
  // Maintain, cancelled as soon as any write starts.
  Result<void> MaintainIdle(const Context& ctx, const MaintainFn& fn);

  // True when a statement text would go to a reader.
  static bool IsReadQuery(std::string_view sql);

  struct Impl;

 private:
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvalix::store::db::sqlite
