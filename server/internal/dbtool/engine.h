// Inside dbtool: what each engine's driver offers the operations, and the
// cell rules both share. One Session is one open database connection, used by
// one operation on one thread and closed (after a rollback of an open
// transaction) when it is destroyed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/internal/dbtool/dbtool.h"

namespace morvalix::dbtool {

// The most rows a read keeps and the longest text cell, in bytes.
inline constexpr std::size_t kMaxRows = 500;
inline constexpr std::size_t kMaxCell = 4000;
// Bytes of a binary cell shown as hex.
inline constexpr std::size_t kMaxBinary = 64;

// The driver could not make a handle of the address.
inline constexpr Sentinel ErrDSNInvalid{"dsn invalid"};

// What an engine said about a failure, for its driver's classification.
struct EngineFailure : ErrorDetail {
  std::string sqlstate;  // PostgreSQL's five-character code, when the server sent one
  std::string message;   // the engine's primary message
  int sqlite = 0;        // SQLite's extended result code
  bool connect = false;  // PostgreSQL: the connection could not be made
};
morvalix::Error engine_error(EngineFailure f);

// A statement parameter: text, or a number for a numeric comparison.
using Param = std::variant<std::string, double>;

class Session {
 public:
  virtual ~Session() = default;
  virtual std::string arg(int n) const = 0;
  virtual std::string contains(const std::string& expr, const std::string& placeholder) const = 0;
  virtual Result<void> begin(const Context& ctx, bool read_only) = 0;
  virtual Result<void> commit(const Context& ctx) = 0;
  // Reads at most kMaxRows rows; Total and Affected stay -1.
  virtual Result<Page> read(const Context& ctx, const std::string& sql, const std::vector<Param>& params) = 0;
  // Runs a statement without rows; the affected-row count, -1 when unknown.
  virtual Result<std::int64_t> exec(const Context& ctx, const std::string& sql) = 0;
  virtual Result<std::vector<Table>> tables(const Context& ctx, const std::string& schema) = 0;
  virtual Result<std::vector<Column>> columns(const Context& ctx, const std::string& schema,
                                              const std::string& table) = 0;
};

struct Driver {
  Result<std::unique_ptr<Session>> (*open)(const Context& ctx, const Conn& c, const Limits& limits);
  // The client code of a failure; `ended` tells that the operation's time
  // limit (or its caller) finished it.
  Error (*classify)(const morvalix::Error& e, bool ended);
};

const Driver& postgres_driver();
const Driver& sqlite_driver();

// Cell rules shared by the drivers.
Cell cell_int(std::int64_t v);
Cell cell_float(double v);
Cell cell_text(std::string_view s);
// Bytes: the text when they are valid UTF-8, else "\x" and hex of the first 64.
Cell cell_bytes(std::string_view b);
std::string clip(std::string_view s);

std::string quote(std::string_view ident);

}  // namespace morvalix::dbtool
