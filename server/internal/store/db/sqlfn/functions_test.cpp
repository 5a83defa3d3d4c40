/*
 * Calls the SQL functions as plain C++, without a database: the fixture builds the function table
 * on a clock the tests can set, finds a function by name and passes it Values. One test pins the
 * table's names, argument counts, flags and order; the others compare results for chosen inputs,
 * with NULL arguments and wrong types among them. Overlap and conflict are checked both through
 * the table and through the C++ functions, so the two ways must agree.
 */
#include "server/internal/store/db/sqlfn/functions.h"

#include <gtest/gtest.h>

#include <thread>

#include <re2/re2.h>

namespace morvalix::store::db::sqlfn {
namespace {

using namespace std::chrono_literals;

class FunctionsTest : public ::testing::Test {
 protected:
  // The lambda reads fixed_ through this at each call, so a test that assigns fixed_ moves the
  // clock of the table already built.
  FunctionsTest() {
    fixed_ = timefmt::Time(std::chrono::seconds(1793095694)) + 120us + 999ns;
    table_ = Functions([this] { return fixed_; });
  }

  // SQLite itself refuses a call with the wrong number of arguments; a direct call skips that
  // check, so the count is compared with Args here. A mismatch is recorded but does not stop the
  // call.
  Result<Value> call(std::string_view name, std::vector<Value> args) {
    for (auto& f : table_) {
      if (f.Name == name) {
        EXPECT_EQ(static_cast<int>(args.size()), f.Args) << name;
        return f.Call(args);
      }
    }
    ADD_FAILURE() << "no function " << name;
    return fail(Error("missing"));
  }

  // For calls that must succeed. A failure is recorded before NULL is returned, so the test fails
  // even where NULL is the expected value.
  Value ok(std::string_view name, std::vector<Value> args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message());
    return r ? *r : Value(Null{});
  }

  timefmt::Time fixed_;
  std::vector<Function> table_;
};

TEST_F(FunctionsTest, TableShape) {
  struct Want {
    const char* name;
    int args;
    bool deterministic;
  };
  const Want want[] = {
      {"now", 0, false},          {"uuid7", 0, false},           {"lower", 1, true},
      {"upper", 1, true},         {"fts_tokens", 1, true},       {"fts_body", 1, true},
      {"fts_stems", 1, true},     {"fts_words", 1, true},        {"fts_technical", 1, true},
      {"search_fold", 1, true},   {"fts_any", 1, true},          {"memory_normalize", 1, true},
      {"memory_fingerprint", 1, true}, {"memory_has_secret", 1, true}, {"fts_has_word", 2, true},
      {"memory_eligible", 6, true},
      {"memory_overlap", 2, true}, {"memory_conflict", 4, true},
  };
  // Ends the test on a different size, because the loop indexes want by the table's positions and
  // a longer table would read past its end.
  ASSERT_EQ(table_.size(), std::size(want));
  for (std::size_t i = 0; i < table_.size(); ++i) {
    EXPECT_EQ(table_[i].Name, want[i].name);
    EXPECT_EQ(table_[i].Args, want[i].args) << want[i].name;
    EXPECT_EQ(table_[i].Deterministic, want[i].deterministic) << want[i].name;
  }
}

TEST_F(FunctionsTest, NowAndUUID7) {
  // The fraction is cut to microseconds: 120 us and 999 ns print as .000120, where rounding would
  // give .000121. A whole second still prints six zeros.
  EXPECT_EQ(ok("now", {}), Value(std::string("2026-10-27T10:08:14.000120Z")));
  fixed_ = timefmt::Time(std::chrono::seconds(1793095694));
  EXPECT_EQ(ok("now", {}), Value(std::string("2026-10-27T10:08:14.000000Z")));

  static const RE2 shape("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string prev;
  for (int i = 0; i < 5; ++i) {
    auto id = std::get<std::string>(ok("uuid7", {}));
    EXPECT_TRUE(RE2::FullMatch(id, shape)) << id;
    EXPECT_LT(prev, id);  // later milliseconds sort later as text
    prev = id;
    // A version 7 id starts with a millisecond timestamp. Waiting 2 ms puts the next id in a later
    // millisecond, so the order does not rest on random bits.
    std::this_thread::sleep_for(2ms);
  }
}

TEST_F(FunctionsTest, CaseMappingAndArgumentRules) {
  struct Case {
    const char* fn;
    Value in;
    Value want;
  };
  const Case cases[] = {
      {"lower", std::string("ÇAĞ ÖZÜ"), std::string("çağ özü")},
      {"lower", std::string("İSTANBUL ŞIĞ"), std::string("istanbul şiğ")},
      {"upper", std::string("çağ ışık"), std::string("ÇAĞ IŞIK")},
      {"upper", std::string("straße"), std::string("STRAßE")},  // simple mapping: one character each
      {"lower", Null{}, Null{}},
      {"fts_tokens", Null{}, Null{}},
      {"search_fold", std::string("İSTANBUL ŞIĞ"), std::string("istanbul sig")},
      {"memory_has_secret", std::string("plain words"), std::int64_t{0}},
      {"memory_has_secret", std::string("password=hunter2"), std::int64_t{1}},
      {"memory_normalize", std::string("  A  B "), std::string("a b")},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(c.fn, {c.in}), c.want) << c.fn;

  // A wrong type is an error that names the type received: the integer 12 is not converted to the
  // text 12.
  auto integer = call("fts_tokens", {std::int64_t{12}});
  ASSERT_FALSE(integer);
  EXPECT_EQ(integer.error().message(), "expected text, got integer");
  auto blob = call("lower", {Blob{"x"}});
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().message(), "expected text, got blob");
  auto real = call("memory_fingerprint", {1.5});
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().message(), "expected text, got real");
}

