/*
 * Runs Bind inside real writes on a seeded test database and reads plan_attachments back, so the
 * result and what the transaction left behind are checked together. The fixture inserts a project,
 * a thread, a plan and three attachments, then bind() opens a write and links() turns the table
 * into one sorted text. The last test opens its own write instead, since it has to look at the
 * table before the rollback.
 */
#include "server/internal/store/planfiles/planfiles.h"

#include <gtest/gtest.h>

#include "server/internal/attachments/errors.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::planfiles {
namespace {

using testing::kCtx;

class PlanFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one')");
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude')");
    db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) "
             "VALUES ('plan1', 't1', 'p1', 'briefing', '{}')");
    for (const char* id : {"a1", "a2", "a3"}) {
      db_.exec("INSERT INTO attachments(id, thread_id, name, mime, kind, size, path) "
               "VALUES ($1, 't1', 'n.txt', 'text/plain', 'text', 1, '/f')",
               {id});
    }
  }

  Result<void> bind(const std::string& plan_id, const std::vector<std::string>& ids) {
    return db_->Write(kCtx, [&](const Context& ctx, db::Tx& tx) { return Bind(ctx, tx, plan_id, ids); });
  }

  // group_concat over no rows is NULL, which coalesce turns into "", so an empty table compares
  // equal to an empty want_links. The sorted subquery keeps the text independent of insertion
  // order.
  std::string links() {
    return db_.text("SELECT coalesce(group_concat(plan_id || ':' || attachment_id, ','), '') FROM "
                    "(SELECT * FROM plan_attachments ORDER BY plan_id, attachment_id)");
  }

  testing::TestDB db_;
};

TEST_F(PlanFilesTest, LinksOrRefusesInOneTransaction) {
  struct Case {
    std::string name;
    std::string plan_id;
    std::vector<std::string> ids;
    const Sentinel* want_err;  // nullptr: success
    std::string want_links;
  };
  const std::vector<Case> cases = {
      {"nothing to link", "plan1", {}, nullptr, ""},
      {"each attachment once", "plan1", {"a1", "a2"}, nullptr, "plan1:a1,plan1:a2"},
      {"a repeated id is linked once", "plan1", {"a3", "a3"}, nullptr, "plan1:a3"},
      // The error comes after a1 was linked: the caller's rollback takes it back.
      {"unknown attachment", "plan1", {"a1", "gone"}, &attachments::ErrInvalid, ""},
      {"unknown plan", "nope", {"a1"}, &attachments::ErrInvalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is built once for the whole table of cases, so links from the case before would
    // show up in links().
    db_.exec("DELETE FROM plan_attachments");
    auto r = bind(c.plan_id, c.ids);
    if (c.want_err) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(*c.want_err)) << r.error().message();
      EXPECT_EQ(r.error().message(), "attachment not in thread or count exceeded");
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(links(), c.want_links);
  }
}

TEST_F(PlanFilesTest, KeepsLinksThatExist) {
  ASSERT_TRUE(bind("plan1", {"a1"}));
  // A second transaction: a1 hits ON CONFLICT DO NOTHING, which is no error, so the loop goes on
  // to a2.
  auto r = bind("plan1", {"a1", "a2"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(links(), "plan1:a1,plan1:a2");
}

TEST_F(PlanFilesTest, StopsAtOtherFailuresAndReturnsThemUnchanged) {
  // RAISE(ABORT) fails the insert with an error that is not a foreign key one, which sends Bind
  // down its other error path.
  db_.exec("CREATE TRIGGER block_a2 BEFORE INSERT ON plan_attachments WHEN NEW.attachment_id = 'a2' "
           "BEGIN SELECT RAISE(ABORT, 'a2 is blocked'); END");
  std::int64_t linked_before_error = -1;
  std::optional<Error> bind_err;
  auto w = db_->Write(kCtx, [&](const Context& ctx, db::Tx& tx) -> Result<void> {
    auto r = Bind(ctx, tx, "plan1", {"a1", "a2", "a3"});
    if (r) return {};
    bind_err = r.error();
    // Counted on the same transaction, because the rollback after this function returns an error
    // would hide that a1 had gone in.
    if (auto c = tx.QueryRow(ctx, "SELECT count(*) FROM plan_attachments").Scan(linked_before_error); !c) return c;
    return r;
  });
  ASSERT_FALSE(w);
  ASSERT_TRUE(bind_err.has_value());
  EXPECT_FALSE(bind_err->is(attachments::ErrInvalid));
  EXPECT_NE(bind_err->message().find("a2 is blocked"), std::string::npos) << bind_err->message();
  EXPECT_EQ(linked_before_error, 1);  // a1 only: a3 was never tried
  EXPECT_EQ(links(), "");
}

}  // namespace
}  // namespace morvalix::store::planfiles
