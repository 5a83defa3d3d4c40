// For the MCP tool benchmarks: a chat run held open by a scripted runner,
// whose MCP token the driver uses as the agent would, and the timed calls.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"

namespace morvalix::bench {

// Opens chat "c1" in `project` and starts a run in it that the runner
// takes; the run's MCP token, or empty with `error` set.
inline std::string open_chat_run(const testing::StartedServer& s, testing::ScriptedRunner& runner,
                                 const std::string& project, std::string& error) {
  using nlohmann::json;
  s.call("PUT", "/v1/threads/c1", json{{"project_id", project}, {"provider", "claude"}, {"title", "chat"}}.dump());
  auto started =
      s.call("POST", "/v1/runs", R"({"client_request_id":"r1","thread_id":"c1","provider":"claude","text":"hi"})");
  auto cmd = runner.next("run.start");
  if (started.status != 202 || !cmd) {
    error = "chat run: " + started.body;
    return "";
  }
  runner.receipt(cmd->at("cid").get<std::string>(), "ok");
  return cmd->at("mcp").at("token").get<std::string>();
}

// A tools/call of `tool` with {"action": action}, sent with the run's token.
inline std::string mcp_action_request(const std::string& token, const std::string& tool, const std::string& action) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                           R"(","arguments":{"action":")" + action + R"("}}})";
  return "POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Milliseconds of each of `calls` requests on one connection; empty when one
// failed or the first answer's body does not pass `check`.
inline std::vector<double> time_requests(const std::string& addr, const std::string& request, int calls,
                                         const std::function<bool(const std::string&)>& check) {
  using Clock = std::chrono::steady_clock;
  testing::Conn conn(addr);
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    conn.send(request);
    auto r = conn.read_response();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (r.status != 200) {
      std::fprintf(stderr, "status %d: %s\n", r.status, r.body.substr(0, 200).c_str());
      return {};
    }
    if (i == 0 && !check(r.body)) {
      std::fprintf(stderr, "unexpected answer: %s\n", r.body.substr(0, 300).c_str());
      return {};
    }
  }
  return ms;
}

}  // namespace morvalix::bench
