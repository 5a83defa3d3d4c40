// The PostgreSQL driver over libpq: one connection per session, statements
// through the extended protocol without named (prepared) statements, results
// in text form read row by row, and a cancel request sent when the
// operation's time limit or its caller ends it.
#include <poll.h>

#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/dbtool/conninfo.h"
#include "server/internal/dbtool/engine.h"

namespace morvalix::dbtool {
namespace {

using Clock = std::chrono::steady_clock;

// How long a cancelled statement may take to give its result back before the
// connection is given up (the server's statement_timeout ends it anyway).
constexpr auto kCancelGrace = std::chrono::seconds(5);
constexpr int kPollMs = 20;

// Type ids of the built-in types the cell rules look at.
enum : Oid {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kOid = 26,
  kFloat4 = 700,
  kFloat8 = 701,
  kDate = 1082,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kText = 25,
};

const std::map<Oid, std::string>& known_types() {
  static const std::map<Oid, std::string> m = {
      {16, "bool"},     {17, "bytea"},   {18, "char"},     {19, "name"},          {20, "int8"},
      {21, "int2"},     {23, "int4"},    {25, "text"},     {26, "oid"},           {114, "json"},
      {700, "float4"},  {701, "float8"}, {1042, "bpchar"}, {1043, "varchar"},     {1082, "date"},
      {1083, "time"},   {1114, "timestamp"}, {1184, "timestamptz"}, {1186, "interval"}, {1266, "timetz"},
      {1700, "numeric"}, {2950, "uuid"}, {3802, "jsonb"},
  };
  return m;
}

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

morvalix::Error server_error(const PGresult* r) {
  EngineFailure f;
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  f.sqlstate = state ? state : "";
  f.message = primary ? primary : PQresultErrorMessage(r);
  return engine_error(std::move(f));
}

// A connection failure: libpq writes the server's refusal (in verbose form,
// with its SQLSTATE) into the connection's message.
morvalix::Error connect_error(PGconn* conn) {
  static const re2::RE2 re("(?:FATAL|ERROR|PANIC):  ([0-9A-Z]{5}): ([^\\n]*)");
  EngineFailure f;
  f.connect = true;
  const std::string msg = conn ? PQerrorMessage(conn) : "out of memory";
  std::string state, primary;
  if (re2::RE2::PartialMatch(msg, re, &state, &primary)) {
    f.sqlstate = state;
    f.message = primary;
  } else {
    f.message = msg;
    while (!f.message.empty() && (f.message.back() == '\n' || f.message.back() == ' ')) f.message.pop_back();
  }
  return engine_error(std::move(f));
}

std::string number_text(double v) { return fmt::format("{}", v); }

std::string rfc3339(std::string_view pg, bool with_zone) {
  // "2024-01-02 03:04:05.5+05:30" (DateStyle ISO) to "2024-01-02T03:04:05.5+05:30".
  std::string s(pg);
  auto sp = s.find(' ');
  if (sp == std::string::npos || s.size() < 19) return s;
  s[sp] = 'T';
  if (!with_zone) return s + "Z";
  auto sign = s.find_first_of("+-", sp);
  if (sign == std::string::npos) return s;
  std::string zone = s.substr(sign);
  s.resize(sign);
  if (zone == "+00" || zone == "-00" || zone == "+00:00") return s + "Z";
  if (zone.size() == 3) zone += ":00";
  return s + zone;
}

std::string unhex_bytea(std::string_view v) {
  std::string out;
  if (v.substr(0, 2) != "\\x") return std::string(v);
  out.reserve((v.size() - 2) / 2);
  for (std::size_t i = 2; i + 1 < v.size(); i += 2) {
    unsigned int b = 0;
    std::from_chars(v.data() + i, v.data() + i + 2, b, 16);
    out += static_cast<char>(b);
  }
  return out;
}

Cell cell_of(const char* v, int len, Oid type) {
  std::string_view s(v, static_cast<std::size_t>(len));
  switch (type) {
    case kBool:
      return s == "t";
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec == std::errc() && end == s.data() + s.size()) return cell_int(n);
      return cell_text(s);
    }
    case kFloat4:
    case kFloat8: {
      if (s == "NaN") return cell_float(std::nan(""));
      if (s == "Infinity") return cell_float(HUGE_VAL);
      if (s == "-Infinity") return cell_float(-HUGE_VAL);
      return cell_float(std::strtod(std::string(s).c_str(), nullptr));
    }
    case kBytea:
      return cell_bytes(unhex_bytea(s));
    case kDate:
      return cell_text(s);
    case kTimestamp:
      return cell_text(rfc3339(s, false));
    case kTimestamptz:
      return cell_text(rfc3339(s, true));
    default:
      return cell_bytes(s);
  }
}

