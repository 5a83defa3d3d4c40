#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/fs/fs.h"

namespace morvalix::testing {

using namespace std::chrono_literals;

Response StartedServer::call(const std::string& method, const std::string& target, const std::string& body,
                             Env headers) const {
  headers["Authorization"] = "Bearer " + token;
  if (!body.empty() && !headers.contains("Content-Type")) headers["Content-Type"] = "application/json";
  return request(addr, method, target, headers, body);
}

StartedServer start_server(const std::string& binary, const TempDir& dir, Env extra) {
  // The vault proxy too gets a free port: test servers must not take the
  // installed server's port, nor race each other for it.
  Env env{{"XDG_CONFIG_HOME", dir.path},
          {"MORVALIX_ADDR", "127.0.0.1:0"},
          {"MORVALIX_MOBILE_ADDR", "127.0.0.1:0"},
          {"MORVALIX_VAULT_ADDR", "127.0.0.1:0"}};
  for (auto& [k, v] : extra) env[k] = v;
  StartedServer s;
  s.proc = std::make_unique<Process>(binary, env);
  EXPECT_TRUE(s.proc->wait_for_stderr("INFO listening", 30s)) << s.proc->stderr_text();
  const bool dev = env.contains("MORVALIX_INSTANCE") && env["MORVALIX_INSTANCE"] == "dev";
  if (dev) s.instance = "dev";
  s.data_dir = dir.path + (dev ? "/morvalix-dev" : "/morvalix");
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
