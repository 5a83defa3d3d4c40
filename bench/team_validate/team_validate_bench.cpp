// What checking a team suggestion against the repository costs beside its
// schema check: Validate of a maximal answer (3 options of 6 members, each
// profile 40 lines of 8 citations, over 30 files) against Shape alone on the
// same answer, taken in turns. Validate stays within 20 times Shape
// (ratio = Shape time / Validate time >= 0.05).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/jsonread/parse.h"
#include "server/internal/projects/exec.h"
#include "server/internal/teamsuggest/evidence/evidence.h"
#include "server/internal/teamsuggest/validation/validation.h"

namespace {

namespace projects = morvalix::projects;
namespace evidence = morvalix::teamsuggest::evidence;
namespace validation = morvalix::teamsuggest::validation;
namespace timefmt = morvalix::timefmt;
using json = morvalix::json::Ordered;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFiles = 30;
constexpr int kLinesPerFile = 60;
constexpr int kTurns = 20;
constexpr double kLeastRatio = 0.05;

bool sh(const std::string& dir, const std::string& script) {
  std::vector<std::string> env;
  for (auto& e : projects::current_environment()) {
    if (!e.starts_with("GIT_")) env.push_back(std::move(e));
  }
  projects::ExecRequest req{"sh", {"-c", "cd \"$0\" && " + script, dir}, env};
  return projects::run_program({}, 60s, req).status.has_value();
}

std::string file_name(int f) { return "doc/f" + std::to_string(10 + f) + ".md"; }
std::string line_text(int f, int l) { return "Entry " + std::to_string(l) + " of file " + std::to_string(f) + " says a thing"; }

json cite(int f, int l) { return {{"path", file_name(f)}, {"line", l}, {"quote", line_text(f, l)}}; }

json citations(int seed) {
  json out = json::array();
  for (int i = 0; i < 8; ++i) out.push_back(cite((seed + i) % kFiles, 1 + (seed * 7 + i) % kLinesPerFile));
  return out;
}

json worker(const std::string& id, const std::string& role) {
  json w = {{"id", id}, {"role", role}, {"name", id}, {"color", "blue"}, {"glyph", 1}, {"provider", "claude"},
            {"model", "claude-opus-4"}, {"effort", "high"}, {"instructions", role == "custom" ? "help" : ""},
            {"permission", role == "developer" ? "edits" : "read_only"},
            {"tools", {{"builtin", role == "developer" ? json::array({"repo_read", "edit"}) : json::array({"repo_read"})},
                       {"mcp", json::array()}, {"skills", json::array()}}},
            {"handoff_to", json::array()}};
  if (role == "developer") {
    w["specialty"] = "general";
    w["write_scope"] = json::array({"doc/*"});
  }
  if (role == "custom") w["description"] = "helps";
  return w;
}

json answer() {
  const char* roles[][2] = {{"lead", "lead"}, {"dev", "developer"}, {"qa", "qa"}, {"an", "analyst"}, {"c1", "custom"}, {"c2", "custom"}};
  json options = json::array();
  int seed = 0;
  for (const char* size : {"lean", "balanced", "parallel"}) {
    json members = json::array();
    for (auto& r : roles) {
      json rules = json::array();
      for (int l = 0; l < 40; ++l) {
        rules.push_back({{"text", "Keep part " + std::to_string(seed) + " of " + r[0] + " in shape number " + std::to_string(l)},
                         {"evidence", citations(seed++)}});
      }
      members.push_back({{"worker", worker(r[0], r[1])}, {"reason", "fits"}, {"evidence", citations(seed++)},
                         {"confidence", "high"}, {"unknowns", json::array()},
                         {"profile", {{"commands", json::array()}, {"boundaries", json::array()}, {"rules", rules},
                                      {"focus", json::array()}}}});
    }
    options.push_back({{"size", size}, {"members", members}, {"reason", "fits"}, {"evidence", citations(seed++)},
                       {"confidence", "medium"}, {"unknowns", json::array()}});
  }
  return {{"options", options}, {"unknowns", json::array()}};
}

void BM_ValidateAgainstShape(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "team-validate-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(dir + "/doc");
  for (int f = 0; f < kFiles; ++f) {
    std::ofstream out(dir + "/" + file_name(f));
    for (int l = 1; l <= kLinesPerFile; ++l) out << line_text(f, l) << "\n";
  }
  if (!sh(dir, "git init -q && git add . && git -c user.name=b -c user.email=b@e commit -q -m docs")) {
    std::filesystem::remove_all(dir);
    state.SkipWithError("set up the repository");
    return;
  }
  auto pkg = evidence::Collect(morvalix::Context::Background(), dir);
  const auto now = timefmt::now();
  morvalix::teamsuggest::spec::Input input;
  input.evidence = *morvalix::jsonread::parse(evidence::PackageJSON(*pkg));
  input.memories = json::array();
  input.current = *morvalix::jsonread::parse(R"({"workers":[],"settings":{"max_runs_per_plan":20}})");
  input.profiles = json::array();
  input.providers = *morvalix::jsonread::parse(
      R"([{"id":"claude","binary_path":"","models":[{"id":"claude-opus-4","version":"4","efforts":[{"id":"high"}]}],)"
      R"("auth":{"logged_in":true},"user_mcp":{"available":[]},"user_skills":{"available":[]}}])");
  input.quotas = json::array({{{"provider", "claude"}, {"windows", json::array({{{"id", "5h"}, {"used_ratio", 0.1}}})},
                               {"observed_at", timefmt::utc_micro(now)}}});
  const std::string raw = morvalix::json::encode(answer());

  Clock::duration shape_time{}, validate_time{};
  bool failed = false;
  std::size_t kept = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      auto t0 = Clock::now();
      failed |= !validation::Shape(raw);
      auto t1 = Clock::now();
      auto v = validation::Validate(dir, raw, input, now);
      auto t2 = Clock::now();
      failed |= !v;
      if (v) kept = v->options.size();
      shape_time += t1 - t0;
      validate_time += t2 - t1;
    }
  }
  std::filesystem::remove_all(dir);
  const double shape_ms = std::chrono::duration<double, std::milli>(shape_time).count() / kTurns;
  const double validate_ms = std::chrono::duration<double, std::milli>(validate_time).count() / kTurns;
  state.counters["shape_ms"] = shape_ms;
  state.counters["validate_ms"] = validate_ms;
  state.counters["ratio"] = shape_ms / validate_ms;
  state.counters["answer_bytes"] = static_cast<double>(raw.size());
  state.counters["kept"] = static_cast<double>(kept);
  if (failed || kept != 3) state.SkipWithError("Shape or Validate failed, or an option was dropped");
  if (shape_ms < kLeastRatio * validate_ms) state.SkipWithError("Validate takes more than 20 times Shape");
}
BENCHMARK(BM_ValidateAgainstShape)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
