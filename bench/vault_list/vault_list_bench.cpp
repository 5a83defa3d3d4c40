// Listing a project's database connections when its 20 addresses live in the
// vault (entries cached after the first listing) against the same project
// with the 20 addresses in clear, through the real server and a real
// Secret Service in the same run. Resolving vault lines must keep the listing
// at least 0.8x as fast as the clear one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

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

// The two listings alternate in one loop, so both see the same machine load:
// timed one after the other, a change in the load between them (other work on
// the machine) moves the ratio more than the vault does.
void BM_VaultList(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Fixture& f = fixture();
  const std::string vaulted = "/v1/projects/" + f.vaulted + "/db/connections";
  const std::string clear = "/v1/projects/" + f.clear + "/db/connections";
  Clock::duration vaulted_time{}, clear_time{};
  std::size_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto v = f.server.call("GET", vaulted);
    const auto t1 = Clock::now();
    auto c = f.server.call("GET", clear);
    const auto t2 = Clock::now();
    if (v.status != 200 || c.status != 200) {
      state.SkipWithError((v.status != 200 ? v.body : c.body).c_str());
      return;
    }
    const auto listed = nlohmann::json::parse(v.body)["connections"];
    n = listed.size();
    for (const auto& conn : listed) {
      if (!conn.contains("vault") || conn.contains("vaultLost")) {
        state.SkipWithError("a connection is not resolved from the vault");
        return;
      }
    }
    vaulted_time += t1 - t0;
    clear_time += t2 - t1;
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["vaulted_ms"] = ms(vaulted_time);
  state.counters["clear_ms"] = ms(clear_time);
  state.counters["vaulted_vs_clear"] = ms(clear_time) / ms(vaulted_time);
  state.counters["connections"] = static_cast<double>(n);
}
BENCHMARK(BM_VaultList)->Unit(benchmark::kMillisecond)->Iterations(1000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!fixture().keyring.ok()) {
    std::fprintf(stderr, "no Secret Service could be started\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nfloor: vaulted_vs_clear 0.8x\n");
  benchmark::Shutdown();
  return 0;
}
