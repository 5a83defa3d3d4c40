#include "apps/desktop/src/account/lifecycle.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "apps/desktop/src/account/test_fakes.h"

namespace morvalix::desktop::account {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;
using test::MemoryVault;

Session session(std::string refresh = "rt-1", std::uint64_t lifetime = 900) {
  return Session{.name = "Ayşe", .access_token = "at-" + refresh, .refresh_token = std::move(refresh),
                 .lifetime = lifetime};
}

const User kProfile{.name = "Ayşe", .email = "ayse@example.com", .device_id = "dev-1"};

class AccountLifecycle : public ::testing::Test {
 protected:
  AccountLifecycle() {
    cache_.now = [this] { return now_; };
  }
  std::optional<Saved> stored() {
    auto s = load(vault_);
    EXPECT_TRUE(s);
    return s ? *s : std::nullopt;
  }
  std::optional<Cached> cached() {
    auto l = cache_.slot.lock();
    return l ? **l : std::nullopt;
  }
  void store(Saved s) { vault_.bytes = encode_saved(s); }
  Saved record(std::string refresh = "rt-0", std::optional<User> profile = std::nullopt) {
    return Saved{.name = "Ayşe", .refresh_token = std::move(refresh), .issuer = provider_.id,
                 .profile = std::move(profile)};
  }

  SteadyClock::time_point now_ = SteadyClock::time_point(1000h);
  Cache cache_;
  MemoryVault vault_;
  FakeProvider provider_;
};

TEST_F(AccountLifecycle, SaveStoresTheSessionThenItsProfileAndFillsTheCache) {
  auto u = save(vault_, cache_, provider_, session("rt-1", 900));
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(*u, kProfile);
  EXPECT_EQ(stored(), record("rt-1", kProfile));
  auto c = cached();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, kProfile);
  EXPECT_EQ(c->identity, provider_.id);
  EXPECT_EQ(c->session.access_token, "at-rt-1");
  EXPECT_EQ(c->until, now_ + 870s);
  EXPECT_TRUE(provider_.revoked.empty());
}

TEST_F(AccountLifecycle, ASessionOutsideTheLimitsIsRevokedAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(Session&)> change;
    std::string identity = "https://id.example/";
    bool ok = false;
  };
  const std::string hundred = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "ş";
    return s;
  }();
  const Case cases[] = {
      {"101 characters", [&](Session& s) { s.name = hundred + "a"; }},
      {"100 characters", [&](Session& s) { s.name = hundred; }, "https://id.example/", true},
      {"blank name", [](Session& s) { s.name = " \t "; }},
      {"empty access token", [](Session& s) { s.access_token.clear(); }},
      {"4097-byte access token", [](Session& s) { s.access_token = std::string(4097, 'a'); }},
      {"4096-byte tokens", [](Session& s) { s.access_token = s.refresh_token = std::string(4096, 'a'); },
       "https://id.example/", true},
      {"empty refresh token", [](Session& s) { s.refresh_token.clear(); }},
      {"4097-byte refresh token", [](Session& s) { s.refresh_token = std::string(4097, 'r'); }},
      {"no identity", [](Session&) {}, ""},
  };
  for (const auto& c : cases) {
    MemoryVault vault;
    vault.bytes = encode_saved(record("rt-old"));
    FakeProvider provider;
    Cache cache;
    ASSERT_TRUE(save(vault, cache, provider, session("rt-keep")));  // a cache entry to lose
    vault.bytes = encode_saved(record("rt-old"));
    provider.id = c.identity;
    const int writes = vault.writes;
    Session s = session("rt-new");
    c.change(s);
    auto u = save(vault, cache, provider, s);
    if (c.ok) {
      EXPECT_TRUE(u) << c.name;
      continue;
    }
    ASSERT_FALSE(u) << c.name;
    EXPECT_TRUE(u.error().is(ErrInvalidSession)) << c.name;
    EXPECT_EQ(provider.revoked, std::vector<std::string>{s.refresh_token}) << c.name;
    EXPECT_EQ(vault.writes, writes) << c.name;
    EXPECT_EQ(vault.bytes, encode_saved(record("rt-old"))) << c.name;
    EXPECT_FALSE(*cache.slot.lock().value()) << c.name;
  }
}