class PgSession : public Session {
 public:
  explicit PgSession(PGconn* c) : conn_(c) {}
  ~PgSession() override {
    if (in_tx_ && PQstatus(conn_) == CONNECTION_OK) {
      PGresult* r = PQexec(conn_, "ROLLBACK");
      PQclear(r);
    }
    PQfinish(conn_);
  }

  std::string arg(int n) const override { return "$" + std::to_string(n); }
  std::string contains(const std::string& expr, const std::string& ph) const override {
    return expr + " ILIKE " + ph + " ESCAPE '\\'";
  }

  Result<void> begin(const Context& ctx, bool read_only) override {
    auto r = run(ctx, read_only ? "BEGIN READ ONLY" : "BEGIN", {}, nullptr, nullptr);
    if (!r) return fail(r.error());
    in_tx_ = true;
    return {};
  }
  Result<void> commit(const Context& ctx) override {
    auto r = run(ctx, "COMMIT", {}, nullptr, nullptr);
    in_tx_ = false;
    if (!r) return fail(r.error());
    return {};
  }

  Result<Page> read(const Context& ctx, const std::string& sql, const std::vector<Param>& params) override {
    const auto start = Clock::now();
    Page page;
    std::vector<Oid> types;
    auto on_row = [&](const PGresult* r) {
      if (page.Rows.size() >= kMaxRows) {
        // Rows past the page are read and dropped: a cancel here would abort
        // the transaction of a writing statement that is to be committed.
        page.Truncated = true;
        return;
      }
      std::vector<Cell> row;
      const int n = PQnfields(r);
      row.reserve(n);
      for (int i = 0; i < n; ++i) {
        if (PQgetisnull(r, 0, i)) {
          row.emplace_back(std::monostate{});
        } else {
          row.push_back(cell_of(PQgetvalue(r, 0, i), PQgetlength(r, 0, i), PQftype(r, i)));
        }
      }
      page.Rows.push_back(std::move(row));
    };
    auto on_columns = [&](const PGresult* r) {
      const int n = PQnfields(r);
      for (int i = 0; i < n; ++i) {
        page.Columns.push_back(Column{PQfname(r, i), "", false, false});
        types.push_back(PQftype(r, i));
      }
    };
    auto r = run(ctx, sql, params, on_columns, on_row);
    if (!r) return fail(r.error());
    name_types(ctx, page.Columns, types);
    page.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return page;
  }

  Result<std::int64_t> exec(const Context& ctx, const std::string& sql) override {
    return run(ctx, sql, {}, nullptr, nullptr);
  }

  Result<std::vector<Table>> tables(const Context& ctx, const std::string& schema) override {
    const std::string sql =
        "SELECT n.nspname, c.relname, c.relkind IN ('v', 'm'), "
        "COALESCE((SELECT s.n_live_tup FROM pg_stat_all_tables s WHERE s.relid = c.oid), -1) "
        "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.relkind IN ('r', 'p', 'v', 'm') AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
        "AND n.nspname NOT LIKE 'pg\\_%' "
        "ORDER BY n.nspname <> $1, n.nspname, c.relname";
    auto page = read_all(ctx, sql, {schema.empty() ? std::string("public") : schema});
    if (!page) return fail(page.error());
    std::vector<Table> out;
    for (auto& row : *page) {
      out.push_back(Table{row[0], row[1], row[2] == "t", std::strtoll(row[3].c_str(), nullptr, 10)});
    }
    return out;
  }

