/*
 * Checks the stored session's format and rules against two stores, one in memory and a real Secret
 * Service, by running the same parameterized tests on both. A Store supplies the back end and two
 * side doors, plant and peek, so that a test can put in or look at an item without the Keychain
 * under test. The shell's base64 does the coding on that side, which keeps the vault's own coder
 * from being judged by itself. Separate tests cover failing back ends, the order of the JSON
 * members and a process that has no session bus.
 */
#include "apps/desktop/src/account/vault.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "common/keychain/memory.h"
#include "common/keychain/secret_service.h"
#include "tests/support/keyring.h"
#include "tests/support/process.h"

namespace morvalix::desktop::account {
namespace {

using morvalix::testing::Keyring;

// What the shell's base64 makes of text, either way.
std::string shell_base64(const std::string& text, bool decode) {
  // The directory has to live until the command has been read to its end, since the shell opens
  // the file in it by path.
  testing::TempDir dir;
  const std::string input = dir.path + "/in";
  // The temporary stream is closed at the end of this statement, so the whole text is in the file
  // before the shell reads it.
  std::ofstream(input, std::ios::binary) << text;
  // Without -w0 the tool breaks its output into lines, and unbase64 refuses a line break.
  const std::string cmd = std::string("base64 ") + (decode ? "-d" : "-w0") + " < '" + input + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// One store to run the suite on. plant and peek get the back end that make returned, so an
// implementation may rely on its concrete type.
struct Store {
  std::string name;
  std::function<std::shared_ptr<keychain::SecretBackend>()> make;
  // Sets the item's value as another program could, past every rule.
  std::function<void(keychain::SecretBackend&, const std::string& service, const std::string& value)> plant;
  // The item's value as another program finds it; "" when there is none.
  std::function<std::string(keychain::SecretBackend&, const std::string& service)> peek;
};

// Keyring::process() is called before the back end is built, and one back end serves all tests of
// the process. A keyring that is not ok gives null, which SetUp reports as a failure instead of
// skipping the tests.
std::shared_ptr<keychain::SecretBackend> real_store() {
  static std::shared_ptr<keychain::SecretBackend> b = [] {
    Keyring::process();
    return std::make_shared<keychain::SecretServiceBackend>();
  }();
  return Keyring::process().ok() ? b : nullptr;
}

class AccountVault : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    store_ = GetParam().make();
    ASSERT_NE(store_, nullptr) << "no store";
    static std::atomic<int> n{0};
    // The process id keeps parallel test processes apart and the counter keeps the tests of one
    // process apart, so no test meets another's item, even in a shared keyring.
    service_ = "vt" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".account";
    vault_ = std::make_unique<Keychain>(service_, store_);
  }
  void TearDown() override {
    // When SetUp stops at its assertion, TearDown still runs and vault_ is null. Otherwise the
    // item is removed so that nothing stays behind in the store; the result does not matter, as a
    // test may have removed it already.
    if (vault_) (void)vault_->remove();
  }
  // Puts the record in as another program would, so the rules of load() are tested on text that
  // encode_saved() might never write.
  void plant_json(const std::string& json) { GetParam().plant(*store_, service_, shell_base64(json, false)); }
  // Through the back end, past the Keychain's rules: an item that another
  // program stored under other attributes would not be replaced by a later
  // write of the back end, but stand beside it.
  void store_json(const std::string& json) { ASSERT_TRUE(store_->store(service_, kItem, shell_base64(json, false))); }
  // A missing item peeks as "" and so decodes to "" too; a test that must tell the two apart has
  // to use peek itself.
  std::string stored_json() { return shell_base64(GetParam().peek(*store_, service_), true); }

  std::shared_ptr<keychain::SecretBackend> store_;
  std::string service_;
  std::unique_ptr<Keychain> vault_;
};

const std::string kRefresh = "rt-0123456789abcdefghij";

TEST_P(AccountVault, AnEmptyStoreReadsAsSignedOut) {
  auto none = load(*vault_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);
  // Removing twice shows that a missing item is no error, whether or not an earlier removal came
  // before.
  EXPECT_TRUE(vault_->remove().has_value());
  EXPECT_TRUE(vault_->remove().has_value());
  // With nothing stored there is no refresh token to keep, so a profile alone must not create a
  // record; the empty peek below confirms that none was written.
  auto saved = save_profile(*vault_, User{.name = "x"});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is(ErrInvalidSession));
  EXPECT_EQ(GetParam().peek(*store_, service_), "");
}