TEST_F(AccountLifecycle, AWriteThatFailsRevokesTheGrantAndEmptiesTheCache) {
  ASSERT_TRUE(save(vault_, cache_, provider_, session("rt-1")));
  vault_.fail_write = true;
  auto u = save(vault_, cache_, provider_, session("rt-2"));
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().is(ErrStorageFailed));
  EXPECT_EQ(provider_.revoked, std::vector<std::string>{"rt-2"});
  EXPECT_FALSE(cached());
  vault_.fail_write = false;
  EXPECT_EQ(stored(), record("rt-1", kProfile));
}

TEST_F(AccountLifecycle, TheProfileAnswerDecidesWhatStays) {
  // Revoked: the item and the cache go.
  provider_.profile_answer = fail(ErrRevoked);
  auto u = save(vault_, cache_, provider_, session("rt-1"));
  EXPECT_TRUE(u.error().is(ErrRevoked));
  EXPECT_FALSE(vault_.bytes);
  EXPECT_FALSE(cached());
  // Revoked, but the item cannot be deleted: its error, the cache stays.
  vault_.fail_remove = true;
  u = save(vault_, cache_, provider_, session("rt-2"));
  EXPECT_TRUE(u.error().is(ErrStorageFailed));
  EXPECT_TRUE(cached());
  vault_.fail_remove = false;
  // Unreachable: the record without profile and the name-only user stay.
  provider_.profile_answer = fail(ErrConnectionFailed);
  u = save(vault_, cache_, provider_, session("rt-3"));
  EXPECT_TRUE(u.error().is(ErrConnectionFailed));
  EXPECT_EQ(stored(), record("rt-3"));
  EXPECT_EQ(cached()->user, (User{.name = "Ayşe", .email = "", .device_id = ""}));
  EXPECT_TRUE(provider_.revoked.empty());
}

TEST_F(AccountLifecycle, StatusAnswersFromTheCacheUntilItRunsOut) {
  ASSERT_TRUE(save(vault_, cache_, provider_, session("rt-1", 900)));
  const int touches = vault_.touches(), calls = provider_.calls();
  now_ += 869s;
  auto u = status(vault_, cache_, provider_);
  ASSERT_TRUE(u && *u);
  EXPECT_EQ(**u, kProfile);
  EXPECT_EQ(vault_.touches(), touches);
  EXPECT_EQ(provider_.calls(), calls);
  // Stale: one refresh, whose token replaces the stored one.
  now_ += 1s;
  provider_.refreshes.push_back(session("rt-2", 900));
  u = status(vault_, cache_, provider_);
  ASSERT_TRUE(u && *u) << (u ? "" : u.error().message());
  EXPECT_EQ(provider_.refreshed, std::vector<std::string>{"rt-1"});
  EXPECT_EQ(stored(), record("rt-2", kProfile));
  EXPECT_EQ(cached()->until, now_ + 870s);
  // Another identity than the cached one misses too.
  provider_.id = "https://other.example/";
  u = status(vault_, cache_, provider_);
  EXPECT_TRUE(u.error().is(ErrProviderChanged));
}

TEST_F(AccountLifecycle, ALifetimeOf30sOrLessIsStaleAtOnce) {
  for (std::uint64_t life : {30u, 1u}) {
    MemoryVault vault;
    FakeProvider provider;
    Cache cache;
    cache.now = [this] { return now_; };
    ASSERT_TRUE(save(vault, cache, provider, session("rt-a", life)));
    EXPECT_EQ(cache.slot.lock().value()->value().until, now_);
    provider.refreshes.push_back(session("rt-b", life));
    provider.refreshes.push_back(session("rt-c", life));
    ASSERT_TRUE(status(vault, cache, provider));
    ASSERT_TRUE(status(vault, cache, provider));
    EXPECT_EQ(provider.refreshed, (std::vector<std::string>{"rt-a", "rt-b"})) << life;
  }
}

