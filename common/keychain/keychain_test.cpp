/*
 * Runs one suite of Keychain rules against whatever store the test parameter makes, then checks
 * error handling with back ends built to fail or to answer wrongly. SetUp makes the store, wraps
 * it in a counter and picks an area name; make() returns keychains that reach the store through
 * that counter. A test can therefore compare counts around a call to prove that a refusal stopped
 * before the store. Planting an item goes to the inner store directly and leaves the count alone.
 */
#include "common/keychain/keychain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/keychain/memory.h"
#include "common/keychain/rules_test.h"

namespace morvalix::keychain::testing {

void KeychainRules::SetUp() {
  // Static, because each test gets a new fixture object and a member would restart at zero. The
  // process id keeps parallel runs apart on a shared store, and the "x" keeps the two numbers from
  // running together: process 12, test 3 gives "test12x3", while process 1, test 23 gives
  // "test1x23".
  static std::atomic<int> n{0};
  store_ = GetParam().make();
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a null store.
  ASSERT_NE(store_, nullptr);
  counted_ = std::make_shared<CountingBackend>(store_);
  area_ = "test" + std::to_string(::getpid()) + "x" + std::to_string(++n);
}

Keychain KeychainRules::make(std::size_t limit, std::string instance) {
  return Keychain{.Service = ServiceName(area_, instance), .Limit = limit, .Backend = counted_};
}

namespace {

TEST_P(KeychainRules, RefusedIdsNeverReachTheStore) {
  const Keychain k = make();
  for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a b"),
                               std::string("a_b"), std::string("ü")}) {
    SCOPED_TRACE("id " + id);
    EXPECT_TRUE(k.Put(id, "abcdefgh").error().is(ErrInvalid));
    EXPECT_TRUE(k.Get(id).error().is(ErrInvalid));
    EXPECT_TRUE(k.Delete(id).error().is(ErrInvalid));
  }
  // Covers all three operations on all six ids at once, so it has to come before the valid Put
  // below, which does reach the store.
  EXPECT_EQ(counted_->calls(), 0);
  // 64 characters is the longest id.
  EXPECT_TRUE(k.Put(std::string(64, 'a'), "abcdefgh").has_value());
}

TEST_P(KeychainRules, ValuesByLengthAndAlphabet) {
  struct Case {
    std::size_t limit;
    std::string value;
    bool ok;
  };
  // One or two characters from each permitted group, 14 in all, so the minimum length is met. The
  // bad-character cases below are 9 bytes long for the same reason: only the character can be what
  // refuses them.
  const std::string all = "AZaz09._~+/=:-";
  const Case cases[] = {
      {0, std::string(7, 'v'), false},     {0, std::string(8, 'v'), true},        {0, std::string(512, 'v'), true},
      {0, std::string(513, 'v'), false},   {2048, std::string(2048, 'v'), true},  {2048, std::string(2049, 'v'), false},
      {2048, std::string(7, 'v'), false},  {0, all, true},                        {0, "abcdefg h", false},
      {0, "abcdefg\"h", false},            {0, "abcdefg'h", false},               {0, "abcdefgh\n", false},
      {0, "abcdefg\th", false},            {0, "abcdefg%h", false},               {0, "abcdefg\xc3\xa9", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Keychain k = make(c.limit);
    // A fresh id per case: with a shared one, the Get after a refused Put would find the value of
    // an earlier accepted case instead of nothing.
    const std::string id = "item-" + std::to_string(i++);
    const int before = counted_->calls();
    auto put = k.Put(id, c.value);
    EXPECT_EQ(put.has_value(), c.ok) << (put ? "" : put.error().message());
    if (c.ok) {
      EXPECT_EQ(k.Get(id).value_or("<error>"), c.value);
    } else {
      EXPECT_TRUE(put.error().is(ErrInvalid));
      EXPECT_EQ(counted_->calls(), before) << "a refused value reached the store";
      // This lookup is itself counted, so it must follow the comparison with `before`.
      EXPECT_TRUE(k.Get(id).error().is(ErrNotFound));
    }
  }
  EXPECT_TRUE(ValidToken(std::string(512, 'v')));
  EXPECT_FALSE(ValidToken(std::string(513, 'v')));
}

TEST_P(KeychainRules, BadServiceNameRefusesPutOnly) {
  // The first name has an underscore in its area; the second is 13 + 52 = 65 characters long and
  // has no instance part.
  for (const std::string& service : {std::string("app.halvorek.bad_area.dev"), "app.halvorek." + std::string(52, 'a')}) {
    SCOPED_TRACE(service);
    const Keychain k{.Service = service, .Limit = 0, .Backend = counted_};
    const int before = counted_->calls();
    EXPECT_TRUE(k.Put("item", "abcdefgh").error().is(ErrInvalid));
    EXPECT_EQ(counted_->calls(), before);
    // Reading and removing still go to the store: an item stored by other
    // means stays reachable.
    EXPECT_TRUE(k.Get("item").error().is(ErrNotFound));
    EXPECT_TRUE(k.Delete("item").has_value());
    // One lookup and one clear, each reaching the store exactly once.
    EXPECT_EQ(counted_->calls(), before + 2);
  }
}

TEST_P(KeychainRules, PutReplacesDeleteIsIdempotent) {
  const Keychain k = make();
  EXPECT_TRUE(k.Get("token").error().is(ErrNotFound));
  EXPECT_TRUE(k.Delete("token").has_value()) << "removing a missing item is no error";
  ASSERT_TRUE(k.Put("token", "first-value").has_value());
  ASSERT_TRUE(k.Put("token", "second-value").has_value());
  EXPECT_EQ(k.Get("token").value_or(""), "second-value");
  ASSERT_TRUE(k.Delete("token").has_value());
  EXPECT_TRUE(k.Get("token").error().is(ErrNotFound));
  EXPECT_TRUE(k.Delete("token").has_value());
}

// Both keychains share the area and the store and differ only in the instance. Deleting dev's
// "token" must spare stable's item of the same id and dev's other item, which shows that removal
// matches service and id together.
TEST_P(KeychainRules, InstancesAndItemsAreApart) {
  const Keychain stable = make(0, "stable"), dev = make(0, "dev");
  ASSERT_TRUE(stable.Put("token", "stable-value").has_value());
  EXPECT_TRUE(dev.Get("token").error().is(ErrNotFound));
  ASSERT_TRUE(dev.Put("token", "dev-value").has_value());
  ASSERT_TRUE(dev.Put("other", "other-value").has_value());
  EXPECT_EQ(stable.Get("token").value_or(""), "stable-value");
  ASSERT_TRUE(dev.Delete("token").has_value());
  EXPECT_EQ(stable.Get("token").value_or(""), "stable-value");
  EXPECT_EQ(dev.Get("other").value_or(""), "other-value");
}

TEST_P(KeychainRules, GetDropsTrailingLineFeedsOnly) {
  const Keychain k = make();
  // Put would refuse the spaces and line feeds, so the value is planted. The leading space shows
  // that other whitespace survives, and the two line feeds show that more than one is dropped.
  GetParam().plant(*store_, k.Service, "planted", " spaced value\n\n");
  EXPECT_EQ(k.Get("planted").value_or("<error>"), " spaced value");
}

std::shared_ptr<SecretBackend> memory() { return std::make_shared<MemoryBackend>(); }

INSTANTIATE_TEST_SUITE_P(Memory, KeychainRules,
                         ::testing::Values(Store{
                             "memory", memory,
                             [](SecretBackend& b, const std::string& s, const std::string& id, const std::string& v) {
                               // The cast holds because `memory` makes this parameter's store and
                               // the test passes the inner store_, not the counting wrapper.
                               static_cast<MemoryBackend&>(b).set(s, id, v);
                             }}),
                         [](const auto& info) { return info.param.name; });

// Stores whatever it is given, then answers every lookup with another value.
class DriftingBackend : public MemoryBackend {
 public:
  Result<std::optional<std::string>> lookup(std::string_view, std::string_view) override {
    return std::optional<std::string>{"someone-elses-value"};
  }
};

TEST(Keychain, PutChecksWhatWasStored) {
  const Keychain k{.Service = ServiceName("stt", "dev"), .Limit = 0, .Backend = std::make_shared<DriftingBackend>()};
  auto put = k.Put("key", "abcdefgh");
  // The answer that came back would pass the value rule itself, so the refusal comes from
  // comparing it with "abcdefgh".
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "keychain add: stored value differs");
}