  Result<std::vector<Column>> columns(const Context& ctx, const std::string& schema,
                                      const std::string& table) override {
    const std::string ref = schema.empty() ? quote(table) : quote(schema) + "." + quote(table);
    const std::string sql =
        "SELECT a.attname, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
        "COALESCE(a.attnum = ANY((SELECT i.indkey FROM pg_index i WHERE i.indrelid = a.attrelid AND i.indisprimary "
        "LIMIT 1)::int2[]), false) "
        "FROM pg_attribute a WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped "
        "ORDER BY a.attnum";
    auto rows = read_all(ctx, sql, {ref});
    if (!rows) return fail(rows.error());
    std::vector<Column> out;
    for (auto& row : *rows) out.push_back(Column{row[0], row[1], row[3] == "t", row[2] == "t"});
    return out;
  }

 private:
  // Every row as texts (NULL as empty), for the catalogue queries.
  Result<std::vector<std::vector<std::string>>> read_all(const Context& ctx, const std::string& sql,
                                                         const std::vector<Param>& params) {
    std::vector<std::vector<std::string>> rows;
    auto on_row = [&](const PGresult* r) {
      std::vector<std::string> row;
      for (int i = 0; i < PQnfields(r); ++i) row.emplace_back(PQgetvalue(r, 0, i), PQgetlength(r, 0, i));
      rows.push_back(std::move(row));
    };
    auto ok = run(ctx, sql, params, nullptr, on_row);
    if (!ok) return fail(ok.error());
    return rows;
  }

  // Lower-case type names of the result's columns; names of types outside
  // the built-in table come from the catalogue when it answers.
  void name_types(const Context& ctx, std::vector<Column>& cols, const std::vector<Oid>& types) {
    std::string unknown;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      auto it = known_types().find(types[i]);
      if (it != known_types().end()) {
        cols[i].Type = it->second;
      } else {
        unknown += (unknown.empty() ? "" : ",") + std::to_string(types[i]);
      }
    }
    if (unknown.empty()) return;
    auto rows = read_all(ctx, "SELECT oid::text, lower(typname) FROM pg_type WHERE oid = ANY($1::oid[])",
                         {"{" + unknown + "}"});
    if (!rows) return;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      for (auto& row : *rows) {
        if (row[0] == std::to_string(types[i])) cols[i].Type = row[1];
      }
    }
  }

  // Waits until the socket is readable or the context ends; false when it ended.
  bool wait_readable(const Context& ctx, Clock::time_point give_up) {
    while (PQisBusy(conn_)) {
      if (Clock::now() > give_up) return false;
      if (ctx.done() && !cancelled_) {
        cancel();
        give_up = std::min(give_up, Clock::now() + kCancelGrace);
      }
      pollfd p{PQsocket(conn_), POLLIN, 0};
      int n = ::poll(&p, 1, kPollMs);
      if (n < 0 && errno != EINTR) return false;
      if (n > 0 && !PQconsumeInput(conn_)) return true;  // PQgetResult reports the broken connection
    }
    return true;
  }

  void cancel() {
    cancelled_ = true;
    if (PGcancel* c = PQgetCancel(conn_)) {
      char err[256];
      PQcancel(c, err, sizeof err);
      PQfreeCancel(c);
    }
  }

  // Runs one statement; each row goes to on_row (single-row mode), the
  // columns to on_columns before the first row. The affected-row count of a
  // statement without rows, else -1.
  Result<std::int64_t> run(const Context& ctx, const std::string& sql, const std::vector<Param>& params,
                           const std::function<void(const PGresult*)>& on_columns,
                           const std::function<void(const PGresult*)>& on_row) {
    if (ctx.done()) return fail(*ctx.err());
    std::vector<std::string> values;
    std::vector<Oid> types;
    for (const Param& p : params) {
      if (const auto* s = std::get_if<std::string>(&p)) {
        values.push_back(*s);
        types.push_back(kText);
      } else {
        values.push_back(number_text(std::get<double>(p)));
        types.push_back(kFloat8);
      }
    }
    std::vector<const char*> ptrs;
    for (const std::string& v : values) ptrs.push_back(v.c_str());
    cancelled_ = false;
    if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(ptrs.size()), types.data(), ptrs.data(), nullptr,
                           nullptr, 0)) {
      return fail(connect_error(conn_));
    }
    PQsetSingleRowMode(conn_);
    auto give_up = ctx.deadline().value_or(Clock::time_point::max());
    if (give_up != Clock::time_point::max()) give_up += kCancelGrace;
    std::optional<morvalix::Error> failed;
    std::int64_t affected = -1;
    bool described = false;
    for (;;) {
      if (!wait_readable(ctx, give_up)) {
        // The server did not give the statement back: the connection is
        // dropped with the session and the limit is what the caller sees.
        return fail(ctx.err().value_or(morvalix::Error(ErrDeadlineExceeded)));
      }
      ResultPtr r(PQgetResult(conn_));
      if (!r) break;
      switch (PQresultStatus(r.get())) {
        case PGRES_SINGLE_TUPLE:
          if (!described && on_columns) on_columns(r.get());
          described = true;
          if (on_row) on_row(r.get());
          break;
        case PGRES_TUPLES_OK:
          if (!described && on_columns) on_columns(r.get());
          described = true;
          break;
        case PGRES_COMMAND_OK: {
          const char* n = PQcmdTuples(r.get());
          affected = (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
          break;
        }
        case PGRES_FATAL_ERROR:
        case PGRES_BAD_RESPONSE:
          if (!failed) failed = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) ? server_error(r.get())
                                                                              : connect_error(conn_);
          break;
        default:
          break;
      }
    }
    if (failed) return fail(*failed);
    return affected;
  }

  PGconn* conn_;
  bool in_tx_ = false;
  bool cancelled_ = false;
};

