// How fast a message to a staff agent reaches the runner: POST
// /v1/staff/agents/{id}/chat until its run's "run.started" event, against a
// chat run's POST /v1/runs until its "run.started", both through the same
// real server, runner and claude stand-in in the same run. The staff chat
// adds the agent's folder, its thread, the overview of its routines and runs
// and the message's checks; it should keep at least 0.67 of the chat path's
// rate.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace t = morvalix::testing;

constexpr int kRuns = 200;  // answers written ahead, more than any run uses

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

struct Rig {
  t::TempDir dir;
  t::StartedServer s = t::start_server(MORVALIX_SERVER_BIN, dir);
  std::unique_ptr<t::StandinRunner> runner;
  t::Conn events{s.addr};
  std::string agent;
  int started = 0, ended = 0, requests = 0;

  Rig() {
    const std::string standin = dir.path + "/standin";
    for (int n = 1; n <= kRuns; ++n) t::write_file(standin + "/role/" + std::to_string(n), t::assistant("Done."));
    runner = std::make_unique<t::StandinRunner>(s, dir.path, standin, MORVALIX_RUNNER_BIN,
                                                MORVALIX_STANDIN_PATH);
    events.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token + "\r\n\r\n");
    const std::string folder = dir.path + "/shop";
    std::filesystem::create_directories(folder);
    auto p = s.call("POST", "/v1/projects", json{{"path", folder}}.dump());
    const std::string project = json::parse(p.body).value("id", "");
    const std::string daily = R"({"kind":"daily","at":"09:00","tz":"Europe/Berlin"})";
    auto a = s.call("POST", "/v1/projects/" + project + "/staff",
                    R"({"name":"Scout","provider":"claude","enabled":true,"schedule":)" + daily + "}");
    agent = json::parse(a.body).value("id", "");
    s.call("PUT", "/v1/threads/chat", R"({"project_id":"drafts","provider":"claude","title":"bench"})");
  }
  ~Rig() {
    runner.reset();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  // Waits until the stream holds n events of the type; false after 30 s.
  bool events_of(const std::string& type, int n) {
    const std::string needle = "\"type\":\"" + type + "\"";
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      // A needle that never comes: each call reads what arrives within 2 ms.
      if (count(events.read_until("\x01", 2ms), needle) >= static_cast<std::size_t>(n)) return true;
    }
    return false;
  }

  // The seconds from the request to its run's "run.started", after which
  // the run is let end before the next one (a chat thread runs one at a time).
  double timed(const std::function<int()>& post, benchmark::State& state) {
    const auto t0 = Clock::now();
    if (post() != 202) state.SkipWithError("the start was refused");
    if (!events_of("run.started", ++started)) state.SkipWithError("no run.started");
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!events_of("run.completed", ++ended)) state.SkipWithError("no run.completed");
    return secs;
  }
};

void BM_StaffChatStart(benchmark::State& state) {
  Rig rig;
  double staff = 0, chat = 0;
  int n = 0;
  for (auto _ : state) {
    ++n;
    staff += rig.timed(
        [&] {
          return rig.s.call("POST", "/v1/staff/agents/" + rig.agent + "/chat", R"({"text":"what did you find?"})")
              .status;
        },
        state);
    chat += rig.timed(
        [&] {
          json body = {{"client_request_id", "r" + std::to_string(++rig.requests)},
                       {"thread_id", "chat"},
                       {"provider", "claude"},
                       {"text", "hello"}};
          return rig.s.call("POST", "/v1/runs", body.dump()).status;
        },
        state);
  }
  state.counters["staff_chat_starts_per_s"] = staff > 0 ? n / staff : 0;
  state.counters["chat_starts_per_s"] = chat > 0 ? n / chat : 0;
  state.counters["staff_chat_to_chat"] = staff > 0 ? chat / staff : 0;
}
BENCHMARK(BM_StaffChatStart)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
