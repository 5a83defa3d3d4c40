// A real PostgreSQL server for a test: Debian's initdb and pg_ctl in a fresh
// temporary folder, listening on a free loopback port with scram-sha-256
// logins for one user, stopped and removed at the end. initdb refuses to run
// as root, so under root (CI) the server runs as the package's `postgres`
// user. Tests skip when the binaries are not installed, and fail when the
// installed server does not start.
#pragma once

#include <memory>
#include <string>

namespace morvalix::testing {

class Postgres {
 public:
  // A running server with the database "app" owned by the user "app", or
  // null with the reason in *why. With `tls` it also accepts TLS sessions,
  // with a self-signed certificate.
  static std::unique_ptr<Postgres> Start(std::string* why, bool tls = false);
  // Whether the server's binaries are installed.
  static bool installed();
  // For a test whose server did not start: skips it where PostgreSQL is not
  // installed, else fails it with `why`.
  static void unavailable(const std::string& why);
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  int port() const { return port_; }
  // The server's certificate (with `tls`), which also verifies it.
  std::string certificate() const { return dir_ + "/data/server.crt"; }
  static constexpr const char* kUser = "app";
  static constexpr const char* kPassword = "pw-Secr3t-77";
  // postgres://app:<password>@<host>:<port>/<db>
  std::string url(const std::string& db = "app", const std::string& host = "127.0.0.1") const;
  // Runs SQL through psql as the user "app" and returns its unaligned output
  // without the trailing line feed; a failure fails the test.
  std::string psql(const std::string& sql, const std::string& db = "app") const;
  // Puts one pg_hba.conf line before the others and reloads the server's
  // configuration.
  void allow(const std::string& line) const;

 private:
  Postgres() = default;
  std::string dir_, bin_;
  int port_ = 0;
  bool root_ = false;
};

}  // namespace morvalix::testing
