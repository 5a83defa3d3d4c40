// The database screen's and the agents' way into a project's databases: the
// discovered connections with the real addresses behind vault lines, a live
// status, starting a compose-defined database, listing tables, reading a page
// of a table and running one statement in a transaction that is read-only
// unless the connection is local. PostgreSQL (libpq) and SQLite (its C API, on
// a connection of its own, never the server's pool) have drivers; MySQL is
// listed but refused. Every operation opens its own handle under a fixed time
// limit and closes it before it returns; nothing is shared or cached, so any
// thread may call any operation at once. Errors carry a client code and a
// detail from which the address's user name and password have been removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/dbtool/discover/discover.h"

namespace morvalix::dbtool {

using discover::Conn;

struct Table {
  std::string Schema;
  std::string Name;
  bool View = false;
  std::int64_t Rows = -1;
};

struct Column {
  std::string Name;
  std::string Type;
  bool PK = false;
  bool Nullable = false;
};

// One rendered cell: null, a number, a boolean or a text.
using Cell = std::variant<std::monostate, std::int64_t, double, bool, std::string>;

struct Page {
  std::vector<Column> Columns;
  std::vector<std::vector<Cell>> Rows;
  std::int64_t Total = -1;
  std::int64_t Affected = -1;
  bool Truncated = false;
  std::int64_t Ms = 0;
};

struct Filter {
  std::string Column;
  std::string Op;
  std::string Value;
};

struct RowsQuery {
  std::string Schema;
  std::string Table;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  std::string Sort;
  bool Desc = false;
  std::vector<Filter> Filters;
};

struct VaultEntry {
  std::string Name;
  std::string Type;
  std::string Status;
};

void write(json::Writer& w, const Table& v);
void write(json::Writer& w, const std::vector<Table>& v);
void write(json::Writer& w, const Column& v);
void write(json::Writer& w, const Cell& v);
void write(json::Writer& w, const Page& v);
void write(json::Writer& w, const VaultEntry& v);

// Every failure of this package carries this sentinel and an Error record.
inline constexpr Sentinel ErrDB{"database tool failure"};

// The failure a caller maps to its reply: a code of the table below and a
// detail (empty for most codes). Its text is the code, or code ": " detail.
struct Error : ErrorDetail {
  std::string Code;
  std::string Detail;
  std::string text() const { return Detail.empty() ? Code : Code + ": " + Detail; }
};
morvalix::Error make_error(std::string code, std::string detail = {});
// The record of a failure of this package, or null for any other error.
const Error* as_error(const morvalix::Error& e);

// The vault's side: the real address behind a vault id.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<Conn> Real(const std::string& vault_id) = 0;
};

struct Limits {
  std::chrono::milliseconds probe{800};
  std::chrono::milliseconds browse{15000};
  std::chrono::milliseconds count{3000};
  std::chrono::milliseconds query{30000};
  std::chrono::milliseconds docker{4000};
  std::chrono::milliseconds start{120000};
  std::chrono::milliseconds connect{5000};
};

// Where the Docker and compose commands are looked for: each candidate is an
// absolute path, a path under the home folder ("~/...") or a bare name looked
// up in `path` (the process's PATH when empty).
struct Tools {
  std::vector<std::string> docker;
  std::vector<std::string> compose;
  std::string path;
};
Tools DefaultTools();

// What a read-only statement is refused with when it could act outside the
// database all the same (code "db_read_only").
inline constexpr std::string_view kSideEffectsDetail =
    "the statement can act outside the database; it needs full access and a writable connection";

class Service {
 public:
  // No SQLite file that is one of `private_paths` or lies beneath one (the
  // server's own data folder and database) is opened, whatever path or link
  // leads to it.
  explicit Service(Limits limits = {}, Tools tools = DefaultTools(), std::vector<std::string> private_paths = {});

  // Discovery's connections, vault lines replaced by their real addresses
  // (or marked lost) and `Supported` set. Never connects.
  std::vector<Conn> Connections(const std::string& root, Resolver* vault) const;
  // "ready", "missing", "stopped" or "unknown"; no login takes place.
  std::string Status(const Context& ctx, const Conn& c) const;
  // "ready", "stopped" or "missing".
  std::string Docker(const Context& ctx) const;
  Result<void> Start(const Context& ctx, const std::string& root, const Conn& c) const;
  Result<std::vector<Table>> Tables(const Context& ctx, const Conn& c) const;
  Result<Page> Rows(const Context& ctx, const Conn& c, const RowsQuery& q) const;
  Result<Page> Query(const Context& ctx, const Conn& c, const std::string& statement) const;
  Result<std::vector<VaultEntry>> VaultEntries(const Context& ctx, const std::string& root, Resolver* vault) const;

  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  Tools tools_;
  std::vector<std::string> private_paths_;
};

// Every occurrence of the address's password and then of its user name
// replaced by "•••"; the text as it is when the address carries neither.
std::string redact(std::string_view text, std::string_view address);

// Unicode lower case, U+0307 dropped and U+0131 written "i": the case-blind
// form both sides of a "contains" filter are compared in.
std::string fold(std::string_view s);

// Whether a statement's result is rows (read) rather than a count (executed).
bool returnsRows(std::string_view statement);

}  // namespace morvalix::dbtool