TEST_P(AccountVault, ASavedSessionIsStoredAsBase64OfItsJson) {
  const Saved s{.name = "Ayşe <Y>", .refresh_token = kRefresh, .issuer = "https://a.example/",
                .profile = User{.name = "Ayşe", .email = "a@example.com", .device_id = "d-1"}};
  ASSERT_TRUE(vault_->write(encode_saved(s)));
  // The comparison is on the text, not on parsed JSON, so it pins the member order and the
  // escaping of "<" and ">" as well as the values.
  EXPECT_EQ(stored_json(),
            R"({"name":"Ayşe \u003cY\u003e","refresh_token":"rt-0123456789abcdefghij","issuer":"https://a.example/",)"
            R"("profile":{"name":"Ayşe","email":"a@example.com","device_id":"d-1"}})");
  auto back = load(*vault_);
  ASSERT_TRUE(back && *back) << (back ? "none" : back.error().message());
  EXPECT_EQ(**back, s);
  // The record's name and the profile's name differ here, which shows that user() prefers the
  // profile.
  EXPECT_EQ(user(**back), *s.profile);
  // Written again, the item is replaced, not doubled.
  Saved rotated = s;
  rotated.refresh_token = "rt-rotated-0123456789";
  ASSERT_TRUE(vault_->write(encode_saved(rotated)));
  EXPECT_EQ(load(*vault_).value().value(), rotated);
  ASSERT_TRUE(vault_->remove());
  EXPECT_EQ(load(*vault_).value(), std::nullopt);
}

TEST_P(AccountVault, StoredRecordsAreReadByTheirRules) {
  const std::string base = R"("refresh_token":"rt-0123456789abcdefghij","issuer":"https://a.example/")";
  struct Case {
    const char* name;
    std::string json;
    // session: load gives a record whose user() equals `user`. none_deleted: load succeeds with
    // nothing and the item is gone. failed_kept: load gives ErrStorageFailed and the item keeps
    // its exact text.
    enum { session, none_deleted, failed_kept } outcome;
    User user;  // for a session
  } cases[] = {
      {"no profile", R"({"name":"Ayşe",)" + base + "}", Case::session, {"Ayşe", "", ""}},
      {"null profile", R"({"name":"Ayşe",)" + base + R"(,"profile":null})", Case::session, {"Ayşe", "", ""}},
      {"whole profile", R"({"name":"A",)" + base + R"(,"profile":{"name":"P","email":"e","device_id":"d"}})",
       Case::session, {"P", "e", "d"}},
      {"profile without e-mail or device", R"({"name":"A",)" + base + R"(,"profile":{"name":"P"}})", Case::session,
       {"P", "", ""}},
      {"an extra member", R"({"name":"A",)" + base + R"(,"since":"2026-01-01","profile":null})", Case::session,
       {"A", "", ""}},
      {"a padded name", R"({"name":"  A  ",)" + base + "}", Case::session, {"  A  ", "", ""}},
      {"an access token", R"({"name":"A",)" + base + R"(,"access_token":"at-0123456789abcdefghij"})",
       Case::none_deleted, {}},
      {"only an access token", R"({"access_token":1})", Case::none_deleted, {}},
      {"an access token twice", R"({"access_token":1,"access_token":2})", Case::none_deleted, {}},
      {"a blank name", R"({"name":" \t ",)" + base + "}", Case::failed_kept, {}},
      {"an empty name", R"({"name":"",)" + base + "}", Case::failed_kept, {}},
      {"an empty issuer", R"({"name":"A","refresh_token":"rt-0123456789abcdefghij","issuer":""})",
       Case::failed_kept, {}},
      {"the refresh token twice", R"({"name":"A",)" + base + R"(,"refresh_token":"rt-other-0123456789abc"})",
       Case::failed_kept, {}},
      {"no refresh token", R"({"name":"A","issuer":"https://a.example/"})", Case::failed_kept, {}},
      {"a name of the wrong type", R"({"name":1,)" + base + "}", Case::failed_kept, {}},
      {"a profile without a name", R"({"name":"A",)" + base + R"(,"profile":{"email":"e"}})", Case::failed_kept, {}},
      {"a profile of the wrong type", R"({"name":"A",)" + base + R"(,"profile":"P"})", Case::failed_kept, {}},
      {"not JSON", R"({"name":"A",)", Case::failed_kept, {}},
      {"an array", R"([{"access_token":1}])", Case::failed_kept, {}},
  };
  // The cases share one service name, so each is planted over whatever the one before it left, be
  // it a kept item or none.
  for (const auto& c : cases) {
    plant_json(c.json);
    auto got = load(*vault_);
    switch (c.outcome) {
      case Case::session:
        // Both levels are checked before the double dereference: got may be an error, and a
        // success may still hold no session.
        ASSERT_TRUE(got && *got) << c.name << ": " << (got ? "none" : got.error().message());
        EXPECT_EQ(user(**got), c.user) << c.name;
        break;
      case Case::none_deleted:
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, std::nullopt) << c.name;
        // Asked past the vault, because load() giving nothing would look the same if the item were
        // still stored.
        EXPECT_EQ(GetParam().peek(*store_, service_), "") << c.name << ": the item is deleted";
        break;
      case Case::failed_kept:
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().is(ErrStorageFailed)) << c.name << ": " << got.error().message();
        // A record that cannot be used is left for the user or another program to deal with, so
        // even its unusual spelling has to survive the failed load.
        EXPECT_EQ(stored_json(), c.json) << c.name << ": the item stays";
        break;
    }
  }
  // Bytes that are not base64 at all.
  GetParam().plant(*store_, service_, "not*base64*at*all");
  // The text is 17 characters long, so unbase64 already refuses it for its length, which is no
  // multiple of four.
  EXPECT_TRUE(load(*vault_).error().is(ErrStorageFailed));
}

