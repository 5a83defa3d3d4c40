// A chat's activity listing of staff runs against their number: one real
// server holds two projects whose chats started 20 and 200 staff runs of one
// agent each, and GET /v1/threads/{chat}/activity is timed for both in the
// same run. Each item reads its run and its agent, so the 200-run chat
// should cost about ten times the 20-run one, and at most twelve, the bound
// the team plans meet.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/common/activity_chat.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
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
  bool ok = true;

  Rig() : s(morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir)) {
    ok = project("small", kSmall) && project("large", kLarge);
  }
  ~Rig() {
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  // A project over an empty folder, its chat "chat-<name>", one agent, and
  // `runs` finished runs of it recorded as started from that chat. The runs
  // and their origins go into the store directly: starting them one by one
  // would wait on each run's end.
  bool project(const std::string& name, int runs) {
    const auto project_id = morvalix::bench::chat_project(s, dir, name);
    if (!project_id) return false;
    const std::string& id = *project_id;
    const std::string chat = "chat-" + name;
    const json manual = {{"kind", "manual"}};
    auto made = s.call("POST", "/v1/projects/" + id + "/staff",
                       json{{"name", "Scout " + name},
                            {"provider", "claude"},
                            {"schedule", manual},
                            {"routines", {{{"name", "Main"}, {"schedule", manual}, {"enabled", true}}}}}
                           .dump());
    if (made.status != 201) return report("create agent", made);
    const std::string agent = json::parse(made.body).at("id");
    auto agents = json::parse(s.call("GET", "/v1/staff/agents?project_id=" + id).body);
    const std::string routine = agents.at(0).at("routines").at(0).at("id");
    std::string run_rows, origin_rows;
    for (int i = 0; i < runs; ++i) {
      // Finished in the last minutes: older finished items leave the feed.
      const std::time_t when = std::time(nullptr) - 600 + i;
      std::tm utc{};
      ::gmtime_r(&when, &utc);
      char at[48];
      std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S.000000Z", &utc);
      const std::string ref = name + "-" + std::to_string(i);
      if (i > 0) {
        run_rows += ",";
        origin_rows += ",";
      }
      run_rows += "('" + ref + "','" + agent + "','" + routine + "','" + at + "','manual','done','" + at + "','" +
                  at + "')";
      origin_rows += "('" + chat + "','" + id + "','staff','" + ref + "','" + at + "')";
    }
    morvalix::testing::sql(s.db, "INSERT INTO staff_runs(id, agent_id, routine_id, slot, trigger, status, "
                                 "created_at, ended_at) VALUES " + run_rows + ";\n"
                                 "INSERT INTO chat_activity(thread_id, project_id, kind, ref, created_at) VALUES " +
                                 origin_rows + ";");
    auto listed = s.call("GET", "/v1/threads/" + chat + "/activity");
    if (listed.status != 200) return report("list", listed);
    const auto items = json::parse(listed.body).at("items");
    if (items.size() != static_cast<std::size_t>(runs) || items.at(0).value("status", "") != "done") {
      std::fprintf(stderr, "%s lists %zu items, want %d done\n", chat.c_str(), items.size(), runs);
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

void BM_Activity20StaffRuns(benchmark::State& state) { list(state, "chat-small"); }
void BM_Activity200StaffRuns(benchmark::State& state) { list(state, "chat-large"); }
BENCHMARK(BM_Activity20StaffRuns)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Activity200StaffRuns)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return morvalix::bench::compare_listings(argc, argv, "BM_Activity20StaffRuns", kSmall, "BM_Activity200StaffRuns",
                                           kLarge, "staff runs");
}
