// The chat activity benchmarks' shared pieces: a project with its chat on a
// real server, and the timed GET /v1/threads/{chat}/activity loop over one
// kept-alive connection.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/common/ratio_reporter.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace morvalix::bench {

// Says which set-up step failed and how; false, so a step can return it.
inline bool report(const char* what, const testing::Response& r) {
  std::fprintf(stderr, "%s: %d %s\n", what, r.status, r.body.c_str());
  return false;
}

// A project named `name` over an empty folder below `dir`, and its chat
// "chat-<name>"; the project's id, or nothing once the failure is reported.
inline std::optional<std::string> chat_project(const testing::StartedServer& s, const testing::TempDir& dir,
                                               const std::string& name) {
  using nlohmann::json;
  const std::string path = dir.path + "/" + name;
  std::filesystem::create_directories(path);
  auto created = s.call("POST", "/v1/projects", json{{"path", path}, {"name", name}}.dump());
  if (created.status / 100 != 2) return report("create project", created), std::nullopt;
  std::string id = json::parse(created.body).at("id").get<std::string>();
  auto chat = s.call("PUT", "/v1/threads/chat-" + name,
                     json{{"project_id", id}, {"provider", "claude"}, {"title", "chat " + name}}.dump());
  if (chat.status / 100 != 2) return report("create chat", chat), std::nullopt;
  return id;
}

// Times the chat's activity listing; `ready` is whether the set-up went well.
inline void time_activity(benchmark::State& state, bool ready, const testing::StartedServer& s,
                          const std::string& chat) {
  if (!ready) {
    state.SkipWithError("set-up failed");
    return;
  }
  testing::Conn conn(s.addr);
  const std::string request =
      "GET /v1/threads/" + chat + "/activity HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token + "\r\n\r\n";
  for (auto _ : state) {
    conn.send(request);
    auto resp = conn.read_response();
    if (resp.status != 200) {
      state.SkipWithError("listing failed");
      return;
    }
    benchmark::DoNotOptimize(resp.body.size());
  }
}

// Runs the benchmarks and prints the listing of `large` `what` as a ratio
// of the listing of `small`, timed by the functions of those names.
inline int compare_listings(int argc, char** argv, const char* small_name, int small, const char* large_name,
                            int large, const char* what) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double small_ms = reporter.ms[small_name];
  const double large_ms = reporter.ms[large_name];
  if (small_ms > 0 && large_ms > 0) {
    std::printf("GET /v1/threads/{id}/activity: %d %s %.3f ms, %d %s %.3f ms, ratio %.2f (at most 12)\n", small, what,
                small_ms, large, what, large_ms, large_ms / small_ms);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace morvalix::bench