TEST_F(AccountLifecycle, AfterARestartTheFirstStatusRefreshesOnceAndStoresTheRotatedToken) {
  store(record("rt-0", kProfile));
  provider_.refreshes.push_back(session("rt-1"));
  for (int i = 0; i < 3; ++i) {
    auto u = status(vault_, cache_, provider_);
    ASSERT_TRUE(u && *u) << i;
    EXPECT_EQ(**u, kProfile);
  }
  EXPECT_EQ(provider_.refreshed, std::vector<std::string>{"rt-0"});
  EXPECT_EQ(provider_.profiles, 1);
  EXPECT_EQ(stored(), record("rt-1", kProfile));
}

TEST_F(AccountLifecycle, StatusCases) {
  struct Case {
    const char* name;
    std::optional<Saved> stored;
    std::deque<Result<Session>> refreshes;
    Result<User> profile = kProfile;
    bool fail_remove = false;
    // The answer: a user, none, or a code.
    std::optional<User> user;
    const Sentinel* code = nullptr;
    // What the item holds afterwards, and whether the cache is set.
    std::optional<Saved> after;
    bool cache_set = false;
  };
  const Saved other{.name = "Ayşe", .refresh_token = "rt-0", .issuer = "https://old.example/", .profile = kProfile};
  const User name_only{.name = "Ayşe", .email = "", .device_id = ""};
  const User old_profile{.name = "Ayşe Y.", .email = "old@example.com", .device_id = "dev-0"};
  Case cases[] = {
      {.name = "nothing stored", .stored = std::nullopt, .user = std::nullopt},
      {.name = "another issuer", .stored = other, .code = &ErrProviderChanged, .after = std::nullopt},
      {.name = "refresh revoked",
       .stored = record("rt-0", kProfile),
       .refreshes = {fail(ErrRevoked)},
       .code = &ErrRevoked,
       .after = std::nullopt},
      {.name = "refresh revoked, undeletable",
       .stored = record("rt-0", kProfile),
       .refreshes = {fail(ErrRevoked)},
       .fail_remove = true,
       .code = &ErrStorageFailed,
       .after = record("rt-0", kProfile)},
      {.name = "refresh unreachable",
       .stored = record("rt-0", kProfile),
       .refreshes = {fail(ErrConnectionFailed)},
       .code = &ErrConnectionFailed,
       .after = record("rt-0", kProfile)},
      {.name = "profile unreachable after the refresh",
       .stored = record("rt-0", old_profile),
       .refreshes = {session("rt-1")},
       .profile = fail(ErrConnectionFailed),
       .code = &ErrConnectionFailed,
       .after = record("rt-1", old_profile),
       .cache_set = true},
      {.name = "profile unreachable, only a name stored",
       .stored = record("rt-0"),
       .refreshes = {session("rt-1")},
       .profile = fail(ErrConnectionFailed),
       .code = &ErrConnectionFailed,
       .after = record("rt-1", name_only),
       .cache_set = true},
      {.name = "profile revoked after the refresh",
       .stored = record("rt-0", old_profile),
       .refreshes = {session("rt-1")},
       .profile = fail(ErrRevoked),
       .code = &ErrRevoked,
       .after = std::nullopt},
      {.name = "refreshed",
       .stored = record("rt-0", old_profile),
       .refreshes = {session("rt-1")},
       .user = kProfile,
       .after = record("rt-1", kProfile),
       .cache_set = true},
  };
  for (auto& c : cases) {
    MemoryVault vault;
    if (c.stored) vault.bytes = encode_saved(*c.stored);
    vault.fail_remove = c.fail_remove;
    FakeProvider provider;
    provider.refreshes = c.refreshes;
    provider.profile_answer = c.profile;
    Cache cache;
    // A stale entry of another identity, so the call goes past the cache.
    **cache.slot.lock() = Cached{.session = session(), .user = kProfile, .identity = "x", .until = {}};
    auto got = status(vault, cache, provider);
    if (c.code) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().is(*c.code)) << c.name << ": " << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.user) << c.name;
    }
    vault.fail_remove = false;
    auto after = load(vault);
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(*after, c.after) << c.name;
    auto entry = **cache.slot.lock();
    const bool unchanged = entry && entry->identity == "x";
    if (c.code == &ErrConnectionFailed && !c.cache_set) {
      EXPECT_TRUE(unchanged) << c.name;
    } else if (c.code == &ErrStorageFailed) {
      EXPECT_TRUE(unchanged) << c.name;
    } else {
      EXPECT_EQ(entry.has_value(), c.cache_set) << c.name;
    }
    if (c.name == std::string("profile unreachable after the refresh")) {
      EXPECT_EQ(entry->user, old_profile);
    }
    EXPECT_TRUE(provider.revoked.empty()) << c.name;
  }
}

