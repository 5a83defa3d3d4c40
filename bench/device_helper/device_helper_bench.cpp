// Rounds of 128 concurrent describeDevice calls through the helper client to
// the helper's stand-in, which answers at once; beside it, in the same run,
// the same 128 request lines written to the stand-in over a bare socketpair
// and their answers read back. The stand-in's own work is the same in both,
// so the ratio measures the client's hand-offs (gate, pending table, line
// queue, writer, reader, reply). The client should keep at least half the
// bare rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/ratio_reporter.h"
#include "server/internal/device/helper/helper.h"
#include "server/internal/projects/exec.h"

extern char** environ;

namespace {

using namespace morvalix;
using namespace std::chrono_literals;

constexpr int kConcurrent = 128;
// Calls per caller in one iteration (and rounds of the bare lines): the
// callers keep 128 calls in flight, released together once per iteration.
constexpr int kRounds = 40;
const json::Value kParams = {{"udid", "8F4C3B2A-1D5E-4F60-9A7B-0C1D2E3F4A5B"}};

device::helper::Options standin_options() {
  device::helper::Options o;
  o.Resolve = [] { return morvalix::Result<std::string>(HELPER_STANDIN_PATH); };
  // No script: the stand-in answers at once and logs nothing.
  o.Logger = [](std::string_view) {};
  return o;
}

void BM_ClientDescribe(benchmark::State& state) {
  device::helper::Client client(standin_options());
  if (!client.Hello(Context::Background().with_timeout(10s))) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  // The callers stay up; each round releases all of them at once.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::barrier start(kConcurrent + 1);
  std::barrier done(kConcurrent + 1);
  std::vector<std::thread> callers;
  for (int i = 0; i < kConcurrent; ++i) {
    callers.emplace_back([&] {
      for (;;) {
        start.arrive_and_wait();
        if (stop) return;
        for (int r = 0; r < kRounds; ++r) {
          if (!client.Call(Context::Background(), "describeDevice", kParams)) ++failures;
        }
        done.arrive_and_wait();
      }
    });
  }
  for (auto _ : state) {
    start.arrive_and_wait();
    done.arrive_and_wait();
  }
  stop = true;
  start.arrive_and_wait();
  for (auto& t : callers) t.join();
  if (failures > 0) state.SkipWithError("a call failed");
  state.counters["calls_per_s"] = benchmark::Counter(
      static_cast<double>(kConcurrent) * kRounds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientDescribe)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The stand-in on one end of a socketpair, as the client runs it.
struct BareChild {
  pid_t pid = -1;
  int fd = -1;
  BareChild() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    int theirs = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 3);
    ::close(sv[1]);
    fd = sv[0];
    projects::SessionSpawn sa;
    posix_spawn_file_actions_adddup2(&sa.actions, theirs, 0);
    posix_spawn_file_actions_adddup2(&sa.actions, theirs, 1);
    const std::string path = HELPER_STANDIN_PATH;
    auto argv = projects::ExecList(&path, {});
    if (::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv.data(), environ) != 0) pid = -1;
    ::close(theirs);
  }
  ~BareChild() {
    if (fd >= 0) ::close(fd);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void BM_BareSocketpair(benchmark::State& state) {
  BareChild child;
  if (child.pid <= 0) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  std::uint64_t next = 0;
  std::vector<char> buf(1 << 16);
  bool failed = false;
  for (auto _ : state) {
    for (int r = 0; r < kRounds && !failed; ++r) {
      for (int i = 0; i < kConcurrent; ++i) {
        json::Writer w;
        w.begin_object()
            .member("jsonrpc", "2.0")
            .member("id", "dsv-" + std::to_string(++next))
            .member("method", "describeDevice")
            .key("params")
            .value(kParams)
            .end_object();
        std::string line = w.take();
        line.push_back('\n');
        if (::send(child.fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
          failed = true;
        }
      }
      for (int answers = 0; answers < kConcurrent && !failed;) {
        ssize_t n = ::recv(child.fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          failed = true;
          break;
        }
        for (ssize_t i = 0; i < n; ++i) answers += buf[static_cast<std::size_t>(i)] == '\n';
      }
    }
  }
  if (failed) state.SkipWithError("the stand-in stopped answering");
  state.counters["calls_per_s"] = benchmark::Counter(
      static_cast<double>(kConcurrent) * kRounds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSocketpair)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double client = reporter.ms["BM_ClientDescribe"];
  const double bare = reporter.ms["BM_BareSocketpair"];
  if (client > 0 && bare > 0) {
    std::printf("\nclient %.1f ms, bare socketpair %.1f ms for %d x %d describeDevice calls, %d at once: "
                "%.2f x the bare rate; target at least 0.5 x\n",
                client, bare, kRounds, kConcurrent, kConcurrent, bare / client);
  }
  benchmark::Shutdown();
  return 0;
}