TEST_P(AccountVault, SavingAProfileKeepsTheOtherMembersByteForByte) {
  const std::string head =
      R"({"name":"Ayşe \u003cY\u003e \u2028","refresh_token":"rt-0123456789abcdefghij","issuer":"https://a.example:8443/",)";
  store_json(head + R"("profile":null})");
  auto first = save_profile(*vault_, User{.name = "Ayşe Y", .email = "a@example.com", .device_id = ""});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(stored_json(), head + R"("profile":{"name":"Ayşe Y","email":"a@example.com","device_id":""}})");
  // The new profile replaces the old one as a whole: the empty e-mail overwrites the address from
  // the first save and is not merged with it.
  ASSERT_TRUE(save_profile(*vault_, User{.name = "B", .email = "", .device_id = "d-2"}));
  EXPECT_EQ(stored_json(), head + R"("profile":{"name":"B","email":"","device_id":"d-2"}})");
  // A record that does not read is not overwritten.
  store_json(R"({"name":" ","refresh_token":"x","issuer":"i"})");
  // The name is blank, so load() fails inside save_profile() before anything is written.
  EXPECT_TRUE(save_profile(*vault_, User{.name = "B"}).error().is(ErrStorageFailed));
  EXPECT_EQ(stored_json(), R"({"name":" ","refresh_token":"x","issuer":"i"})");
}

TEST_P(AccountVault, ARecordPastTheStoresLimitIsRefused) {
  // The JSON around the name takes 98 bytes, so the record has 12498 bytes and its base64 4 * 4166
  // = 16664 characters, past the limit of 16384.
  Saved big{.name = std::string(12400, 'n'), .refresh_token = kRefresh, .issuer = "https://a.example/", .profile = {}};
  auto w = vault_->write(encode_saved(big));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrStorageFailed));
  // Now 11098 bytes give 4 * 3700 = 14800 characters, which fits.
  big.name.resize(11000);
  EXPECT_TRUE(vault_->write(encode_saved(big)).has_value());
}

// The last argument makes the store's name part of the test name, so a new Store may use only
// letters, digits and underscores in it.
INSTANTIATE_TEST_SUITE_P(
    Stores, AccountVault,
    ::testing::Values(
        Store{"memory", [] { return std::make_shared<keychain::MemoryBackend>(); },
              [](keychain::SecretBackend& b, const std::string& s, const std::string& v) {
                // The cast holds because this Store's make creates nothing but a MemoryBackend.
                static_cast<keychain::MemoryBackend&>(b).set(s, kItem, v);
              },
              [](keychain::SecretBackend& b, const std::string& s) {
                auto v = b.lookup(s, kItem);
                return v && *v ? **v : std::string();
              }},
        Store{"secret_service", real_store,
              [](keychain::SecretBackend&, const std::string& s, const std::string& v) {
                ASSERT_TRUE(Keyring::process().store(s, std::string(kItem), v));
              },
              [](keychain::SecretBackend&, const std::string& s) {
                return Keyring::process().lookup(s, std::string(kItem));
              }}),
    [](const auto& info) { return info.param.name; });

