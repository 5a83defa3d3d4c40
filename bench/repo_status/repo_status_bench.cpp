// The status view of a large working tree: one real server holds a project
// over a repository of 10,000 committed files with 100 changes (modified,
// staged, deleted and untracked), and GET /v1/projects/{id}/git/status is
// timed against `git status --porcelain=v2` run directly in the same run.
// The route adds the guard's configuration listing, both line counts and
// the untracked files' own counts, and must keep at least 0.5x git's rate.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/common/ratio_reporter.h"
#include "server/internal/projects/exec.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Times the server's status route and a direct git process against one shared Rig, so both see the
// same working tree. The Rig is built on the first call to rig(): it starts the server, commits
// the files, makes the changes, registers the project and tries the route once. A failed step
// leaves ok false and both benchmarks skip. main then divides the two times collected by the
// reporter.
constexpr int kFiles = 10000;
constexpr int kChanges = 100;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

bool sh(const std::string& dir, const std::string& cmd) {
  const std::string full = "cd '" + dir + "' && " + cmd + " >/dev/null 2>&1";
  return std::system(full.c_str()) == 0;
}

struct Rig {
  morvalix::testing::TempDir dir;
  morvalix::testing::StartedServer s;
  std::string work = dir.path + "/work";
  std::string route;
  bool ok = false;

  Rig() : s(morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir)) {
    for (int i = 0; i < kFiles; ++i) {
      // File i lands in folder i / 100, so f250.txt is in d2 and a folder holds 100 files. The
      // edits below rely on this mapping to hit committed files.
      write(fs::path(work) / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt"),
            "line one of " + std::to_string(i) + "\nline two\nline three\n");
    }
    // The identity is passed on the command line, so the commit works on a machine with no git
    // user configured.
    if (!sh(work, "git init -q -b main && git add . && git -c user.name=b -c user.email=b@e commit -q -m init")) return;
    // 40 modified, 20 staged, 10 deleted, 30 untracked.
    for (int i = 0; i < 40; ++i) write(fs::path(work) / "d1" / ("f" + std::to_string(100 + i) + ".txt"), "changed\n");
    for (int i = 0; i < 20; ++i) write(fs::path(work) / "d2" / ("f" + std::to_string(200 + i) + ".txt"), "staged\n");
    if (!sh(work, "git add d2")) return;
    // Removed from the working tree without touching the index, so git reports these ten as
    // unstaged deletions.
    for (int i = 0; i < 10; ++i) fs::remove(fs::path(work) / "d3" / ("f" + std::to_string(300 + i) + ".txt"));
    // 40 + 20 + 10 changes are already made, so 100 - 70 leaves 30 new files. They are never
    // added, which keeps them untracked.
    for (int i = 0; i < kChanges - 70; ++i) write(fs::path(work) / "new" / ("n" + std::to_string(i) + ".txt"), "a\nb\n");
    auto created = s.call("POST", "/v1/projects", json{{"path", work}, {"name", "big"}}.dump());
    if (created.status != 201) {
      std::fprintf(stderr, "create project: %d %s\n", created.status, created.body.c_str());
      return;
    }
    route = "/v1/projects/" + json::parse(created.body).at("id").get<std::string>() + "/git/status";
    // One untimed request shows that the route works before anything is measured, and its body
    // supplies the entry counts printed below.
    auto st = s.call("GET", route);
    if (st.status != 200) {
      std::fprintf(stderr, "status: %d %s\n", st.status, st.body.c_str());
      return;
    }
    const json body = json::parse(st.body);
    std::printf("repository: %d files, %zu staged and %zu unstaged entries\n", kFiles, body["staged"].size(),
                body["unstaged"].size());
    // Set last, so an early return above leaves it false.
    ok = true;
  }
  ~Rig() {
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }
};

Rig& rig() {
  // A function-local static is built once, outside the timed loops, and destroyed after main
  // returns; that is when the server gets its SIGTERM.
  static Rig r;
  return r;
}

void BM_StatusRoute(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    auto res = r.s.call("GET", r.route);
    if (res.status != 200) return state.SkipWithError("status route failed");
    benchmark::DoNotOptimize(res.body);
  }
}
// Real time, because the work happens in another process and this thread's CPU time would miss it.
BENCHMARK(BM_StatusRoute)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_GitStatusDirect(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok) return state.SkipWithError("set-up failed");
  morvalix::projects::ExecRequest req;
  req.program = "git";
  // With --untracked-files=all git lists the files under new/ one by one instead of a single entry
  // for the folder.
  req.args = {"-C", r.work, "status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"};
  req.env = morvalix::projects::current_environment();
  // Keeps git status from taking the optional lock to write back a refreshed index, so an
  // iteration doesn't change the repository for the next.
  req.env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  for (auto _ : state) {
    auto res = morvalix::projects::run_program({}, 10s, req);
    if (!res.status) return state.SkipWithError("git status failed");
    benchmark::DoNotOptimize(res.out);
  }
}
BENCHMARK(BM_GitStatusDirect)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double route = reporter.ms["BM_StatusRoute"];
  const double direct = reporter.ms["BM_GitStatusDirect"];
  // The rate is the inverse ratio of the times: 20 ms for git and 25 ms for the route print 0.80x.
  std::printf("\nstatus route %.2f ms, git status %.2f ms: the route runs at %.2fx git's rate (floor 0.5x)\n", route,
              direct, route > 0 ? direct / route : 0.0);
  benchmark::Shutdown();
  return 0;
}
