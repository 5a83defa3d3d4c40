// Finding a project's databases in its own files: the PostgreSQL, MySQL and
// SQLite addresses written in its `.env` files and the PostgreSQL services of
// its compose file, each turned into a connection record with a stable id.
// Only reads files (never connects, never writes) and keeps no state, so any
// thread may call any of these at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json.h"

namespace morvalix::dbtool::discover {

inline constexpr std::string_view kPostgres = "postgres";
inline constexpr std::string_view kMySQL = "mysql";
inline constexpr std::string_view kSQLite = "sqlite";

// Environment files larger than this are not read.
inline constexpr off_t kMaxEnvFile = 1 << 20;

struct Conn {
  std::string ID;
  std::string Name;
  std::string Kind;  // "postgres", "mysql" or "sqlite"
  std::string Source;
  std::string Target;
  bool Local = false;
  bool ReadOnly = false;
  bool Supported = false;
  std::string Compose;
  std::string Vault;
  bool VaultLost = false;
  std::string Secret;
  std::string File;
  // Never serialised: the address used to connect, password included, and
  // the PostgreSQL schema its "schema" parameter named.
  std::string DSN;
  std::string Schema;
  // Never serialised: set for agents' statements, whose SQLite connections
  // may attach no other database file.
  bool Confined = false;
};

// The members of a connection in their order, inside an object the caller
// has opened (the database screen appends its status after them).
void write_members(json::Writer& w, const Conn& c);
void write(json::Writer& w, const Conn& c);

struct Key {
  std::string File;
  std::int64_t Line = 0;
  std::string Name;
};
void write(json::Writer& w, const Key& k);

// The connections of the project folder root (absolute), in discovery order.
std::vector<Conn> Find(const std::string& root);
// The secret-looking keys of the project's environment files.
std::vector<Key> Keys(const std::string& root);
// 12 lowercase hex digits: the first 6 bytes of SHA-256 of source "|" target.
std::string ID(std::string_view source, std::string_view target);
// The final value of each key of an environment-file text, keys in the order
// of their first definition.
std::vector<std::pair<std::string, std::string>> Values(std::string_view text);
// One PostgreSQL address read as discovery reads it; nothing when it is not one.
std::optional<Conn> ParsePostgres(std::string_view value);

// One line of an environment file: the key and its value, expanded with
// `vars` (earlier lines of the same file). Nothing for a line that defines
// no key.
std::optional<std::pair<std::string, std::string>> envLine(std::string_view line,
                                                           const std::map<std::string, std::string>& vars);

// Whether the host of an address is this machine.
bool local_host(std::string_view host);

// A URL query of the pairs, sorted by name (pairs of one name keep their
// order), each side escaped as a query component (a space as "+").
std::string encode_query(std::vector<std::pair<std::string, std::string>> params);

}  // namespace morvalix::dbtool::discover