Result<std::unique_ptr<Session>> open(const Context& ctx, const Conn& c, const Limits& limits) {
  std::optional<ConnInfo> info = parse_conninfo(c.DSN);
  if (!info) return fail(ErrDSNInvalid);
  // The server ends a statement at the limit on its own too, should the
  // cancel request be lost.
  info->options += fmt::format(" -c statement_timeout={} -c DateStyle=ISO,MDY", limits.query.count());
  if (c.ReadOnly) info->options += " -c default_transaction_read_only=on";
  info->add("options", info->options);
  info->add("connect_timeout",
            std::to_string(std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.connect).count())));
  info->add("client_encoding", "UTF8");
  const std::vector<const char*> kp = info->keywords(), vp = info->values();
  PGconn* conn = PQconnectStartParams(kp.data(), vp.data(), 0);
  if (conn == nullptr) return fail(connect_error(nullptr));
  auto session = std::make_unique<PgSession>(conn);
  // libpq prints notices (RAISE NOTICE, WARNING) on standard error, which
  // is the server's log; they carry whatever values a statement put in them.
  PQsetNoticeReceiver(conn, [](void*, const PGresult*) {}, nullptr);
  if (PQstatus(conn) == CONNECTION_BAD) return fail(connect_error(conn));
  // The server's refusal keeps its SQLSTATE in the message only in verbose form.
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
  const auto give_up = Clock::now() + limits.connect;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return fail(connect_error(conn));
    if (ctx.done()) return fail(*ctx.err());
    if (Clock::now() > give_up) return fail(connect_error(conn));
    pollfd p{PQsocket(conn), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int n = ::poll(&p, 1, kPollMs);
    if (n < 0 && errno != EINTR) return fail(connect_error(conn));
    if (n > 0) st = PQconnectPoll(conn);
  }
  PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
  return std::unique_ptr<Session>(std::move(session));
}

Error classify(const morvalix::Error& e, bool ended) {
  Error out;
  const EngineFailure* f = e.detail<EngineFailure>();
  if (f != nullptr && !f->sqlstate.empty()) {
    static const std::map<std::string, std::string, std::less<>> codes = {
        {"3D000", "db_database_missing"}, {"57014", "db_timeout"},     {"25006", "db_read_only"},
        {"28000", "db_auth_failed"},      {"28P01", "db_auth_failed"},
    };
    auto it = codes.find(f->sqlstate);
    out.Code = it == codes.end() ? "db_query_failed" : it->second;
    if (out.Code == "db_read_only" || out.Code == "db_query_failed") out.Detail = f->message;
    return out;
  }
  if (ended || e.is(ErrDeadlineExceeded) || e.is(ErrCanceled)) {
    out.Code = "db_timeout";
    return out;
  }
  if (f != nullptr && f->connect) {
    out.Code = "db_unreachable";
    return out;
  }
  out.Code = "db_query_failed";
  out.Detail = f != nullptr ? f->message : e.message();
  return out;
}

}  // namespace

const Driver& postgres_driver() {
  static const Driver d{open, classify};
  return d;
}

}  // namespace morvalix::dbtool
