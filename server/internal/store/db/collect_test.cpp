/*
 * Runs the row collectors against a real SQLite file, because their results depend on how the pool
 * converts columns and reports the end of a result. The fixture gives each test a fresh database
 * with one table, whose five columns match Item's destinations once its embedded record is
 * flattened. Each test passes a query's result straight to a collector and checks the values or
 * the error.
 */
#include "server/internal/store/db/collect.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/internal/store/db/sqlite/pool.h"

namespace morvalix::store::db {
namespace {

const Context kCtx = Context::Background();

struct Stamp {
  using db_embed = void;
  std::string created_at;
  std::optional<std::string> ended_at;
};

struct Item {
  std::string id;
  Stamp stamp;  // embedded: its two fields take the next two columns
  std::vector<std::string> tags;
  std::int64_t n = 0;
};

// Without db_fields() the three fields would be three destinations, and a query of two columns
// could not fill them. Leaving context_matched out keeps it at its default.
struct Picked {
  std::string id;
  bool context_matched = false;  // receives no column
  std::int64_t n = 0;
  auto db_fields() { return std::tie(id, n); }
};

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "collect-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, not a literal.
    dir_ = ::mkdtemp(tmpl.data());
    auto p = sqlite::Pool::Open(kCtx, (dir_ / "db.sqlite").string());
    ASSERT_TRUE(p) << p.error().message();
    pool_ = std::move(*p);
    ASSERT_TRUE(pool_->Exec(kCtx, "CREATE TABLE t(id TEXT, c TEXT, e TEXT, tags TEXT, n INTEGER)"));
  }
  void TearDown() override {
    // The pool goes first, so the database file is not deleted while still open.
    pool_->Close();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::unique_ptr<sqlite::Pool> pool_;
};

TEST_F(CollectTest, NoRowsIsAnEmptyListNeverNull) {
  auto got = CollectRows(pool_->Query(kCtx, "SELECT id FROM t"), RowToValue<std::string>);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(nlohmann::json(*got).dump(), "[]");
}

TEST_F(CollectTest, RecordsFillByPositionWithEmbeddedAndSkippedFields) {
  // Row a has NULL in e and row b has NULL in tags. Both must scan: the first into an empty
  // optional, the second into a plain vector.
  ASSERT_TRUE(pool_->Exec(kCtx,
                          "INSERT INTO t VALUES('a','2026-01-01',NULL,'[]',1),"
                          "('b','2026-01-02','2026-01-03',NULL,2)"));
  auto got = CollectRows(pool_->Query(kCtx, "SELECT id,c,e,tags,n FROM t ORDER BY id"), RowToStruct<Item>);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, "a");
  EXPECT_EQ((*got)[0].stamp.created_at, "2026-01-01");
  EXPECT_FALSE((*got)[0].stamp.ended_at.has_value());
  EXPECT_TRUE((*got)[0].tags.empty());
  EXPECT_EQ((*got)[1].stamp.ended_at, "2026-01-03");
  EXPECT_EQ((*got)[1].n, 2);

  auto picked = CollectExactlyOneRow(pool_->Query(kCtx, "SELECT id,n FROM t WHERE id='b'"), RowToStruct<Picked>);
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_EQ(picked->id, "b");
  EXPECT_EQ(picked->n, 2);

  // A column count that does not match the record is an error, not a guess.
  EXPECT_FALSE(CollectRows(pool_->Query(kCtx, "SELECT id,n FROM t"), RowToStruct<Item>));
}

TEST_F(CollectTest, ExactlyOneRow) {
  // The rows are equal on purpose: a second row is an error even when it repeats the first.
  ASSERT_TRUE(pool_->Exec(kCtx, "INSERT INTO t(id,n) VALUES('same',1),('same',1)"));
  auto none = CollectExactlyOneRow(pool_->Query(kCtx, "SELECT n FROM t WHERE id='x'"), RowToValue<std::int64_t>);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(sqlite::ErrNoRows));
  auto two = CollectExactlyOneRow(pool_->Query(kCtx, "SELECT n FROM t"), RowToValue<std::int64_t>);
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().is(sqlite::ErrTooManyRows));
  EXPECT_EQ(two.error().message(), "too many rows in result set");
  auto one = CollectExactlyOneRow(pool_->Query(kCtx, "SELECT n FROM t LIMIT 1"), RowToValue<std::int64_t>);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1);
}

TEST_F(CollectTest, ArrayArgumentReachesJsonEach) {
  ASSERT_TRUE(pool_->Exec(kCtx, "INSERT INTO t(id,n) VALUES('a',1),('b',2),('c',3)"));
  std::vector<std::string> ids{"a", "c"};
  // The whole list is one argument. json_each turns it into the rows a and c, so n is 1 and 3, and
  // b's 2 is left out.
  auto got = CollectRows(
      pool_->Query(kCtx, "SELECT n FROM t WHERE id IN (SELECT value FROM json_each($1)) ORDER BY n", {Array(ids)}),
      RowToValue<std::int64_t>);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::int64_t>{1, 3}));
}

TEST_F(CollectTest, ScanFailureStopsTheCollection) {
  // A plain std::string cannot take NULL, unlike the optional in Stamp, so the scan of this row
  // fails.
  ASSERT_TRUE(pool_->Exec(kCtx, "INSERT INTO t(id,n) VALUES(NULL,1)"));
  auto got = CollectRows(pool_->Query(kCtx, "SELECT id FROM t"), RowToValue<std::string>);
  EXPECT_FALSE(got);
  // The writer is free again: the rows were closed.
  EXPECT_TRUE(pool_->Exec(kCtx, "DELETE FROM t"));
}

}  // namespace
}  // namespace morvalix::store::db
