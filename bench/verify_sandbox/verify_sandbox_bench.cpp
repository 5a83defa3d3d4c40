// What the sandbox costs a verification: "true" run through the runner's
// verification task (slot, sandbox layout, bwrap with its namespaces and
// mounts, output socket, group kill, result frame) against a bare
// "/bin/sh -c true" started and reaped by hand, alternated in one loop so
// both see the same machine. The sandboxed run should cost at most 100 ms
// more (p50); the case is marked as an error when it does not.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/sender.h"
#include "apps/runner/src/verify/verify.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace rt = morvalix::runner;
using Clock = std::chrono::steady_clock;

constexpr double kBudgetMs = 100;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double p50(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One verification of "true"; false unless it passed.
bool sandboxed(const std::string& cwd) {
  asio::io_context io;
  rt::transport::LocalQueue queue(4);
  bool passed = false;
  morvalix::contract::VerifyRun cmd;
  cmd.task_id = "bench";
  cmd.cwd = cwd;
  cmd.command = "true";
  cmd.timeout_s = 60;
  auto body = [&]() -> asio::awaitable<void> {
    rt::runs::Control control{std::make_shared<rt::runs::CancelState>(), nullptr};
    co_await rt::verify::run(rt::transport::Sender::to_queue(queue), cmd, rt::verify::Slots(), control);
    auto receiving = queue.receive();
    auto frame = co_await std::move(receiving);
    if (frame) {
      if (auto* f = std::get_if<rt::transport::EncodedFrame>(&*frame)) {
        passed = f->text.find("\"outcome\":\"passed\"") != std::string::npos;
      }
    }
  };
  asio::co_spawn(asio::make_strand(io), body(), asio::detached);
  io.run();
  return passed;
}

bool bare() {
  std::vector<std::string> args = {"/bin/sh", "-c", "true"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_TrueInSandboxAgainstBareShell(benchmark::State& state) {
  rt::runlog::set_sink([](std::string_view) {});
  char tmpl[] = "/tmp/morvalix-verify-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("temporary folder");
    return;
  }
  const std::string cwd = tmpl;
  std::vector<double> boxed, plain;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!sandboxed(cwd)) {
      state.SkipWithError("the sandboxed \"true\" did not pass (is bwrap installed?)");
      break;
    }
    auto t1 = Clock::now();
    if (!bare()) {
      state.SkipWithError("bare /bin/sh -c true failed");
      break;
    }
    auto t2 = Clock::now();
    boxed.push_back(ms(t1 - t0));
    plain.push_back(ms(t2 - t1));
  }
  ::rmdir(tmpl);
  const double extra = p50(boxed) - p50(plain);
  state.counters["sandbox_p50_ms"] = p50(boxed);
  state.counters["bare_p50_ms"] = p50(plain);
  state.counters["extra_ms"] = extra;
  if (!boxed.empty() && extra > kBudgetMs) state.SkipWithError("the sandbox costs more than 100 ms");
}
BENCHMARK(BM_TrueInSandboxAgainstBareShell)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
