// What the git guard costs: every git call in a user's checkout first lists
// the repository's configuration, so it starts two processes where a plain
// call starts one. 1,000 guarded "rev-parse HEAD" against 1,000 plain ones
// in the same repository, taken in turns of 100 so that a busy moment of
// the machine falls on both; the guarded calls may take at most 2.2 times
// as long. A second benchmark prices the guard's later additions alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "server/internal/projects/exec.h"
#include "server/internal/projects/gitguard.h"

namespace {

namespace projects = morvalix::projects;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCalls = 1000;
constexpr int kTurn = 100;
constexpr double kMostRatio = 2.2;

std::vector<std::string> plain_environment() {
  std::vector<std::string> env;
  for (auto& e : projects::current_environment()) {
    if (!e.starts_with("GIT_")) env.push_back(std::move(e));
  }
  return env;
}

bool git(const std::string& dir, std::vector<std::string> args) {
  projects::ExecRequest req{"git", {"-C", dir}, plain_environment()};
  req.args.insert(req.args.end(), args.begin(), args.end());
  return projects::run_program({}, 30s, req).status.has_value();
}

void BM_GuardedRevParse(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "git-guard-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  if (!git(dir, {"init", "-q"}) ||
      !git(dir, {"-c", "user.name=B", "-c", "user.email=b@e", "commit", "-q", "--allow-empty", "-m", "one"})) {
    state.SkipWithError("set up the repository");
    return;
  }
  const projects::ExecRequest plain{"git", {"-C", dir, "rev-parse", "HEAD"}, plain_environment()};
  const projects::GitCall guarded{dir, {"rev-parse", "HEAD"}, {}};
  Clock::duration plain_time{}, guarded_time{};
  bool failed = false;
  for (auto _ : state) {
    for (int done = 0; done < kCalls; done += kTurn) {
      auto t0 = Clock::now();
      for (int i = 0; i < kTurn; ++i) failed |= !projects::run_program({}, 30s, plain).status;
      auto t1 = Clock::now();
      for (int i = 0; i < kTurn; ++i) failed |= !projects::RunGuardedGit({}, 30s, guarded).status;
      auto t2 = Clock::now();
      plain_time += t1 - t0;
      guarded_time += t2 - t1;
    }
  }
  std::filesystem::remove_all(dir);
  const double plain_ms = std::chrono::duration<double, std::milli>(plain_time).count();
  const double guarded_ms = std::chrono::duration<double, std::milli>(guarded_time).count();
  state.counters["plain_ms"] = plain_ms;
  state.counters["guarded_ms"] = guarded_ms;
  state.counters["ratio"] = guarded_ms / plain_ms;
  if (failed) state.SkipWithError("a git call failed");
  if (guarded_ms > kMostRatio * plain_ms) state.SkipWithError("the guard costs more than 2.2 times a plain call");
}
BENCHMARK(BM_GuardedRevParse)->Iterations(1)->Unit(benchmark::kMillisecond);

// What the cookie, work-tree and local-remote guards add: the guarded call
// against the same two processes as the guard ran them before those (the
// listing, then the command under the earlier fixed options), in turns as
// above; at most 1.1 times as long.
constexpr double kMostAddedRatio = 1.1;

// The fixed options before the cookie keys joined them.
constexpr const char* kEarlierFixed[] = {
    "core.hooksPath=/dev/null", "core.fsmonitor=false", "log.showSignature=false", "merge.verifySignatures=false",
    "commit.gpgSign=false", "tag.gpgSign=false", "push.gpgSign=false", "gpg.program=", "gpg.openpgp.program=",
    "gpg.x509.program=", "gpg.ssh.program=", "gpg.ssh.defaultKeyCommand=", "submodule.recurse=false",
    "fetch.recurseSubmodules=false", "push.recurseSubmodules=no", "status.submoduleSummary=false",
    "diff.submodule=short", "diff.ignoreSubmodules=dirty", "protocol.allow=never", "protocol.file.allow=always",
    "protocol.git.allow=always", "protocol.http.allow=always", "protocol.https.allow=always",
    "protocol.ssh.allow=always", "protocol.ext.allow=never",
};

void BM_GuardAdditions(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "git-guard-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  const std::string dir = root + "/work";
  // A checkout with a local remote and a work tree below its top: the
  // guard walks up to the .git entry and reads the remote's address.
  if (!git(root, {"init", "-q", "work"}) || !git(root, {"init", "-q", "--bare", "remote.git"}) ||
      !git(dir, {"-c", "user.name=B", "-c", "user.email=b@e", "commit", "-q", "--allow-empty", "-m", "one"}) ||
      !git(dir, {"remote", "add", "origin", root + "/remote.git"})) {
    state.SkipWithError("set up the repository");
    return;
  }
  std::vector<std::string> env = plain_environment();
  for (auto e : {"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0", "GIT_EDITOR=:", "GIT_SEQUENCE_EDITOR=:", "GIT_ASKPASS=",
                 "GIT_PAGER=cat", "GIT_PROXY_COMMAND=", "GIT_PROTOCOL_FROM_USER=0"}) {
    env.emplace_back(e);
  }
  const projects::ExecRequest listing{"git", {"-C", dir, "config", "--list", "--show-scope", "--show-origin", "-z"}, env};
  projects::ExecRequest earlier{"git", {"-C", dir}, env};
  for (auto o : kEarlierFixed) earlier.args.insert(earlier.args.end(), {"-c", o});
  earlier.args.insert(earlier.args.end(), {"rev-parse", "HEAD"});
  const projects::GitCall guarded{dir, {"rev-parse", "HEAD"}, {}};
  Clock::duration before{}, after{};
  bool failed = false;
  for (auto _ : state) {
    for (int done = 0; done < kCalls; done += kTurn) {
      auto t0 = Clock::now();
      for (int i = 0; i < kTurn; ++i) {
        failed |= !projects::run_program({}, 30s, listing).status;
        failed |= !projects::run_program({}, 30s, earlier).status;
      }
      auto t1 = Clock::now();
      for (int i = 0; i < kTurn; ++i) failed |= !projects::RunGuardedGit({}, 30s, guarded).status;
      auto t2 = Clock::now();
      before += t1 - t0;
      after += t2 - t1;
    }
  }
  std::filesystem::remove_all(root);
  const double before_ms = std::chrono::duration<double, std::milli>(before).count();
  const double after_ms = std::chrono::duration<double, std::milli>(after).count();
  state.counters["before_ms"] = before_ms;
  state.counters["guarded_ms"] = after_ms;
  state.counters["ratio"] = after_ms / before_ms;
  if (failed) state.SkipWithError("a git call failed");
  if (after_ms > kMostAddedRatio * before_ms) state.SkipWithError("the added guards cost more than 1.1 times");
}
BENCHMARK(BM_GuardAdditions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