TEST(Keychain, StoreFailuresKeepTheirPrefixAndSentinel) {
  auto store = std::make_shared<MemoryBackend>();
  const Keychain k{.Service = ServiceName("stt", "dev"), .Limit = 0, .Backend = store};
  const Error down = Error("keychain unavailable: no bus").also(ErrUnavailable);
  struct Case {
    // Kept as a callable so that the operation runs only after the loop has armed the failure.
    std::function<Error()> call;
    std::string want;
  };
  const Case cases[] = {
      {[&] { return k.Put("key", "abcdefgh").error(); }, "keychain add: keychain unavailable: no bus"},
      {[&] { return k.Get("key").error(); }, "keychain find: keychain unavailable: no bus"},
      {[&] { return k.Delete("key").error(); }, "keychain delete: keychain unavailable: no bus"},
  };
  for (const auto& c : cases) {
    // Armed anew for each case, since one operation uses it up. In Put that operation is the
    // store, before any read back, hence the "add" prefix.
    store->fail_next(down);
    const Error e = c.call();
    EXPECT_EQ(e.message(), c.want);
    EXPECT_TRUE(e.is(ErrUnavailable));
  }
}

// Stores, but cannot read anything back.
class BlindBackend : public MemoryBackend {
 public:
  Result<std::optional<std::string>> lookup(std::string_view, std::string_view) override {
    return fail("lookup broke");
  }
};

TEST(Keychain, FailedReadBackIsTheReadsError) {
  const Keychain k{.Service = ServiceName("stt", "dev"), .Limit = 0, .Backend = std::make_shared<BlindBackend>()};
  // The prefix is "find", not "add": the store step succeeded and the read back failed, so an
  // error from Put does not mean that nothing was stored.
  EXPECT_EQ(k.Put("key", "abcdefgh").error().message(), "keychain find: lookup broke");
}

TEST(Keychain, WithoutAStoreNothingIsKept) {
  const Keychain k{.Service = ServiceName("stt", "dev"), .Limit = 0, .Backend = nullptr};
  // Id and value are valid here, so the missing back end is what gets reported rather than
  // ErrInvalid.
  EXPECT_TRUE(k.Put("key", "abcdefgh").error().is(ErrUnavailable));
  EXPECT_TRUE(k.Get("key").error().is(ErrUnavailable));
  EXPECT_EQ(ServiceName("vault", "stable"), "app.halvorek.vault.stable");
}

}  // namespace
}  // namespace morvalix::keychain::testing
