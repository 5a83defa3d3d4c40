#include "common/keychain/secret_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/keychain/rules_test.h"
#include "tests/support/keyring.h"
#include "tests/support/process.h"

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
  for (const auto& line : morvalix::testing::command_lines()) all += line + '\n';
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

// Another program of the session changes and removes the item between two
// reads; each read answers with what the store holds at that moment.
TEST(SecretService, ChangesBehindItsBackShowOnTheNextRead) {
  auto store = real_store();
  ASSERT_NE(store, nullptr);
  const Keychain k{.Service = ServiceName("behind", "dev"), .Limit = 0, .Backend = store};
  const Keyring& other = Keyring::process();
  struct Step {
    std::string what;
    std::function<bool()> act;
    std::string want;  // "" for no item
  };
  const std::vector<Step> steps = {
      {"stored here", [&] { return k.Put("token", "first-value").has_value(); }, "first-value"},
      {"replaced in place", [&] { return other.store(k.Service, "token", "second-value"); }, "second-value"},
      {"removed", [&] { return other.clear(k.Service, "token"); }, ""},
      {"stored anew", [&] { return other.store(k.Service, "token", "third-value"); }, "third-value"},
      {"removed again", [&] { return other.clear(k.Service, "token"); }, ""},
      {"stored here again", [&] { return k.Put("token", "fourth-value").has_value(); }, "fourth-value"},
      {"removed once more", [&] { return other.clear(k.Service, "token"); }, ""},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& step : steps) {
      SCOPED_TRACE("round " + std::to_string(round) + ": " + step.what);
      ASSERT_TRUE(step.act());
      // Read twice: the first read may have found the item anew, the second
      // takes the quick way to it; then a read begun ahead (sent from here,
      // its answer waited for later), which the quick way allows once the
      // item was found.
      for (int read = 0; read < 3; ++read) {
        Result<std::string> got = fail(Error("not read"));
        if (read < 2) {
          got = k.Get("token");
        } else {
          auto begun = k.Begin("token");
          if (!step.want.empty()) {
            EXPECT_TRUE(begun.has_value());
          }
          got = begun ? (*begun)() : k.Get("token");
          // Begun and never taken: its answer is still waited for.
          (void)k.Begin("token");
        }
        if (step.want.empty()) {
          EXPECT_TRUE(!got && got.error().is(ErrNotFound)) << (got ? *got : got.error().message());
        } else {
          EXPECT_EQ(got.value_or("<" + (got ? std::string() : got.error().message()) + ">"), step.want);
        }
      }
    }
  }
}

// The item once found for one account is given another account in place:
// the path it was found at no longer answers for the first account, and its
// secret goes only to the account it now carries.
TEST(SecretService, AnItemThatChangedAccountIsNotServedForTheOld) {
  auto store = real_store();
  ASSERT_NE(store, nullptr);
  const Keychain k{.Service = ServiceName("relabel", "dev"), .Limit = 0, .Backend = store};
  ASSERT_TRUE(k.Put("token", "token-value").has_value());
  ASSERT_EQ(k.Get("token").value_or(""), "token-value");
  ASSERT_TRUE(Keyring::process().relabel(k.Service, "token", "moved"));
  auto old = k.Get("token");
  EXPECT_TRUE(!old && old.error().is(ErrNotFound)) << (old ? *old : old.error().message());
  EXPECT_EQ(k.Get("moved").value_or(""), "token-value");
  EXPECT_TRUE(k.Get("token").error().is(ErrNotFound));
  ASSERT_TRUE(k.Delete("moved").has_value());
  EXPECT_TRUE(k.Get("moved").error().is(ErrNotFound));
}

// gnome-keyring restarted under a running program: the items are the same,
// the session and the connection the program held are not. The first call
// after the restart already answers.
TEST(SecretService, ARestartedDaemonIsReachedAgain) {
  auto store = real_store();
  ASSERT_NE(store, nullptr);
  const Keychain k{.Service = ServiceName("restart", "dev"), .Limit = 0, .Backend = store};
  struct Step {
    std::string what;
    std::function<void()> check;
  };
  const std::vector<Step> steps = {
      {"read", [&] { EXPECT_EQ(k.Get("token").value_or("<missing>"), "kept-value"); }},
      {"stored", [&] { EXPECT_TRUE(k.Put("other", "other-value").has_value()); }},
      {"removed", [&] { EXPECT_TRUE(k.Delete("other").has_value()); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(k.Put("token", "kept-value").has_value());
    ASSERT_TRUE(k.Put("other", "other-value").has_value());
    ASSERT_EQ(k.Get("token").value_or(""), "kept-value");
    ASSERT_TRUE(Keyring::process().restart_daemon());
    step.check();
    EXPECT_EQ(k.Get("token").value_or("<missing>"), "kept-value");
    EXPECT_EQ(Keyring::process().lookup(k.Service, "other"), step.what == "removed" ? "" : "other-value");
  }
  ASSERT_TRUE(k.Delete("token").has_value());
  ASSERT_TRUE(k.Delete("other").has_value());
  EXPECT_TRUE(k.Get("token").error().is(ErrNotFound));
}

// How many operations of two rounds of put, get and delete failed as
// unavailable, with the session bus address pointing at nothing.
int unavailable_operations() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morvalix-no-bus", 1);
  const Keychain k{.Service = ServiceName("nobus", "dev"), .Limit = 0,
                   .Backend = std::make_shared<SecretServiceBackend>()};
  int n = 0;
  for (int round = 0; round < 2; ++round) {
    n += k.Put("token", "abcdefgh").error().is(ErrUnavailable);
    n += k.Get("token").error().is(ErrUnavailable);
    n += k.Delete("token").error().is(ErrUnavailable);
  }
  return n;
}

// Runs `operations` in a child of its own (the threadsafe style runs it
// alone in a fresh process, which has never connected to the test
// keyring's bus) and expects it to exit with `code`.
void expect_in_fresh_process(int (*operations)(), int code) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(operations()), ::testing::ExitedWithCode(code), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// No Secret Service on the bus: every operation says so, none hangs or
// falls back.
TEST(SecretServiceDeathTest, WithoutAServiceEveryOperationIsUnavailable) {
  expect_in_fresh_process(unavailable_operations, 6);
}

// The operations after the session bus itself went away (the user's
// desktop session ending under the server) that failed as unavailable; the
// process must live on to report them.
int unavailable_after_the_bus_is_gone() {
  auto keyring = std::make_unique<Keyring>();
  if (!keyring->ok()) return 100;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring->address().c_str(), 1);
  const Keychain k{.Service = ServiceName("busgone", "dev"), .Limit = 0,
                   .Backend = std::make_shared<SecretServiceBackend>()};
  if (!k.Put("token", "abcdefgh") || k.Get("token").value_or("") != "abcdefgh") return 101;
  keyring.reset();
  // Time for the connection's reader to see the bus close and act on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int n = 0;
  n += k.Get("token").error().is(ErrUnavailable);
  n += k.Put("token", "abcdefgh").error().is(ErrUnavailable);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return n;
}

TEST(SecretServiceDeathTest, ABusThatGoesAwayLeavesTheProcessRunning) {
  expect_in_fresh_process(unavailable_after_the_bus_is_gone, 2);
}

}  // namespace
}  // namespace morvalix::keychain::testing
