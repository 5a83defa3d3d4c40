// The staff start benchmarks' set-up: a real server and runner with the
// claude stand-in, a project with one staff agent on a daily routine, a chat
// thread, and an event stream that times each start to its "run.started".
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace morvalix::bench {

struct StaffRig {
  using Clock = std::chrono::steady_clock;
  static constexpr int kRuns = 200;  // answers written ahead, more than any run uses

  testing::TempDir dir;
  testing::StartedServer s = testing::start_server(MORVALIX_SERVER_BIN, dir);
  std::unique_ptr<testing::StandinRunner> runner;
  testing::Conn events{s.addr};
  std::string project, agent;
  int started = 0, ended = 0, requests = 0;

  StaffRig() {
    using nlohmann::json;
    const std::string standin = dir.path + "/standin";
    for (int n = 1; n <= kRuns; ++n) {
      testing::write_file(standin + "/role/" + std::to_string(n), testing::assistant("Done."));
    }
    runner = std::make_unique<testing::StandinRunner>(s, dir.path, standin, MORVALIX_RUNNER_BIN,
                                                      MORVALIX_STANDIN_PATH);
    events.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token + "\r\n\r\n");
    const std::string folder = dir.path + "/shop";
    std::filesystem::create_directories(folder);
    auto p = s.call("POST", "/v1/projects", json{{"path", folder}}.dump());
    project = json::parse(p.body).value("id", "");
    const std::string daily = R"({"kind":"daily","at":"09:00","tz":"Europe/Berlin"})";
    auto a = s.call("POST", "/v1/projects/" + project + "/staff",
                    R"({"name":"Scout","provider":"claude","enabled":true,"schedule":)" + daily + "}");
    agent = json::parse(a.body).value("id", "");
    s.call("PUT", "/v1/threads/chat", R"({"project_id":"drafts","provider":"claude","title":"bench"})");
  }
  ~StaffRig() {
    runner.reset();
    s.proc->signal(SIGTERM);
    s.proc->wait(std::chrono::seconds(20));
  }
  StaffRig(const StaffRig&) = delete;
  StaffRig& operator=(const StaffRig&) = delete;

  // Waits until the stream holds n events of the type; false after 30 s.
  bool events_of(const std::string& type, int n) {
    const std::string needle = "\"type\":\"" + type + "\"";
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      // A needle that never comes: each call reads what arrives within 2 ms.
      if (count(events.read_until("\x01", std::chrono::milliseconds(2)), needle) >= static_cast<std::size_t>(n)) {
        return true;
      }
    }
    return false;
  }

  // The seconds from the request to its run's "run.started", after which
  // the run is let end before the next one (a thread runs one at a time).
  double timed(const std::function<int()>& post, benchmark::State& state) {
    const auto t0 = Clock::now();
    if (post() != 202) state.SkipWithError("the start was refused");
    if (!events_of("run.started", ++started)) state.SkipWithError("no run.started");
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!events_of("run.completed", ++ended)) state.SkipWithError("no run.completed");
    return secs;
  }

  // The chat path both are measured against: one run on the chat thread.
  int chat_run() {
    nlohmann::json body = {{"client_request_id", "r" + std::to_string(++requests)},
                           {"thread_id", "chat"},
                           {"provider", "claude"},
                           {"text", "hello"}};
    return s.call("POST", "/v1/runs", body.dump()).status;
  }

 private:
  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }
};

}  // namespace morvalix::bench
