#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/fs/fs.h"

namespace morvalix::testing {

using namespace std::chrono_literals;

namespace {

DatabaseCopier& migrated_database() {
  static DatabaseCopier copier;
  return copier;
}

bool is_dev(const Env& env) {
  const auto it = env.find("MORVALIX_INSTANCE");
  return it != env.end() && it->second == "dev";
}

// The instance folder the server takes under its configuration folder.
std::string data_dir_of(const Env& env) {
  return env.at("XDG_CONFIG_HOME") + (is_dev(env) ? "/morvalix-dev" : "/morvalix");
}

// Gives a server that would start on a new installation a copy of the
// migrated database instead. Anything the test set up itself (the folder, a
// database path of its own, an instance name the server will refuse) keeps
// the server's own way.
void place_migrated_database(const Env& env) {
  const DatabaseCopier& copy = migrated_database();
  if (!copy || env.contains("DATABASE_PATH")) return;
  if (const auto it = env.find("MORVALIX_INSTANCE");
      it != env.end() && !it->second.empty() && it->second != "stable" && it->second != "dev") {
    return;
  }
  const std::string data_dir = data_dir_of(env);
  std::error_code ec;
  if (std::filesystem::symlink_status(data_dir, ec).type() != std::filesystem::file_type::not_found) return;
  if (auto r = fs::mkdir_all(data_dir, 0700); !r) {
    ADD_FAILURE() << "data folder for the migrated database: " << r.error().message();
    return;
  }
  if (auto err = copy(data_dir + "/morvalix.db"); !err.empty()) ADD_FAILURE() << err;
}

}  // namespace

void set_migrated_database(DatabaseCopier copier) { migrated_database() = std::move(copier); }

Response StartedServer::call(const std::string& method, const std::string& target, const std::string& body,
                             Env headers) const {
  headers["Authorization"] = "Bearer " + token;
  if (!body.empty() && !headers.contains("Content-Type")) headers["Content-Type"] = "application/json";
  return request(addr, method, target, headers, body);
}

StartedServer start_server(const std::string& binary, const TempDir& dir, Env extra, Start start) {
  // The vault proxy too gets a free port: test servers must not take the
  // installed server's port, nor race each other for it.
  Env env{{"XDG_CONFIG_HOME", dir.path},
          {"MORVALIX_ADDR", "127.0.0.1:0"},
          {"MORVALIX_MOBILE_ADDR", "127.0.0.1:0"},
          {"MORVALIX_VAULT_ADDR", "127.0.0.1:0"}};
  for (auto& [k, v] : extra) env[k] = v;
  if (start == Start::Migrated) place_migrated_database(env);
  StartedServer s;
  s.proc = std::make_unique<Process>(binary, env);
  EXPECT_TRUE(s.proc->wait_for_stderr("INFO listening", 30s)) << s.proc->stderr_text();
  if (is_dev(env)) s.instance = "dev";
  s.data_dir = data_dir_of(env);
  s.conn_file = s.data_dir + "/connection.json";
  s.db = s.data_dir + "/morvalix.db";
  auto bytes = fs::read_file(s.conn_file);
  EXPECT_TRUE(bytes.has_value());
  if (bytes) {
    auto j = nlohmann::json::parse(*bytes);
    s.addr = j.at("addr").get<std::string>();
    s.token = j.at("token").get<std::string>();
  }
  return s;
}

std::string sql(const std::string& db, const std::string& statements) {
  std::string cmd = "sqlite3 -batch '" + db + "' <<'SQL'\n.timeout 5000\n" + statements + "\nSQL\n";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << statements << "\n" << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace morvalix::testing
