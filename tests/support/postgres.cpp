/*
 * Runs a throwaway PostgreSQL through shell commands. Start makes a private folder, fills it with
 * initdb, starts the server with pg_ctl and creates the database, each step relying on the files
 * of the one before. A step that fails gives null with a reason, and the destructor of the
 * half-built object tidies up. Later SQL goes through psql, which allow also uses to reload the
 * login rules it has changed.
 */
#include "tests/support/postgres.h"

#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace morvalix::testing {
namespace {

// Inside single quotes the shell expands nothing. A quote in the text closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The status is pclose's wait status, not the bare exit code: 0 is success and an exit code of 1
// shows as 256. Only standard output is caught, so a command that wants its errors too adds 2>&1.
std::string output(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  *status = ::pclose(p);
  return out;
}

std::string bindir() {
  glob_t g{};
  std::string dir;
  if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    // glob sorts its matches as text, so the last is the one taken: with 15 and 16 installed, the
    // folder of 16.
    dir = std::filesystem::path(g.gl_pathv[g.gl_pathc - 1]).parent_path().string();
  }
  ::globfree(&g);
  return dir;
}

// The pg_ctl to use: one first on PATH (a stand-in of a test, say) before
// the installed server's.
std::string pg_ctl(const std::string& bin) {
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      // Without a colon left, substr takes the whole rest, so the last entry is tried too.
      const std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (!dir.empty() && ::access((dir + "/pg_ctl").c_str(), X_OK) == 0) return dir + "/pg_ctl";
    }
  }
  return bin + "/pg_ctl";
}

}  // namespace

bool Postgres::installed() { return !bindir().empty(); }

// Both macros return from this function only, so the calling test must still return by itself.
void Postgres::unavailable(const std::string& why) {
  // Only a machine without the server skips: where it is installed, a
  // server that does not start is a failure, or the tests behind it would
  // quietly pass without running.
  if (!installed()) GTEST_SKIP() << why;
  FAIL() << "PostgreSQL did not start: " << why;
}

