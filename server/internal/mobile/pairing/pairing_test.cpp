/*
 * Drives a pairing service through its session life: Start opens a session and returns its id and
 * code, Allow or Deny settles it, and Poll reports the state to the login that started it. The
 * fixture supplies the clock, the code and the device creator, so expiry, code text and tokens are
 * exact and need no waiting. Steps within a test build on one another, because the service under
 * test keeps its session between calls.
 */
#include "server/internal/mobile/pairing/pairing.h"

#include <gtest/gtest.h>

namespace morvalix::mobile::pairing {
namespace {

using namespace std::chrono_literals;

// Makes devices without a database; fails while `broken` is set.
class FakeCreator final : public Creator {
 public:
  morvalix::Result<std::tuple<devices::Device, std::string>> Create(const Context&, const std::string& name,
                                                                   const std::string& login) override {
    // Returns before the counter moves, so a failed creation uses up no number and the next device
    // is still DEV1.
    if (broken) return fail(Error("disk full"));
    devices::Device d;
    d.ID = "DEV" + std::to_string(++made);
    d.Name = name;
    d.TailscaleLogin = login;
    return std::tuple{d, "token-" + d.ID};
  }
  bool broken = false;
  int made = 0;
};

class PairingTest : public ::testing::Test {
 protected:
  timefmt::Time now_ = timefmt::now();
  FakeCreator creator_;
  std::uint32_t code_ = 42;
  // The lambdas read now_ and code_ at call time, so a test moves time by changing now_. The
  // service holds on to the creator and is declared last, after the members it depends on.
  Service svc_{creator_, [this] { return now_; }, [this] { return morvalix::Result<std::uint32_t>(code_); }};
};

TEST_F(PairingTest, StartChecksInputAndAllowsOneAtATime) {
  struct Case {
    const char* name;
    std::string device, login;
    bool ok;
  } cases[] = {
      {"64 characters", std::string(64, 'n'), "me", true},
      {"64 code points of two bytes", [] {
         std::string s;
         // Two bytes make one code point, so this name is 128 bytes but 64 code points: the limit
         // counts code points.
         for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
         return s;
       }(), "me", true},
      {"65 characters", std::string(65, 'n'), "me", false},
      {"spaces only", "   ", "me", false},
      {"empty login", "phone", "", false},
  };
  for (const auto& c : cases) {
    // A fresh service for each case, since an accepted Start leaves a pending session that would
    // turn the next one away as busy.
    Service svc(creator_, [this] { return now_; });
    auto r = svc.Start(c.device, c.login);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrInvalid)) << c.name;
    }
  }

  auto first = svc_.Start(" phone ", "me");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Code, "000042");
  EXPECT_EQ(first->ExpiresAt, now_ + 120s);
  EXPECT_EQ(svc_.PendingRequest()->DeviceName, " phone ") << "kept as given";
  auto busy = svc_.Start("other", "you");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(ErrBusy));
  // Exactly 120 s after the start the session is already over: the expiry moment itself is outside
  // its life.
  now_ += 120s;
  EXPECT_FALSE(svc_.PendingRequest());
  auto next = svc_.Start("other", "you");
  ASSERT_TRUE(next);
  EXPECT_TRUE(svc_.Poll(first->ID, "me").error().is(ErrNotFound)) << "the expired session was removed";
}

TEST_F(PairingTest, AllowedTokenIsCollectedOnce) {
  auto p = svc_.Start("phone", "me");
  ASSERT_TRUE(p);
  EXPECT_EQ(svc_.Poll(p->ID, "me")->Status, "pending");
  EXPECT_TRUE(svc_.Poll(p->ID, "you").error().is(ErrMismatch));
  EXPECT_TRUE(svc_.Poll("nope", "me").error().is(ErrNotFound));

  creator_.broken = true;
  EXPECT_FALSE(svc_.Allow({}, p->ID));
  EXPECT_EQ(svc_.Poll(p->ID, "me")->Status, "pending") << "a failed creation leaves it pending";
  creator_.broken = false;
  ASSERT_TRUE(svc_.Allow({}, p->ID));
  // Once allowed, the session can be neither allowed again nor denied, yet Poll still finds it
  // until the token is collected.
  EXPECT_TRUE(svc_.Allow({}, p->ID).error().is(ErrNotFound));
  EXPECT_TRUE(svc_.Deny(p->ID).error().is(ErrNotFound));
  auto got = svc_.Poll(p->ID, "me");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "allowed");
  EXPECT_EQ(got->DeviceID, "DEV1");
  EXPECT_EQ(got->Token, "token-DEV1");
  json::Writer w;
  write_json(w, *got);
  EXPECT_EQ(w.str(), R"({"status":"allowed","device_id":"DEV1","token":"token-DEV1"})");
  EXPECT_TRUE(svc_.Poll(p->ID, "me").error().is(ErrNotFound));
}

TEST_F(PairingTest, LateAndRefusedSessions) {
  auto p = svc_.Start("phone", "me");
  ASSERT_TRUE(p);
  ASSERT_TRUE(svc_.Allow({}, p->ID));
  // The token was granted but not collected in time, so the answer carries the status alone,
  // without device or token.
  now_ += 120s;
  auto late = svc_.Poll(p->ID, "me");
  ASSERT_TRUE(late);
  json::Writer w;
  write_json(w, *late);
  EXPECT_EQ(w.str(), R"({"status":"expired"})");

  now_ += 1s;
  auto q = svc_.Start("phone", "me");
  ASSERT_TRUE(q);
  ASSERT_TRUE(svc_.Deny(q->ID));
  EXPECT_EQ(svc_.Poll(q->ID, "me")->Status, "denied");
  EXPECT_TRUE(svc_.Allow({}, q->ID).error().is(ErrNotFound));
  EXPECT_TRUE(svc_.Start("again", "me")) << "a denied session does not block the next";

  // This is the session "again" opened just above.
  auto r = svc_.PendingRequest();
  ASSERT_TRUE(r);
  now_ += 120s;
  EXPECT_TRUE(svc_.Allow({}, r->pair.ID).error().is(ErrNotFound));
  EXPECT_TRUE(svc_.Deny(r->pair.ID).error().is(ErrNotFound));
}

TEST(SecureCode, StaysInRange) {
  // Samples the random source; staying below 1,000,000 keeps a code within six digits, 999999
  // being the largest.
  for (int i = 0; i < 1000; ++i) {
    auto c = SecureCode();
    ASSERT_TRUE(c);
    EXPECT_LT(*c, 1'000'000u);
  }
}

}  // namespace
}  // namespace morvalix::mobile::pairing
