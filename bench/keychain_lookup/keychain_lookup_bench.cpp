// How long one read of a keychain item takes from a real Secret Service
// (gnome-keyring on a private bus), as a staff agent's API call with a secret
// header makes on every call. Each read asks the daemon, so an item removed
// or changed by another program is seen at once; the cost is that exchange.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "common/keychain/keychain.h"
#include "common/keychain/secret_service.h"
#include "tests/support/keyring.h"

namespace {

namespace kc = morvalix::keychain;

void BM_KeychainGet(benchmark::State& state) {
  morvalix::testing::Keyring keyring;
  if (!keyring.ok()) {
    state.SkipWithError("no keyring");
    return;
  }
  // libsecret connects to the session bus named here, once per process.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
  const kc::Keychain k{.Service = kc::ServiceName("bench", "dev"),
                       .Limit = 0,
                       .Backend = std::make_shared<kc::SecretServiceBackend>()};
  const std::string value = "s3cr3t-value";
  if (!k.Put("staff-api-bench", value)) {
    state.SkipWithError("put failed");
    return;
  }
  for (auto _ : state) {
    auto got = k.Get("staff-api-bench");
    if (!got || *got != value) state.SkipWithError("get failed");
  }
  (void)k.Delete("staff-api-bench");
}
BENCHMARK(BM_KeychainGet)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