TEST_F(FunctionsTest, MemoryEligible) {
  std::string fact = "fact", text = "the api uses postgres", verified = "verified";
  // A NULL among the first three arguments makes the result NULL; among the last three it is
  // accepted, and the next call still returns 1.
  EXPECT_EQ(ok("memory_eligible", {Null{}, text, verified, Null{}, Null{}, Null{}}), Value(Null{}));
  EXPECT_EQ(ok("memory_eligible", {fact, text, verified, Null{}, Null{}, Null{}}), Value(std::int64_t{1}));
  EXPECT_EQ(ok("memory_eligible", {std::string("rule"), text, std::string("auto"), std::string("auto"), Null{},
                                   std::string("external")}),
            Value(std::int64_t{0}));
  // A NULL among the first three wins over a wrong type later on.
  EXPECT_EQ(ok("memory_eligible", {fact, text, Null{}, std::int64_t{1}, Null{}, Null{}}), Value(Null{}));
  auto bad = call("memory_eligible", {fact, text, verified, Null{}, std::int64_t{1}, Null{}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "expected text, got integer");
}

TEST_F(FunctionsTest, HasWordComparesQueryWordsInLowerCase) {
  struct Case {
    const char* text;
    const char* word;
    std::int64_t want;
  };
  const Case cases[] = {
      {"The Deploy script", "deploy", 1},
      {"the deploy script", "DEPLOY", 1},
      {"ÇAĞ ÖZÜ", "çağ", 1},
      {"deployment notes", "deploy", 0},       // a prefix is not the word
      {"call parseJSON first", "parse", 0},    // a run that splits stays whole
      {"call parseJSON first", "PARSEJSON", 1},
      {"snake_case_name here", "snake_case_name", 1},
      {"", "deploy", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("fts_has_word", {std::string(c.text), std::string(c.word)}), Value(c.want))
        << c.text << " / " << c.word;
  }
  EXPECT_EQ(ok("fts_has_word", {Null{}, std::string("x")}), Value(Null{}));
  auto bad = call("fts_has_word", {std::string("x"), std::int64_t{1}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "expected text, got integer");
}

TEST_F(FunctionsTest, MemoryOverlap) {
  // Two empty texts have an empty union and must give 0, not 0/0. In the next line alpha, beta and
  // gamma are three distinct tokens and only beta is shared, hence 1/3.
  EXPECT_DOUBLE_EQ(MemoryOverlap("", ""), 0);
  EXPECT_DOUBLE_EQ(MemoryOverlap("Alpha beta", "beta gamma"), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(MemoryOverlap("Çağ", "cag"), 1.0);
  EXPECT_EQ(ok("memory_overlap", {std::string("a"), Null{}}), Value(Null{}));
  EXPECT_EQ(ok("memory_overlap", {std::string("a b"), std::string("b a")}), Value(1.0));
  auto bad = call("memory_overlap", {std::int64_t{1}, Blob{"x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "expected text, got integer");
}

TEST_F(FunctionsTest, MemoryConflict) {
  struct Case {
    std::string sa, ta, sb, tb;
    bool want;
  };
  // In the first case the texts share tests, use and locally, while postgres, 15, mysql and 8
  // stand on one side only: 3 of 7 distinct words are enough for a conflict. Two subjects of
  // punctuation alone match each other, but an empty subject does not match database.
  const Case cases[] = {
      {"database", "tests use postgres 15 locally", "database", "tests use mysql 8 locally", true},
      {"database", "same text", "database", "same text", false},
      {"", "tests use postgres 15 locally", "database", "tests use mysql 8 locally", false},
      {"database", "tests use postgres 15", "database", "tests use postgres", false},  // one covers the other
      {"database", "tests use postgres 15 locally", "frontend colours", "tests use mysql 8 locally", false},
      {"!!", "tests use postgres 15 locally", "??", "tests use mysql 8 locally", true},
      {"Database setup", "tests use postgres 15 locally", "database", "tests use mysql 8 locally", true},
      {"database", "deploy on friday evenings", "database", "tests use mysql 8 locally", false},
      // Stemmed forms match: running/run, tests/test.
      {"ci", "running tests nightly on linux", "ci", "run test weekly on macos", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MemoryConflict(c.sa, c.ta, c.sb, c.tb), c.want) << c.ta << " | " << c.tb;
    // The answer must not depend on which memory comes first.
    EXPECT_EQ(MemoryConflict(c.sb, c.tb, c.sa, c.ta), c.want) << "swapped: " << c.ta << " | " << c.tb;
    EXPECT_EQ(ok("memory_conflict", {c.sa, c.ta, c.sb, c.tb}), Value(std::int64_t{c.want ? 1 : 0}));
  }
  // The leftmost NULL or wrong type decides: here the NULL stands before the integer and gives
  // NULL, while below the integer stands before the NULL and gives an error.
  EXPECT_EQ(ok("memory_conflict", {std::string("a"), Null{}, std::int64_t{1}, std::string("b")}), Value(Null{}));
  auto bad = call("memory_conflict", {std::string("a"), std::int64_t{1}, Null{}, std::string("b")});
  ASSERT_FALSE(bad);
}

}  // namespace
}  // namespace morvalix::store::db::sqlfn
