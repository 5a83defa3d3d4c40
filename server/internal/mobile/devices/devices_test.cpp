/*
 * Runs the device store against a test database with a clock the tests move by hand. Each test has
 * its own fixture; create() pairs a device and leaves its token in token_, and column() reads the
 * stored row behind the store's back. Moving now_ is what makes the one-minute and thirty-day
 * limits testable to the microsecond.
 */
#include "server/internal/mobile/devices/devices.h"

#include <gtest/gtest.h>

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::mobile::devices {
namespace {

using store::testing::kCtx;
using namespace std::chrono_literals;

class DeviceStoreTest : public ::testing::Test {
 protected:
  // Overwrites token_, so a test that pairs two devices authenticates as the later one unless it
  // kept the first token.
  Device create(const std::string& name = "phone", const std::string& login = "me@example.com") {
    auto made = store_.Create(kCtx, name, login);
    EXPECT_TRUE(made) << made.error().message();
    token_ = std::get<1>(*made);
    return std::get<0>(*made);
  }
  // The column name is pasted into the statement because a placeholder can stand only for a value;
  // callers pass literals.
  std::string column(const std::string& id, const std::string& col) {
    std::string v;
    auto r = db_->QueryRow(kCtx, "SELECT " + col + " FROM mobile_devices WHERE id = $1", {id}).Scan(v);
    EXPECT_TRUE(r) << r.error().message();
    return v;
  }

  store::testing::TestDB db_;
  // Cut to microseconds like the store's own clock, or the comparisons of returned times with now_
  // would fail. Declared before store_, as is db_, because the store refers to both.
  timefmt::Time now_ = std::chrono::floor<std::chrono::microseconds>(timefmt::now());
  Store store_{*db_, [this] { return now_; }};
  std::string token_;
};

TEST_F(DeviceStoreTest, CreateKeepsOnlyTheDigest) {
  Device d = create();
  EXPECT_EQ(d.ID.size(), 26u);
  // 32 random bytes in unpadded base64url: ten groups of four characters, then three for the last
  // two bytes.
  EXPECT_EQ(token_.size(), 43u);
  EXPECT_EQ(token_.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  const std::string hash = column(d.ID, "token_hash");
  EXPECT_EQ(hash, TokenDigest(token_));
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Counts rows where the token appears in the digest or the name; -1 could not be mistaken for a
  // count.
  std::int64_t holding = -1;
  ASSERT_TRUE(db_->QueryRow(kCtx, "SELECT count(*) FROM mobile_devices WHERE instr(token_hash || name, $1) > 0",
                            {token_})
                  .Scan(holding));
  EXPECT_EQ(holding, 0);
  EXPECT_EQ(d.CreatedAt, now_);
  EXPECT_EQ(d.LastSeenAt, now_);
  // The table's own rules refuse what the caller should have checked.
  auto empty = store_.Create(kCtx, "", "me@example.com");
  ASSERT_FALSE(empty);
  // The prefix shows that the failure came from the INSERT, wrapped by Create.
  EXPECT_EQ(empty.error().message().rfind("create mobile device: ", 0), 0u) << empty.error().message();
}

TEST_F(DeviceStoreTest, AuthenticateChecksInOrder) {
  Device d = create();
  EXPECT_EQ(store_.Authenticate(kCtx, token_, "me@example.com")->ID, d.ID);
  struct Case {
    const char* name;
    std::string token, login;
    const Sentinel* want;
  } cases[] = {
      {"unknown token", "x", "me@example.com", &ErrUnknown},
      {"another login", token_, "you@example.com", &ErrMismatch},
  };
  for (const auto& c : cases) {
    auto r = store_.Authenticate(kCtx, c.token, c.login);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
    // The message must equal the sentinel's text exactly, with nothing wrapped around it, since
    // that text is the client code.
    EXPECT_EQ(r.error().message(), c.want->text);
  }
  ASSERT_TRUE(store_.Revoke(kCtx, d.ID));
  // Revoked comes before the login test.
  auto revoked = store_.Authenticate(kCtx, token_, "you@example.com");
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().is(ErrRevoked));
}

TEST_F(DeviceStoreTest, LastSeenMovesAtMostOnceAMinuteAndExpiresAfterThirtyDays) {
  Device d = create();
  const std::string created = column(d.ID, "last_seen_at");
  now_ += 30s;
  ASSERT_TRUE(store_.Authenticate(kCtx, token_, "me@example.com"));
  EXPECT_EQ(column(d.ID, "last_seen_at"), created) << "30 s later nothing is written";
  // Now exactly 60 s after creation. The store skips the write only for a time later than now
  // minus 60 s, so this one is written.
  now_ += 30s;
  auto seen = store_.Authenticate(kCtx, token_, "me@example.com");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->LastSeenAt, d.LastSeenAt) << "the stored time comes back, not the new one";
  EXPECT_EQ(column(d.ID, "last_seen_at"), timefmt::utc_micro(now_));

  const auto last = now_;
  // One microsecond inside the limit still passes, and the success moves last_seen_at to this
  // moment. The next step therefore counts its thirty days from here.
  now_ = last + kIdleLimit - 1us;
  ASSERT_TRUE(store_.Authenticate(kCtx, token_, "me@example.com"));
  now_ = now_ + kIdleLimit;
  auto gone = store_.Authenticate(kCtx, token_, "me@example.com");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrRevoked));
  // Exactly 30 days is already too long.
  Device other = create("other");
  // token_ now belongs to the second device, last seen at its creation, so this lands on the limit
  // itself.
  now_ += kIdleLimit;
  auto exact = store_.Authenticate(kCtx, token_, "me@example.com");
  ASSERT_FALSE(exact);
  EXPECT_TRUE(exact.error().is(ErrRevoked));
  EXPECT_TRUE(store_.List(kCtx)->empty());
  // Even turning push off is refused once the device is idle too long.
  EXPECT_TRUE(store_.PutPush(kCtx, other.ID, "", {}).error().is(ErrRevoked));
}

