/*
 * Runs Validate inside real write transactions on a seeded test database, first with one input per
 * outcome while the thread has no saves, then with the first input again once the hourly quota is
 * used up.
 */
#include "server/internal/store/memorystore/usersave/usersave.h"

#include <gtest/gtest.h>

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::memorystore::usersave {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

class UserSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one')");
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude')");
    db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider) VALUES ('r1', 't1', 'r1', 'claude')");
    // Only e1 can back a quote: the evidence query reads run.accepted events, so the assistant's
    // words in e2 don't count.
    db_.exec(R"(INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at) VALUES
      ('e1', 't1', 'r1', 0, 'run.accepted', '{"payload":{"text":"Remember: we deploy with Helm charts on Fridays"}}', now()),
      ('e2', 't1', 'r1', 1, 'message.completed', '{"payload":{"text":"The assistant said we use Kustomize overlays"}}', now()))");
  }
  // Validate's result leaves through out while the callback returns success, so a rule's refusal
  // is not mistaken for a failed write.
  Result<void> check(const UserMemory& m) {
    Result<void> out;
    auto w = db_->Write(kCtx, [&](const Context& ctx, db::Tx& tx) -> Result<void> {
      out = Validate(ctx, tx, "t1", m);
      return {};
    });
    EXPECT_TRUE(w);
    return out;
  }
  TestDB db_;
};

TEST_F(UserSaveTest, RulesApplyInOrder) {
  struct Case {
    std::string name;
    UserMemory m;
    // Null when the memory must pass.
    const Sentinel* want;
  } cases[] = {
      {"grounded fact", {"fact", {}, "", "deploy with Helm charts", "we deploy with helm charts on fridays"}, nullptr},
      {"assistant's words", {"fact", {}, "", "Kustomize overlays", "we use Kustomize overlays"}, &ErrQuoteNotFromUser},
      {"one content word", {"fact", {}, "", "deploy Helm", "Helm"}, &ErrNotGrounded},
      {"procedure", {"procedure", {}, "", "deploy with Helm charts", "we deploy with Helm charts"}, &ErrInvalidKind},
  };
  for (const auto& c : cases) {
    auto r = check(c.m);
    if (!c.want) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      // Stops the test here on an unexpected pass, before r.error() is read from a success.
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
    }
  }
  // Exactly kMaxSaves rows reach the limit, since 20 >= 20 already refuses; cases[0] passed above,
  // so only these rows can change its result.
  for (int i = 0; i < kMaxSaves; ++i) db_.exec("INSERT INTO memory_tool_writes(thread_id) VALUES ('t1')");
  auto limited = check(cases[0].m);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().is(ErrRateLimit));
}

}  // namespace
}  // namespace morvalix::store::memorystore::usersave
