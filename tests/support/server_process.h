// The real morvalix-server binary for end-to-end tests: started on loopback
// port 0 with a temporary configuration folder, its address and app token
// read from the connection file it writes once it serves.
#pragma once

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

// `binary` is the server program; `extra` adds to or replaces the default
// environment. Expectations fail when the server does not come up.
StartedServer start_server(const std::string& binary, const TempDir& dir, Env extra = {});

// Runs SQL on a database file with the sqlite3 command and returns what it
// printed, without the trailing line feeds; a failing command fails the test.
std::string sql(const std::string& db, const std::string& statements);

}  // namespace morvalix::testing
