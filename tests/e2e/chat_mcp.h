// The chat agent's side of "/mcp" in the team tests: a chat run that the
// claude stand-in holds open and whose MCP token it records, calls made
// with that token, and the approval cards the calls raise.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {

// Starts a chat run on `thread` that the stand-in takes as its n-th role
// run; the run's id, empty when the server refused it.
inline std::string start_chat_run(Team& t, const std::string& thread, int n) {
  using nlohmann::json;
  json body = {{"client_request_id", "r-" + thread + std::to_string(n)},
               {"thread_id", thread},
               {"provider", "claude"},
               {"text", "hello"}};
  auto started = t.s.call("POST", "/v1/runs", body.dump());
  EXPECT_EQ(started.status, 202) << started.body;
  return started.status == 202 ? json::parse(started.body).value("run_id", "") : "";
}

// The token of the n-th role run, once the stand-in wrote it.
inline std::string role_token(Team& t, int n) {
  EXPECT_TRUE(testing::eventually([&] { return t.role_started(n); })) << t.runner_log();
  return testing::read_file(t.standin + "/role-runs/" + std::to_string(n) + "/mcp_token");
}

// One JSON-RPC request to "/mcp" with `token`; the answer, or {} on a
// status other than 200.
inline nlohmann::json mcp_rpc(Team& t, const std::string& token, const std::string& method,
                              const nlohmann::json& params) {
  using nlohmann::json;
  using namespace std::chrono_literals;
  const std::string body = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
  // A tool call may wait on a card or on the desktop for longer than a
  // plain request's read limit.
  testing::Conn conn(t.s.addr);
  conn.send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body);
  auto r = conn.read_response(60s);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? json::parse(r.body) : json::object();
}

// The n-th card raised so far (1-based), once it is there.
inline nlohmann::json card(Team& t, std::size_t n) {
  nlohmann::json found;
  EXPECT_TRUE(testing::eventually([&] {
    auto cards = t.payloads("permission.required");
    if (cards.size() < n) return false;
    found = cards[n - 1];
    return true;
  })) << "card " << n << " never came";
  return found;
}

}  // namespace morvalix::e2e