TEST_F(AccountLifecycle, SignOutRevokesAndForgetsOnlyWhatThisServiceIssued) {
  // Nothing stored: success, nothing revoked.
  EXPECT_TRUE(sign_out(vault_, cache_, provider_));
  EXPECT_TRUE(provider_.revoked.empty());
  // Another issuer: kept.
  store(Saved{.name = "Ayşe", .refresh_token = "rt-0", .issuer = "https://old.example/", .profile = {}});
  auto out = sign_out(vault_, cache_, provider_);
  EXPECT_TRUE(out.error().is(ErrProviderChanged));
  EXPECT_TRUE(vault_.bytes);
  EXPECT_TRUE(provider_.revoked.empty());
  // Unreachable: kept, the cache too.
  ASSERT_TRUE(save(vault_, cache_, provider_, session("rt-1")));
  provider_.revoke_answer = fail(ErrConnectionFailed);
  out = sign_out(vault_, cache_, provider_);
  EXPECT_TRUE(out.error().is(ErrConnectionFailed));
  EXPECT_EQ(stored(), record("rt-1", kProfile));
  EXPECT_TRUE(cached());
  // Reachable: revoked, deleted, the cache emptied.
  provider_.revoke_answer = {};
  provider_.revoked.clear();
  EXPECT_TRUE(sign_out(vault_, cache_, provider_));
  EXPECT_EQ(provider_.revoked, std::vector<std::string>{"rt-1"});
  EXPECT_FALSE(vault_.bytes);
  EXPECT_FALSE(cached());
  // A deletion that fails is the answer.
  store(record("rt-2"));
  vault_.fail_remove = true;
  EXPECT_TRUE(sign_out(vault_, cache_, provider_).error().is(ErrStorageFailed));
}

TEST_F(AccountLifecycle, AHolderThatFailsLeavesEveryLaterCallBusyAndUntouched) {
  ASSERT_TRUE(save(vault_, cache_, provider_, session("rt-1")));
  try {
    auto held = cache_.slot.lock();
    (*held)->reset();
    throw std::runtime_error("mid-change");
  } catch (const std::runtime_error&) {
  }
  const int touches = vault_.touches(), calls = provider_.calls();
  EXPECT_TRUE(status(vault_, cache_, provider_).error().is(ErrBusy));
  EXPECT_TRUE(save(vault_, cache_, provider_, session("rt-2")).error().is(ErrBusy));
  EXPECT_TRUE(sign_out(vault_, cache_, provider_).error().is(ErrBusy));
  EXPECT_EQ(vault_.touches(), touches);
  EXPECT_EQ(provider_.calls(), calls);
}

}  // namespace
}  // namespace morvalix::desktop::account
