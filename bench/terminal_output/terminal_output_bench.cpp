// The output path of a terminal: `cat` of a 64 MiB file through a session
// (reader thread, UTF-8 carry, marks, replay buffer) into a view that drains
// every event, beside the same `cat` into a bare read loop on a terminal of
// its own, in the same run. The counter "ratio" is the session's rate over
// the bare loop's; it should stay at 0.7 or more.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/src/lifecycle/process/child.h"
#include "apps/desktop/src/terminal/session.h"

namespace {

namespace fs = std::filesystem;
namespace term = morvalix::desktop::terminal;
using Clock = std::chrono::steady_clock;

// A floor, not the exact size: Scratch writes whole lines of 84 bytes, so the file ends 80 bytes
// past it, after 798,916 lines.
constexpr std::size_t kFileSize = 64 * 1024 * 1024;

struct Scratch {
  Scratch() {
    // The process id keeps the files of two concurrent runs apart.
    path = fs::temp_directory_path() / ("terminal-output-bench-" + std::to_string(::getpid()));
    std::ofstream out(path, std::ios::binary);
    const std::string line = "terminal output benchmark line with some text 0123456789 abcdefghijklmnopqrstuvwxyz\n";
    for (std::size_t n = 0; n < kFileSize; n += line.size()) out << line;
  }
  ~Scratch() { fs::remove(path); }
  fs::path path;
};

// Drains every event, as a page that keeps up does.
struct Drain : term::EventSink {
  // The byte count is kept without the lock; session_seconds reads it only after it has seen
  // `done` under `mu` and joined the session.
  bool send(const term::Event& e) override {
    if (e.kind == term::Event::Kind::output) {
      bytes += e.data.size();
      benchmark::DoNotOptimize(e.data.data());
    } else if (e.kind == term::Event::Kind::exit) {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }
    return true;
  }
  std::size_t bytes = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The clock starts before the session does, so starting cat counts here as it does in
// bare_seconds.
double session_seconds(const fs::path& file, std::size_t& bytes) {
  term::Start plan{{"cat", file.string()}, morvalix::desktop::lifecycle::process::own_environment()};
  auto drain = std::make_shared<Drain>();
  const auto t0 = Clock::now();
  auto s = term::Session::start("t_BENCH", "/bin/cat", plan, "/", {80, 24}, [] { return Clock::now(); });
  if (!s) {
    std::fprintf(stderr, "session: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  (*s)->attach(drain);
  {
    std::unique_lock lock(drain->mu);
    // The predicate covers an exit event that came before this wait began: `done` stays set, so no
    // wake-up is lost. There is no time limit.
    drain->cv.wait(lock, [&] { return drain->done; });
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  (*s)->join();
  bytes = drain->bytes;
  return took;
}

double bare_seconds(const fs::path& file, std::size_t& bytes) {
  const auto t0 = Clock::now();
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ::grantpt(master);
  ::unlockpt(master);
  char name[128];
  ::ptsname_r(master, name, sizeof name);
  // Opened before the fork so that the child inherits it. Close-on-exec drops the master in cat,
  // while the copies login_tty makes on descriptors 0 to 2 stay open.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    login_tty(slave);
    ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  std::vector<char> buf(64 * 1024);
  bytes = 0;
  while (true) {
    const ssize_t n = ::read(master, buf.data(), buf.size());
    if (n > 0) {
      bytes += static_cast<std::size_t>(n);
      continue;
    }
    // An interrupted read is retried; anything else ends the loop. On Linux the master's read
    // fails with EIO once the last slave descriptor is gone, which is why the parent closed its
    // own copy above: with it open, this loop would block after cat ended.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(master);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_TerminalOutput(benchmark::State& state) {
  // Static, so the file is written once however often the library calls this function, and is
  // removed at exit, even through the std::exit in session_seconds.
  static Scratch scratch;
  double bare_total = 0, session_total = 0;
  std::size_t bare_bytes = 0, session_bytes = 0;
  for (auto _ : state) {
    std::size_t b = 0, s = 0;
    bare_total += bare_seconds(scratch.path, b);
    const double took = session_seconds(scratch.path, s);
    session_total += took;
    bare_bytes += b;
    session_bytes += s;
    // Only the session's time becomes the benchmark's reported time; the bare loop shows up in the
    // counters alone.
    state.SetIterationTime(took);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(session_bytes));
  // Rates come from totals over the iterations, not from a mean of ratios: 320 MiB in 2 s bare and
  // 2.5 s through the session give 160 and 128 MiB/s, ratio 0.8.
  const double bare_rate = static_cast<double>(bare_bytes) / bare_total;
  const double session_rate = static_cast<double>(session_bytes) / session_total;
  state.counters["bare_MiB_s"] = bare_rate / (1024 * 1024);
  state.counters["session_MiB_s"] = session_rate / (1024 * 1024);
  state.counters["ratio"] = session_rate / bare_rate;
}
BENCHMARK(BM_TerminalOutput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
