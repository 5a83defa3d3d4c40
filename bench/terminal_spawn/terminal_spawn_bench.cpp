// The time from spawning an agent CLI's terminal (the lease on the real
// server, the CLI's configuration files, its argv and environment) to the
// stand-in CLI's first output, against starting the same stand-in in a bare
// pseudo-terminal, in the same run. Reported: both means and their ratio
// (target: at most 2 x).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "apps/desktop/src/terminal/registry.h"
#include "apps/desktop/src/terminal/server/leases.h"
#include "apps/desktop/src/terminal/test_support.h"
#include "bench/common/ratio_reporter.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace {

namespace fs = std::filesystem;
namespace term = morvalix::desktop::terminal;
using namespace std::chrono_literals;

// Both benchmarks share one Rig, so they run against the same script, environment and home folder.
// Members are built in declaration order and destroyed in reverse: dir must come before s, which
// starts in it, and home before bin, which is derived from its path. The registry is destroyed
// before the server and the folders.
struct Rig {
  morvalix::testing::TempDir dir;
  morvalix::testing::TempDir home;
  morvalix::testing::TempDir root;
  morvalix::testing::StartedServer s;
  std::string project;
  std::string bin = home.path + "/bin";
  std::unique_ptr<term::Registry> registry;
  term::Env env;

  Rig() : s(morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir)) {
    const std::string app = dir.path + "/app";
    fs::create_directories(app);
    fs::create_directories(bin);
    auto r = s.call("POST", "/v1/projects", "{\"path\":\"" + app + "\",\"name\":\"app\"}");
    const auto at = r.body.find("\"id\":\"");
    // The key pattern is 6 characters long. For a body {"id":"p1"} it is found at 1, the value
    // starts at 7, the closing quote is at 9, and 9 - 1 - 6 gives a length of 2. Any other status
    // or body leaves project empty, which BM_CliTerminal checks.
    if (r.status == 201 && at != std::string::npos) project = r.body.substr(at + 6, r.body.find('"', at + 6) - at - 6);
    // The stand-in answers at once and waits for its end.
    morvalix::testing::write_file(bin + "/claude", "#!/bin/sh\necho first\nread line\n");
    ::chmod((bin + "/claude").c_str(), 0755);
    ::setenv("MORVALIX_CONNECTION_FILE", s.conn_file.c_str(), 1);
    auto c = term::test::config("/bin/sh", home.path, root.path);
    auto base = c.environment;
    // The old function is copied out first because the new one replaces it in c.environment and
    // still has to call it. Both captures are copies, since the function moves into the registry
    // with c and outlives this constructor.
    c.environment = [base, b = bin] {
      auto e = base();
      e["PATH"] = b + ":/usr/bin:/bin";
      return e;
    };
    // Taken before c is moved from below; it gives the bare run the same PATH as the CLI run.
    env = c.environment();
    c.leases = std::make_shared<term::server::ServerLeases>();
    c.hook_program = (fs::path(MORVALIX_SERVER_BIN).parent_path() / "morvalix-hook").string();
    registry = std::make_unique<term::Registry>(std::move(c));
  }
};

Rig& rig() {
  // Built on the first call, which both benchmarks make before their timed loops, so the server's
  // start is not measured.
  static Rig r;
  return r;
}

void BM_CliTerminal(benchmark::State& state) {
  Rig& r = rig();
  if (r.project.empty()) {
    state.SkipWithError("no project on the server");
    return;
  }
  for (auto _ : state) {
    // A new recorder for each spawn, so the output of an earlier terminal cannot satisfy the wait
    // for "first".
    auto rec = std::make_shared<term::test::Recorder>();
    auto info = r.registry->spawn({r.home.path, {80, 24}, "claude", r.project}, rec);
    if (!info) {
      state.SkipWithError(info.error().message().c_str());
      return;
    }
    if (!rec->saw("first", 30s)) {
      state.SkipWithError("the stand-in wrote nothing");
      return;
    }
    state.PauseTiming();
    (void)r.registry->kill(info->id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CliTerminal)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_BarePty(benchmark::State& state) {
  Rig& r = rig();
  const std::string exe = r.bin + "/claude";
  for (auto _ : state) {
    auto rec = std::make_shared<term::test::Recorder>();
    // Starts the script directly as a session, past the registry and its leases, with the same
    // home path and 80 x 24 size. What differs between the two means is therefore the registry's
    // work.
    auto s = term::Session::start("t_bench", exe, term::Start{{exe}, r.env}, r.home.path, {80, 24},
                                  [] { return std::chrono::steady_clock::now(); });
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    (*s)->attach(rec);
    if (!rec->saw("first", 30s)) {
      state.SkipWithError("the stand-in wrote nothing");
      return;
    }
    state.PauseTiming();
    std::shared_ptr<term::Session> shared = std::move(*s);
    (void)term::end_sessions({shared});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BarePty)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double cli = reporter.ms["BM_CliTerminal"];
  const double bare = reporter.ms["BM_BarePty"];
  // A benchmark without a positive time prints no ratio, which also keeps the division from a
  // zero. For example, 12 ms against 8 ms prints 1.50 x; the exit status is 0 whatever the ratio.
  if (cli > 0 && bare > 0) {
    std::printf("\nCLI terminal %.2f ms, bare pty %.2f ms to the first output: %.2f x; target at most 2 x\n", cli,
                bare, cli / bare);
  }
  benchmark::Shutdown();
  return 0;
}
