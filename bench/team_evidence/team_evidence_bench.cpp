// What collecting a repository's evidence costs beside the git it runs:
// Collect on a generated checkout of 50,000 tracked files and 10,000 recent
// commits, against its own three git calls (the tracked files, HEAD, the
// half-year log) made alone through the same guard, taken in turns so that
// a busy moment of the machine falls on both. Collect keeps at least half
// the rate of its git calls (ratio = git time / Collect time >= 0.5): the
// reading, filtering and encoding around git stay small beside it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/internal/projects/exec.h"
#include "server/internal/projects/gitguard.h"
#include "server/internal/teamsuggest/evidence/evidence.h"

namespace {

namespace projects = morvalix::projects;
namespace evidence = morvalix::teamsuggest::evidence;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFiles = 50000;
constexpr int kCommits = 10000;
constexpr int kTurns = 5;
constexpr double kLeastRatio = 0.5;

std::vector<std::string> plain_environment() {
  std::vector<std::string> env;
  for (auto& e : projects::current_environment()) {
    if (!e.starts_with("GIT_")) env.push_back(std::move(e));
  }
  return env;
}

bool sh(const std::string& dir, const std::string& script) {
  projects::ExecRequest req{"sh", {"-c", "cd \"$0\" && " + script, dir}, plain_environment()};
  auto r = projects::run_program({}, 600s, req);
  return r.status.has_value();
}

std::string file_name(int i) {
  static const char* kinds[] = {".go", ".ts", ".md", ".py", ".txt"};
  std::string dir = "pkg" + std::to_string(i % 97) + "/m" + std::to_string(i % 13);
  if (i % 1000 == 0) return dir + "/README.md";
  if (i % 1000 == 1) return dir + "/package.json";
  if (i % 1000 == 2) return dir + "/Makefile";
  return dir + "/f" + std::to_string(i) + kinds[i % 5];
}

std::string content(int i, int version) {
  if (i % 1000 == 1) return "{\n  \"name\": \"p" + std::to_string(i) + "\",\n  \"scripts\": {\"test\": \"jest\"}\n}\n";
  if (i % 1000 == 2) return "build test: deps\n\tgo build\n";
  return "// file " + std::to_string(i) + " version " + std::to_string(version) + "\n" + std::string(200, 'x') + "\n";
}

void data(std::string& out, const std::string& s) {
  out += "data " + std::to_string(s.size()) + "\n" + s + "\n";
}

// One fast-import stream: a first commit with every file, then commits that
// each change two of the first 2,000 files, one a minute up to now.
bool generate(const std::string& dir) {
  if (!sh(dir, "git init -q -b main .")) return false;
  const long now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string s;
  s.reserve(64 << 20);
  for (int c = 0; c < kCommits; ++c) {
    const long when = now - static_cast<long>(kCommits - c) * 60;
    s += "commit refs/heads/main\nmark :" + std::to_string(c + 1) + "\ncommitter B <b@e> " + std::to_string(when) + " +0000\n";
    data(s, "commit " + std::to_string(c));
    if (c > 0) s += "from :" + std::to_string(c) + "\n";
    auto put = [&](int i, int version) {
      s += "M 100644 inline " + file_name(i) + "\n";
      data(s, content(i, version));
    };
    if (c == 0) {
      for (int i = 0; i < kFiles; ++i) put(i, 0);
    } else {
      put((c * 7) % 2000, c);
      put((c * 13 + 5) % 2000, c);
    }
  }
  std::ofstream(dir + "/../stream") << s;
  if (!sh(dir, "git fast-import --quiet < ../stream && rm ../stream")) return false;
  return sh(dir, "git checkout -q -f main");
}

void BM_CollectAgainstItsGit(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "team-evidence-XXXXXX").string();
  const std::string top = ::mkdtemp(tmpl.data());
  const std::string dir = top + "/repo";
  std::filesystem::create_directories(dir);
  if (!generate(dir)) {
    std::filesystem::remove_all(top);
    state.SkipWithError("generate the repository");
    return;
  }
  const std::vector<std::string> fixed = {"--no-optional-locks", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  std::vector<projects::GitCall> calls;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"ls-files", "-z", "--cached"},
           {"rev-parse", "HEAD"},
           {"log", "--since=180 days ago", "--format=", "--name-only", "-z", "--no-renames", "--no-ext-diff", "--max-count=10000"}}) {
    projects::GitCall call{dir, fixed, {}, evidence::kGitOutputLimit};
    call.args.insert(call.args.end(), args.begin(), args.end());
    calls.push_back(std::move(call));
  }

  Clock::duration git_time{}, collect_time{};
  bool failed = false;
  std::size_t files = 0, churn = 0, documents = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      auto t0 = Clock::now();
      for (const auto& c : calls) failed |= !projects::RunGuardedGit({}, 30s, c).status;
      auto t1 = Clock::now();
      auto p = evidence::Collect(morvalix::Context::Background(), dir);
      auto t2 = Clock::now();
      failed |= !p;
      if (p) {
        files = p->files.size();
        churn = p->churn.size();
        documents = p->documents.size();
      }
      git_time += t1 - t0;
      collect_time += t2 - t1;
    }
  }
  std::filesystem::remove_all(top);
  const double git_ms = std::chrono::duration<double, std::milli>(git_time).count() / kTurns;
  const double collect_ms = std::chrono::duration<double, std::milli>(collect_time).count() / kTurns;
  state.counters["git_ms"] = git_ms;
  state.counters["collect_ms"] = collect_ms;
  state.counters["ratio"] = git_ms / collect_ms;
  state.counters["files"] = static_cast<double>(files);
  state.counters["churn"] = static_cast<double>(churn);
  state.counters["documents"] = static_cast<double>(documents);
  if (failed) state.SkipWithError("a git call or Collect failed");
  if (git_ms < kLeastRatio * collect_ms) state.SkipWithError("Collect runs at less than half the rate of its git calls");
}
BENCHMARK(BM_CollectAgainstItsGit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
