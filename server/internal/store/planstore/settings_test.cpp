/*
 * Runs the settings methods against a test database, saving through the store and reading back
 * through it. Some cases go around the store with raw SQL, to remove a row, plant a value the
 * store would not write, or compare the exact stored text. Each test gets its own fixture, so the
 * expectations on unsaved settings hold only before that test's first write.
 */
#include <gtest/gtest.h>

#include "server/internal/store/planstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::planstore {
namespace {

using testing::kCtx;

class SettingsTest : public ::testing::Test {
 protected:
  // Must stay declared before store_, which is built from a reference to this database and has to
  // be destroyed first.
  testing::TestDB db_;
  Store store_{*db_};
};

TEST_F(SettingsTest, AgentSettings) {
  auto s = store_.AgentSettings(kCtx);
  ASSERT_TRUE(s) << s.error().message();
  // AgentSettings has no fallback for this limit, so the 10 comes from a row already present in a
  // new test database.
  EXPECT_EQ(s->max_developers, 10);
  EXPECT_EQ(s->verifier_slots, 2);
  EXPECT_EQ(s->max_agent_runs, 16);

  ASSERT_TRUE(store_.PutAgentSettings(kCtx, {.verifier_slots = 1, .max_developers = 3, .max_agent_runs = 5}));
  s = store_.AgentSettings(kCtx);
  EXPECT_EQ(s->max_developers, 3);
  EXPECT_EQ(s->verifier_slots, 1);
  EXPECT_EQ(s->max_agent_runs, 5);
  EXPECT_EQ(db_.text("SELECT value FROM app_settings WHERE key = 'agent_max_runs'"), "5");

  // The other two rows remain, which shows that this key alone decides whether the read finds
  // anything.
  db_.exec("DELETE FROM app_settings WHERE key = 'agent_max_developers'");
  auto missing = store_.AgentSettings(kCtx);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(db::ErrNoRows));
}

TEST_F(SettingsTest, OfficeSettings) {
  auto empty = store_.OfficeSettings(kCtx);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->config.empty());
  EXPECT_FALSE(empty->updated_at.has_value());

  // Kept as sent: number forms and member order are the interface's.
  const std::string sent = R"({"version":1, "zoom":1.50,"desks":[1,2]})";
  auto put = store_.PutOfficeSettings(kCtx, sent);
  ASSERT_TRUE(put) << put.error().message();
  ASSERT_TRUE(put->updated_at.has_value());
  EXPECT_EQ(put->config, sent);
  auto read = store_.OfficeSettings(kCtx);
  EXPECT_EQ(read->config, sent);
  EXPECT_EQ(read->updated_at, put->updated_at);

  // Neither text is valid JSON. PutOfficeSettings does not parse its input, so the refusal comes
  // from the database statement and carries the save prefix.
  for (const char* bad : {"", "{not json"}) {
    auto r = store_.PutOfficeSettings(kCtx, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().rfind("save office settings: ", 0), 0u) << r.error().message();
  }
}

TEST_F(SettingsTest, Selections) {
  auto none = store_.UserMCP(kCtx);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  // The empty codex list checks that a provider with no names survives the round trip as an entry.
  Selection off{{"claude", {"github", "linear"}}, {"codex", {}}};
  ASSERT_TRUE(store_.PutUserMCP(kCtx, off));
  EXPECT_EQ(*store_.UserMCP(kCtx), off);
  EXPECT_TRUE(store_.UserSkills(kCtx)->empty()) << "the two selections are separate keys";
  ASSERT_TRUE(store_.PutUserSkills(kCtx, {{"claude", {"pdf"}}}));
  EXPECT_EQ(store_.UserSkills(kCtx)->at("claude"), std::vector<std::string>{"pdf"});

  // Valid JSON of the wrong shape, so the failure comes from the object check in selection and not
  // from parsing.
  db_.exec(R"(UPDATE app_settings SET value = '["not a map"]' WHERE key = 'user_mcp_disabled')");
  auto bad = store_.UserMCP(kCtx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("read user_mcp_disabled settings: ", 0), 0u) << bad.error().message();
}

TEST_F(SettingsTest, MobileSettings) {
  auto s = store_.MobileSettings(kCtx);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->terminals_view);
  EXPECT_FALSE(s->terminals_type);

  // A plain insert works here because reading the defaults above stored no mobile row.
  db_.exec(R"(INSERT INTO app_settings(key, value) VALUES('mobile', '{"terminals_type": true}'))");
  s = store_.MobileSettings(kCtx);
  EXPECT_TRUE(s->terminals_view) << "a missing member keeps its default";
  EXPECT_TRUE(s->terminals_type);

  ASSERT_TRUE(store_.PutMobileSettings(kCtx, {.terminals_view = false, .terminals_type = true}));
  s = store_.MobileSettings(kCtx);
  EXPECT_FALSE(s->terminals_view);
  // Compares the text itself, so member order and the absence of spaces matter.
  EXPECT_EQ(db_.text("SELECT value FROM app_settings WHERE key = 'mobile'"), R"({"terminals_view":false,"terminals_type":true})");
}

}  // namespace
}  // namespace morvalix::store::planstore
