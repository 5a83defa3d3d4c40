// Listing a project's database connections when its 20 addresses live in the
// vault (entries cached after the first listing) against the same project
// with the 20 addresses in clear, through the real server and a real
// Secret Service in the same run. Resolving vault lines must keep the listing
// at least 0.8x as fast as the clear one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/common/ratio_reporter.h"
#include "tests/support/keyring.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

constexpr int kAddresses = 20;

struct Fixture {
  morvalix::testing::Keyring keyring;
  morvalix::testing::TempDir dir;
  morvalix::testing::StartedServer server;
  std::string clear, vaulted;

  std::string project(const std::string& name) {
    const std::string path = dir.path + "/" + name;
    std::filesystem::create_directories(path);
    std::ofstream env(path + "/.env");
    // Closed loopback ports: each probe answers "stopped" at once, so the
    // listing measures discovery and resolution rather than waiting.
    for (int i = 0; i < kAddresses; ++i) {
      env << "DB" << i << "_URL=postgres://app:secret-" << i << "@127.0.0.1:1/db" << i << "\n";
    }
    env.close();
    auto created = server.call("POST", "/v1/projects", nlohmann::json{{"path", path}}.dump());
    return nlohmann::json::parse(created.body).at("id");
  }

  Fixture() {
    morvalix::testing::Env env = keyring.env();
    env["MORVALIX_VAULT_ADDR"] = "127.0.0.1:7441";
    server = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir, env);
    clear = project("clear");
    vaulted = project("vaulted");
    auto list = nlohmann::json::parse(server.call("GET", "/v1/projects/" + vaulted + "/db/connections").body);
    for (const auto& c : list["connections"]) {
      auto r = server.call("POST", "/v1/projects/" + vaulted + "/db/" + c["id"].get<std::string>() + "/vault");
      if (r.status != 200) std::fprintf(stderr, "move failed: %s\n", r.body.c_str());
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void list(benchmark::State& state, const std::string& project) {
  Fixture& f = fixture();
  const std::string route = "/v1/projects/" + project + "/db/connections";
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = f.server.call("GET", route);
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      return;
    }
    n = nlohmann::json::parse(r.body)["connections"].size();
  }
  state.counters["connections"] = static_cast<double>(n);
}

void BM_ListVaulted(benchmark::State& state) { list(state, fixture().vaulted); }
BENCHMARK(BM_ListVaulted)->Unit(benchmark::kMillisecond);

void BM_ListClear(benchmark::State& state) { list(state, fixture().clear); }
BENCHMARK(BM_ListClear)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!fixture().keyring.ok()) {
    std::fprintf(stderr, "no Secret Service could be started\n");
    return 1;
  }
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double vaulted = reporter.ms["BM_ListVaulted"];
  const double clear = reporter.ms["BM_ListClear"];
  std::printf("\nvaulted %.2f ms, clear %.2f ms: the vaulted listing runs at %.3fx the clear one's speed (floor 0.8x)\n",
              vaulted, clear, vaulted > 0 ? clear / vaulted : 0.0);
  benchmark::Shutdown();
  return 0;
}