TEST_F(DeviceStoreTest, ListPushAndRevoke) {
  Device a = create("a");
  const std::string token_a = token_;
  // Different creation times make the order of the list certain; with equal ones the ids would
  // decide.
  now_ += 1s;
  Device b = create("b");
  auto list = store_.List(kCtx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, a.ID);
  EXPECT_EQ((*list)[1].ID, b.ID);
  json::Writer w;
  write_json(w, (*list)[0]);
  EXPECT_EQ(w.str(), "{\"id\":\"" + a.ID + "\",\"name\":\"a\",\"tailscale_login\":\"me@example.com\",\"created_at\":\"" +
                         timefmt::rfc3339_nano(a.CreatedAt) + "\",\"last_seen_at\":\"" +
                         timefmt::rfc3339_nano(a.LastSeenAt) + "\",\"push\":false}");

  const PushTexts texts{{"approval", "A"}, {"done", "D"}};
  ASSERT_TRUE(store_.PutPush(kCtx, a.ID, "ExponentPushToken[a]", texts));
  ASSERT_TRUE(store_.PutPush(kCtx, b.ID, "ExponentPushToken[b]", texts));
  auto targets = store_.PushTargets(kCtx);
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 2u);
  // Targets are ordered by id, not by creation, so either device may come first.
  EXPECT_EQ((*targets)[0].ID, std::min(a.ID, b.ID));
  EXPECT_EQ((*targets)[0].Texts, texts);
  EXPECT_TRUE(store_.List(kCtx)->at(0).Push);

  // An empty token turns push off and drops the texts.
  ASSERT_TRUE(store_.PutPush(kCtx, b.ID, "", texts));
  // Texts were passed along with the empty token, yet the stored object is empty.
  EXPECT_EQ(column(b.ID, "push_texts"), "{}");
  ASSERT_EQ(store_.PushTargets(kCtx)->size(), 1u);

  // A late failure about an old token leaves the new one.
  ASSERT_TRUE(store_.ClearPush(kCtx, a.ID, "ExponentPushToken[old]"));
  EXPECT_EQ(column(a.ID, "push_token"), "ExponentPushToken[a]");
  ASSERT_TRUE(store_.ClearPush(kCtx, a.ID, "ExponentPushToken[a]"));
  EXPECT_TRUE(store_.PushTargets(kCtx)->empty());

  // Registered again, because ClearPush has just emptied the token and Revoke needs something to
  // forget.
  ASSERT_TRUE(store_.PutPush(kCtx, a.ID, "ExponentPushToken[a]", texts));
  ASSERT_TRUE(store_.Revoke(kCtx, a.ID));
  const std::string first = column(a.ID, "revoked_at");
  EXPECT_EQ(column(a.ID, "push_token"), "");
  // An hour later the second revocation would store another time if it replaced the first.
  now_ += 1h;
  ASSERT_TRUE(store_.Revoke(kCtx, a.ID));
  EXPECT_EQ(column(a.ID, "revoked_at"), first) << "the first revocation time stays";
  EXPECT_TRUE(store_.PutPush(kCtx, a.ID, "ExponentPushToken[a]", texts).error().is(ErrRevoked));
  EXPECT_TRUE(store_.Revoke(kCtx, "unknown"));
  // Only b is left: revoked devices drop out of the list.
  ASSERT_EQ(store_.List(kCtx)->size(), 1u);
  (void)token_a;
}

TEST_F(DeviceStoreTest, PushTargetsFailOnTextsThatDoNotDecode) {
  Device d = create();
  ASSERT_TRUE(store_.PutPush(kCtx, d.ID, "ExponentPushToken[a]", {{"done", "D"}}));
  // Written directly to the table, since PutPush can store only string texts. The number makes
  // decode_texts fail, and with it the whole query.
  db_.exec("UPDATE mobile_devices SET push_texts = '{\"done\":1}'");
  EXPECT_FALSE(store_.PushTargets(kCtx));
}

}  // namespace
}  // namespace morvalix::mobile::devices