// Each fail_next is followed by one operation that meets the failure, so it has to be set again
// before the next one.
TEST(AccountVaultStore, AFailingStoreIsAStorageFailure) {
  auto mem = std::make_shared<keychain::MemoryBackend>();
  const Keychain k("dev.morvalix.desktop.account", mem);
  mem->fail_next(keychain::ErrUnavailable);
  EXPECT_TRUE(load(k).error().is(ErrStorageFailed));
  mem->fail_next(keychain::ErrUnavailable);
  EXPECT_TRUE(k.write(R"({"name":"A"})").error().is(ErrStorageFailed));
  mem->fail_next(keychain::ErrUnavailable);
  EXPECT_TRUE(k.remove().error().is(ErrStorageFailed));
  // The refresh token is never part of an error.
  mem->fail_next(Error("store failed: rt-0123456789abcdefghij"));
  // The back end's error text holds the token here; the vault drops that text and answers with its
  // own fixed message.
  auto w = k.write(R"({"refresh_token":"rt-0123456789abcdefghij"})");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "account_storage_failed");
  EXPECT_EQ(Keychain::service_name("dev.morvalix.desktop"), "dev.morvalix.desktop.account");
  Settings s;
  s.identifier = "dev.morvalix.desktop";
  EXPECT_EQ(Keychain::open(s).service(), "dev.morvalix.desktop.account");
}

TEST(AccountVaultStore, RecordsAreWrittenInTheirOrder) {
  EXPECT_EQ(encode_status(Status{.enabled = false, .user = {}, .version = "0.1.26", .error = {}}),
            R"({"enabled":false,"user":null,"version":"0.1.26"})");
  const Status full{.enabled = true, .user = User{"A", "a@example.com", "d"}, .version = "0.1.26",
                    .error = "account_revoked"};
  const std::string text =
      R"({"enabled":true,"user":{"name":"A","email":"a@example.com","device_id":"d"},"version":"0.1.26","error":"account_revoked"})";
  EXPECT_EQ(encode_status(full), text);
  EXPECT_EQ(read_status(text).value(), full);
  EXPECT_EQ(read_status(R"({"enabled":true,"user":null,"version":"1","x":2})").value(),
            (Status{.enabled = true, .user = {}, .version = "1", .error = {}}));
  // Were the last duplicate to win, this would read as a disabled account; the strict reader
  // refuses the text instead.
  EXPECT_FALSE(read_status(R"({"enabled":true,"enabled":false,"user":null,"version":"1"})"));
  EXPECT_FALSE(read_status(R"({"user":null,"version":"1"})"));
  EXPECT_EQ(encode_saved(Saved{.name = "A", .refresh_token = "r", .issuer = "i", .profile = {}}),
            R"({"name":"A","refresh_token":"r","issuer":"i","profile":null})");
  // The order of members matters only when writing; reading takes them in any order.
  EXPECT_EQ(read_saved(R"({"profile":null,"issuer":"i","refresh_token":"r","name":"A"})").value(),
            (Saved{.name = "A", .refresh_token = "r", .issuer = "i", .profile = {}}));
}

// Every vault operation of the application's own keychain with the session
// bus pointing at nothing; how many failed as storage failures.
int storage_failures_without_a_bus() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morvalix-no-bus", 1);
  Settings s;
  s.identifier = "dev.morvalix.desktop";
  const Keychain k = Keychain::open(s);
  int n = 0;
  n += load(k).error().is(ErrStorageFailed);
  n += k.write(encode_saved(Saved{.name = "A", .refresh_token = kRefresh, .issuer = "i", .profile = {}}))
           .error()
           .is(ErrStorageFailed);
  n += k.remove().error().is(ErrStorageFailed);
  // Fails in the load() inside save_profile(), so it must be a storage failure too and not
  // ErrInvalidSession, which would claim that no session exists.
  n += save_profile(k, User{.name = "A"}).error().is(ErrStorageFailed);
  return n;
}

// In a fresh process, which has never connected to the test keyring's bus.
TEST(AccountVaultDeathTest, WithoutASecretServiceEveryOperationFails) {
  // The threadsafe style runs the test binary anew for the child, while a plain fork would inherit
  // the static back end and its state. The former style is put back afterwards for the tests that
  // follow.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code carries the count: load, write, remove and save_profile each add one, so
  // 4 means all failed as they should. _Exit ends the child without running static destructors.
  EXPECT_EXIT(std::_Exit(storage_failures_without_a_bus()), ::testing::ExitedWithCode(4), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace morvalix::desktop::account