std::unique_ptr<Postgres> Postgres::Start(std::string* why, bool tls) {
  std::unique_ptr<Postgres> pg(new Postgres());
  pg->bin_ = bindir();
  if (pg->bin_.empty()) {
    *why = "PostgreSQL server binaries are not installed";
    return nullptr;
  }
  pg->root_ = ::geteuid() == 0;
  // As root the server's files must belong to this account, so its ids are needed for each chown
  // below.
  passwd* owner = pg->root_ ? ::getpwnam("postgres") : nullptr;
  if (pg->root_ && owner == nullptr) {
    *why = "running as root without a postgres user";
    return nullptr;
  }
  char tmpl[] = "/tmp/morvalix-pg-XXXXXX";
  // mkdtemp writes the real name into tmpl and opens the folder to its owner alone, which is why
  // root then has to hand it over.
  if (::mkdtemp(tmpl) == nullptr) {
    *why = "mkdtemp failed";
    return nullptr;
  }
  // Set only once the folder exists; the destructor takes an empty dir_ to mean there is nothing
  // to undo.
  pg->dir_ = tmpl;
  if (pg->root_ && ::chown(tmpl, owner->pw_uid, owner->pw_gid) != 0) {
    *why = "chown failed";
    return nullptr;
  }
  {
    // The temporary stream closes at the end of this statement, so the password is on disk before
    // initdb reads it.
    std::ofstream(pg->dir_ + "/pw") << kPassword << "\n";
    if (pg->root_ && ::chown((pg->dir_ + "/pw").c_str(), owner->pw_uid, owner->pw_gid) != 0) {
      *why = "chown failed";
      return nullptr;
    }
  }
  const std::string as = pg->root_ ? "runuser -u postgres -- " : "";
  pg->port_ = free_loopback_port();
  const std::string data = pg->dir_ + "/data";
  // -U makes kUser the cluster's superuser, which lets psql create databases and reload the
  // configuration.
  std::string init = as + shell_quote(pg->bin_ + "/initdb") + " -D " + shell_quote(data) + " -U " + kUser +
                     " --pwfile=" + shell_quote(pg->dir_ + "/pw") +
                     " --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 --no-sync >" + shell_quote(pg->dir_ + "/init.log") +
                     " 2>&1";
  if (std::system(init.c_str()) != 0) {
    *why = "initdb failed (see " + pg->dir_ + "/init.log)";
    return nullptr;
  }
  // -k keeps the Unix socket in the private folder, as the default one may not be writable for
  // this user. Turning off fsync and full page writes gives up crash recovery for speed, which
  // data thrown away afterwards can afford.
  std::string opts = "-k " + pg->dir_ +
                     " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off -c TimeZone=UTC";
  if (tls) {
    // A self-signed certificate made here, owned by the server's user (the
    // server refuses a key others can read).
    const std::string cert = as + "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
                             shell_quote(data + "/server.key") + " -out " + shell_quote(data + "/server.crt") +
                             " >" + shell_quote(pg->dir_ + "/cert.log") + " 2>&1";
    if (std::system(cert.c_str()) != 0) {
      *why = "openssl req failed (see " + pg->dir_ + "/cert.log)";
      return nullptr;
    }
    // No file names are needed: the server looks for server.crt and server.key in its data folder
    // by default.
    opts += " -c ssl=on";
  }
  // A second try on another port: the free port found may be taken by the
  // time the server binds it, in a full parallel run.
  bool started = false;
  for (int attempt = 0; attempt < 2 && !started; ++attempt) {
    // port_ itself is changed, so url and psql follow the server to its new port.
    if (attempt > 0) pg->port_ = free_loopback_port();
    const std::string port_opts = "-p " + std::to_string(pg->port_) + " " + opts;
    // port_opts is quoted as one word for pg_ctl, which passes the options in it to the server.
    // With -w, exit status 0 means the server accepts connections.
    const std::string start = as + shell_quote(pg_ctl(pg->bin_)) + " -D " + shell_quote(data) + " -l " +
                              shell_quote(pg->dir_ + "/server.log") + " -o " + shell_quote(port_opts) +
                              " -w -t 60 start >/dev/null 2>&1";
    started = std::system(start.c_str()) == 0;
  }
  if (!started) {
    *why = "pg_ctl start failed twice (see " + pg->dir_ + "/server.log)";
    return nullptr;
  }
  // Connects to "postgres", which initdb creates, because "app" doesn't exist yet.
  pg->psql("CREATE DATABASE app", "postgres");
  return pg;
}

Postgres::~Postgres() {
  if (dir_.empty()) return;
  const std::string as = root_ ? "runuser -u postgres -- " : "";
  // Uses the installed pg_ctl, not one from PATH. Immediate mode skips the shutdown checkpoint,
  // and -w waits for the server to go before its folder is removed. If the server never started,
  // the command fails and the result is ignored.
  std::string stop = as + shell_quote(bin_ + "/pg_ctl") + " -D " + shell_quote(dir_ + "/data") +
                     " -m immediate -w stop >/dev/null 2>&1";
  [[maybe_unused]] int rc = std::system(stop.c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Postgres::allow(const std::string& line) const {
  const std::string path = dir_ + "/data/pg_hba.conf";
  std::string rest;
  {
    std::ifstream in(path);
    rest.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The first matching line of pg_hba.conf decides, so the new one must come before initdb's. The
  // old text has to be read before this open empties the file.
  std::ofstream(path, std::ios::trunc) << line << "\n" << rest;
  psql("select pg_reload_conf()", "postgres");
}

std::string Postgres::url(const std::string& db, const std::string& host) const {
  return std::string("postgres://") + kUser + ":" + kPassword + "@" + host + ":" + std::to_string(port_) + "/" + db;
}

std::string Postgres::psql(const std::string& sql, const std::string& db) const {
  // -X ignores a user's psqlrc, and -A with -t leaves bare values without headers or padding. 2>&1
  // brings the error text into the failure message below.
  const std::string cmd = "PGPASSWORD=" + shell_quote(kPassword) + " psql -X -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
                          std::to_string(port_) + " -U " + kUser + " -d " + shell_quote(db) + " -c " + shell_quote(sql) +
                          " 2>&1";
  int status = 0;
  std::string out = output(cmd, &status);
  // A non-fatal check: the test is marked failed but goes on with whatever was printed.
  EXPECT_EQ(status, 0) << sql << ": " << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace morvalix::testing
