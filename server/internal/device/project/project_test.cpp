#include "server/internal/device/project/project.h"

#include <gtest/gtest.h>

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::device::project {
namespace {

using store::testing::kCtx;

constexpr const char* kPhone = "6C1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

class ProjectDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one')");
    db_.exec("INSERT INTO projects(id, name, removed_at) VALUES ('gone', 'old', now())");
  }
  std::string stored(const std::string& id) {
    return db_.text("SELECT coalesce((SELECT value FROM app_settings WHERE key = $1), '<none>')",
                    {"project_device:" + id});
  }
  store::testing::TestDB db_;
  Store s_{*db_};
};

TEST_F(ProjectDevice, SetKeepsTheIdAsWrittenAndNullForgetsIt) {
  auto none = s_.Get(kCtx, "p1");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->UDID);

  auto set = s_.Set(kCtx, "p1", std::string(kPhone));
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->UDID, kPhone);
  EXPECT_EQ(stored("p1"), std::string("\"") + kPhone + "\"");
  EXPECT_EQ(s_.Get(kCtx, "p1")->UDID, kPhone);

  const std::string lower = "6c1d2a3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  ASSERT_TRUE(s_.Set(kCtx, "p1", lower));
  EXPECT_EQ(s_.Get(kCtx, "p1")->UDID, lower);
  EXPECT_EQ(db_.count("SELECT count(*) FROM app_settings WHERE key = 'project_device:p1'"), 1);

  ASSERT_TRUE(s_.Set(kCtx, "p1", std::nullopt));
  EXPECT_EQ(stored("p1"), "<none>");
  EXPECT_FALSE(s_.Get(kCtx, "p1")->UDID);
}

TEST_F(ProjectDevice, RefusesBadIdsAndMissingProjectsWithoutWriting) {
  db_.exec("INSERT INTO app_settings(key, value) VALUES ('project_device:gone', '\"kept\"')");
  struct Case {
    const char* project;
    std::optional<std::string> udid;
    std::string_view code;
  };
  const Case cases[] = {
      {"p1", "not-a-uuid", model::kInvalid},
      {"p1", std::string(kPhone).substr(0, 35) + "G", model::kInvalid},
      {"nope", std::string(kPhone), model::kProjectNotFound},
      {"gone", std::string(kPhone), model::kProjectNotFound},
      {"gone", std::nullopt, model::kProjectNotFound},
  };
  for (const auto& c : cases) {
    auto r = s_.Set(kCtx, c.project, c.udid);
    ASSERT_FALSE(r) << c.project;
    EXPECT_EQ(model::code_of(r.error()), c.code) << c.project << " " << r.error().message();
  }
  EXPECT_EQ(stored("p1"), "<none>");
  EXPECT_EQ(stored("gone"), "\"kept\"");
  for (const char* id : {"nope", "gone"}) {
    auto g = s_.Get(kCtx, id);
    ASSERT_FALSE(g);
    EXPECT_TRUE(model::is(g.error(), model::kProjectNotFound)) << g.error().message();
  }
}

}  // namespace
}  // namespace morvalix::device::project
