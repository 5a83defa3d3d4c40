// A chat's activity listing against the size of its project: one real server
// holds two projects whose chats handed 20 and 200 requests to the team (each
// a plan in its own agent thread, through POST /v1/threads/{id}/agent), and
// GET /v1/threads/{chat}/activity is timed for both in the same run. Nothing
// is cached, so the listing reads every origin once: the 200-plan chat
// should cost about ten times the 20-plan one, and at most twelve.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/common/activity_chat.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using morvalix::bench::report;
using nlohmann::json;

constexpr int kSmall = 20;
constexpr int kLarge = 200;

struct Rig {
  morvalix::testing::TempDir dir;
  morvalix::testing::StartedServer s;
  // Handing work to the team needs a runner; its briefs are never answered,
  // so every plan stays in the feed.
  std::unique_ptr<morvalix::testing::ScriptedRunner> runner;
  bool ok = true;

  Rig() : s(morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir)) {
    runner = std::make_unique<morvalix::testing::ScriptedRunner>(s.addr, s.token);
    runner->hello("bench-runner");
    ok = runner->next("welcome").has_value() && project("small", kSmall) && project("large", kLarge);
  }
  ~Rig() {
    runner->close();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  // A project over an empty folder, its chat "chat-<name>", and `plans`
  // requests handed from that chat to the team.
  bool project(const std::string& name, int plans) {
    if (!morvalix::bench::chat_project(s, dir, name)) return false;
    for (int i = 0; i < plans; ++i) {
      auto sent = s.call("POST", "/v1/threads/chat-" + name + "/agent",
                         json{{"request", "request number " + std::to_string(i)}}.dump());
      if (sent.status != 201) return report("hand to the team", sent);
    }
    auto listed = s.call("GET", "/v1/threads/chat-" + name + "/activity");
    if (listed.status != 200) return report("list", listed);
    const auto items = json::parse(listed.body).at("items").size();
    if (items != static_cast<std::size_t>(plans)) {
      std::fprintf(stderr, "chat-%s lists %zu items, want %d\n", name.c_str(), items, plans);
      return false;
    }
    return true;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void list(benchmark::State& state, const std::string& chat) {
  Rig& r = rig();
  morvalix::bench::time_activity(state, r.ok, r.s, chat);
}

void BM_Activity20Plans(benchmark::State& state) { list(state, "chat-small"); }
void BM_Activity200Plans(benchmark::State& state) { list(state, "chat-large"); }
BENCHMARK(BM_Activity20Plans)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Activity200Plans)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return morvalix::bench::compare_listings(argc, argv, "BM_Activity20Plans", kSmall, "BM_Activity200Plans", kLarge,
                                           "plans");
}
