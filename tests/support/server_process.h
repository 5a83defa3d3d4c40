// The real morvalix-server binary for end-to-end tests: started on loopback
// port 0 with a temporary configuration folder, its address and app token
// read from the connection file it writes once it serves.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace morvalix::testing {

using Env = std::map<std::string, std::string>;

struct StartedServer {
  std::unique_ptr<Process> proc;
  std::string addr, token, data_dir, conn_file, db;
  std::string instance;  // "dev" for the development instance, else empty

  // One request with the app token.
  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                Env headers = {}) const;
};

// How a server whose data folder does not exist yet finds its database.
enum class Start {
  // A copy of a database migrated once per test process by the server's own
  // migration code (see set_migrated_database): migrating the whole schema
  // is most of what a server's first start costs under the sanitizers, and a
  // case that is not about migrations gains nothing from paying it again.
  Migrated,
  // No database at all, as on a new installation: the server migrates it.
  Empty,
};

// Puts a migrated database at `path`; returns an empty string or the reason
// it could not.
using DatabaseCopier = std::function<std::string(const std::string& path)>;
// Test binaries that link the server's migrations set this once, before any
// case runs (tests/e2e/migrated_database.cpp); in the others Start::Migrated
// starts the server as Start::Empty does.
void set_migrated_database(DatabaseCopier copier);

// `binary` is the server program; `extra` adds to or replaces the default
// environment. Expectations fail when the server does not come up. A data
// folder the test prepared, and a database path the test chose, are left as
// they are whatever `start` says.
StartedServer start_server(const std::string& binary, const TempDir& dir, Env extra = {},
                           Start start = Start::Migrated);

// Runs SQL on a database file with the sqlite3 command and returns what it
// printed, without the trailing line feeds; a failing command fails the test.
std::string sql(const std::string& db, const std::string& statements);

}  // namespace morvalix::testing
