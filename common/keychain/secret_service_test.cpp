#include "common/keychain/secret_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "common/keychain/rules_test.h"
#include "tests/support/keyring.h"

namespace morvalix::keychain::testing {
namespace {

using morvalix::testing::Keyring;

// One back end for the whole process, as the server has: the bus connection
// is made once.
std::shared_ptr<SecretBackend> real_store() {
  static std::shared_ptr<SecretBackend> b = [] {
    Keyring::process();
    return std::make_shared<SecretServiceBackend>();
  }();
  return Keyring::process().ok() ? b : nullptr;
}

INSTANTIATE_TEST_SUITE_P(SecretService, KeychainRules,
                         ::testing::Values(Store{
                             "secret_service", real_store,
                             [](SecretBackend&, const std::string& s, const std::string& id, const std::string& v) {
                               ASSERT_TRUE(Keyring::process().store(s, id, v));
                             }}),
                         [](const auto& info) { return info.param.name; });

// Every command line of every process this user can see.
std::string command_lines() {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline");
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
    all += '\n';
  }
  return all;
}

TEST(SecretService, ItemsAreTheSessionsOwn) {
  auto store = real_store();
  ASSERT_NE(store, nullptr);
  const Keychain k{.Service = ServiceName("itemtest", "dev"), .Limit = 0, .Backend = store};
  const std::string value = "zq7-unique-secret-" + std::to_string(::getpid());
  // The process table is watched the whole time the store is worked.
  std::atomic<bool> done{false}, seen{false};
  std::thread watch([&] {
    while (!done) {
      if (command_lines().find(value) != std::string::npos) seen = true;
    }
  });
  for (int i = 0; i < 10; ++i) {
    auto put = k.Put("token", value);
    EXPECT_TRUE(put.has_value()) << put.error().message();
    EXPECT_EQ(k.Get("token").value_or(""), value);
    if (!put) break;
  }
  done = true;
  watch.join();
  EXPECT_FALSE(seen) << "a value showed on a command line";
  // Another program of the session finds the item under the same service and account.
  EXPECT_EQ(Keyring::process().lookup(k.Service, "token"), value);
  ASSERT_TRUE(k.Delete("token").has_value());
  EXPECT_EQ(Keyring::process().lookup(k.Service, "token"), "");
}

}  // namespace
}  // namespace morvalix::keychain::testing
