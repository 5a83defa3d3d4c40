/*
 * Checks Evaluate and BodyPath through tables of small cases. The first two Evaluate tests share
 * the response built by sample: one table gives the verdict together with the two texts that are
 * shown, the other lists refused forms that have one fixed outcome. A body that is no JSON is
 * tested apart, and BodyPath is then called directly with paths that an expectation may not use.
 */
#include "server/internal/apitool/expect/expect.h"

#include <gtest/gtest.h>

namespace morvalix::apitool::expect {
namespace {

// The body puts look-alikes side by side: count is the string "5" and n the number 3, so rows can
// show that > does not convert. 12.50 comes back as 12.5, since numbers pass through double. A
// null user and an absent member both show as null and are told apart by the verdict.
Response sample() {
  Response r;
  r.status = 200;
  r.ms = 120;
  r.body = R"({"items":[{"id":3},{"id":7,"tags":["a","b"]}],"count":"5","n":3,"user":null,)"
           R"("price":12.50,"ok":true,"obj":{"z":1,"a":[1.0,"x"]},"name":"two words"})";
  // Names in mixed case test the matching without regard to case; X-Empty has a value of no
  // characters and so differs from a header that is not there.
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Content-Length", "10"}, {"X-Empty", ""}};
  return r;
}

TEST(ExpectEvaluate, Table) {
  struct Case {
    std::string expr;
    bool pass;
    std::string expected;
    std::string got;
  };
  // A number in expected is the literal after conversion, not as typed: 1m30s shows as 90000 and
  // 250us as 0.25, both in milliseconds.
  const std::vector<Case> cases = {
      {"status == 200", true, "200", "200"},
      {"  status   ==   200  ", true, "200", "200"},
      {"status == \"200\"", false, "200", "200"},
      {"status != \"200\"", true, "200", "200"},
      {"status != 404", true, "404", "200"},
      {"status >= 200", true, "200", "200"},
      {"status < 300", true, "300", "200"},
      {"status == 2e2", true, "200", "200"},
      {"header.content-length == 10", false, "10", "10"},
      {"header.content-length == \"10\"", true, "10", "10"},
      {"header.Content-Type contains json", true, "json", "application/json; charset=utf-8"},
      {"header.CONTENT-TYPE contains application/json", true, "application/json",
       "application/json; charset=utf-8"},
      {"header.x-empty == \"\"", true, "", ""},
      {"header.x-missing == null", false, "null", "null"},
      {"header.x-missing != \"a\"", false, "a", "null"},
      {"time < 500ms", true, "500", "120"},
      {"time < 0.5s", true, "500", "120"},
      {"time < 500", true, "500", "120"},
      {"time > 1m30s", false, "90000", "120"},
      {"time < 1.5s", true, "1500", "120"},
      {"time < 250us", false, "0.25", "120"},
      {"time < 250µs", false, "0.25", "120"},
      {"time < \"1h\"", true, "3600000", "120"},
      {"time >= -1s", true, "-1000", "120"},
      {"body contains \"two words\"", true, "two words", sample().body},
      {"body == 5", false, "5", sample().body},
      {"body.items[1].id == 7", true, "7", "7"},
      {"body.items[1].tags[0] == a", true, "a", "a"},
      {"body.items[2].id == 7", false, "7", "null"},
      {"body.items[+1].id == 7", true, "7", "7"},
      {"body.items == 7", false, "7", R"([{"id":3},{"id":7,"tags":["a","b"]}])"},
      {"body.obj != 1", true, "1", R"({"a":[1,"x"],"z":1})"},
      {"body.user != null", false, "null", "null"},
      {"body.user == null", true, "null", "null"},
      {"body.missing != null", false, "null", "null"},
      {"body.count > 2", false, "2", "5"},
      {"body.n > 2", true, "2", "3"},
      {"body.n contains 3", false, "3", "3"},
      {"body.price == 12.5", true, "12.5", "12.5"},
      {"body.ok == true", true, "true", "true"},
      {"body.ok == \"true\"", false, "true", "true"},
      {"body.name contains words", true, "words", "two words"},
  };
  const Response in = sample();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    Check got = Evaluate(c.expr, in);
    // expr comes back as passed in, outer blanks included, although the parts are trimmed for the
    // check.
    EXPECT_EQ(got.expr, c.expr);
    EXPECT_EQ(got.pass, c.pass);
    EXPECT_EQ(got.expected, c.expected);
    EXPECT_EQ(got.got, c.got);
  }
}

TEST(ExpectEvaluate, InvalidExpressions) {
  const Response in = sample();
  // The rows fail at different stages: "body contains two words" at the blank in its value, 1e400
  // as a number beyond double, 2562048h as a duration past 64 bits.
  for (const std::string expr : {
           "",
           "   ",
           "status",
           "status ==",
           "status == ",
           "status === 200",
           "status => 200",
           "code == 200",
           "Status == 200",
           "header. == x",
           "header == x",
           "body. == 1",
           "body.[0] == 1",
           "body.items[-1] == 1",
           "body.items[x] == 1",
           "body.items[0]x == 1",
           "body.items[0 == 1",
           "body.a..b == 1",
           "body.a] == 1",
           "body contains two words",
           "body == {\"a\":1}",
           "body == [1]",
           "body == {",
           "status == 1e400",
           "time < fast",
           "time < 5",  // valid: a number is milliseconds (checked below)
           "time < 10x",
           "time < 1.5",  // valid number
           "time < .s",
           "time < 9999999999h",
           "time < 2562048h",
       }) {
    SCOPED_TRACE(expr);
    Check got = Evaluate(expr, in);
    // These two are valid, a bare number being milliseconds, so the check gets as far as showing
    // the received 120.
    if (expr == "time < 5" || expr == "time < 1.5") {
      EXPECT_EQ(got.got, "120");
      continue;
    }
    EXPECT_FALSE(got.pass);
    EXPECT_EQ(got.expected, "");
    EXPECT_EQ(got.got, "parse error");
    EXPECT_EQ(got.expr, expr);
  }
  // The largest duration 64-bit nanoseconds hold is still one.
  EXPECT_EQ(Evaluate("time < 2562047h", in).got, "120");
}

TEST(ExpectEvaluate, BodiesThatAreNoJSON) {
  Response in;
  in.status = 500;
  in.body = "<html>oops</html>";
  // With no JSON to walk there is no value, so != fails as well as ==; yet the form is valid, and
  // got is null, not parse error.
  for (const std::string expr : {"body.items[0] == 1", "body.a != 1"}) {
    Check got = Evaluate(expr, in);
    EXPECT_FALSE(got.pass) << expr;
    EXPECT_EQ(got.got, "null") << expr;
  }
  EXPECT_TRUE(Evaluate("body contains oops", in).pass);
  // Even with an array as the body, an expectation path must start with a key.
  in.body = "[1,2]";
  EXPECT_EQ(Evaluate("body.[0] == 1", in).got, "parse error");
}

TEST(ExpectBodyPath, LooseForm) {
  struct Case {
    std::string body;
    std::string path;
    std::optional<std::string> want;  // compact JSON of the value
  };
  const std::vector<Case> cases = {
      {"[1,[2,3]]", "[0]", "1"},
      {"[1,[2,3]]", "[1][1]", "3"},
      {"[1,[2,3]]", "[2]", std::nullopt},
      {"[1,[2,3]]", "", "[1,[2,3]]"},
      {R"({"a b":{"c]":5}})", "a b.c]", "5"},
      {R"({"a":[{"b":"x"}]})", "a[0].b", R"("x")"},
      {R"({"a":[{"b":"x"}]})", "a.b", std::nullopt},
      {R"({"a":[{"b":"x"}]})", "a[0]b", std::nullopt},
      {R"({"a":[{"b":"x"}]})", "a[0", std::nullopt},
      {R"({"a":1})", "A", std::nullopt},
      {R"({"a":1})", "a.", std::nullopt},
      {R"({"a":1,"a":2})", "a", "2"},
      {"not json", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " @ " + c.path);
    auto got = BodyPath(c.body, c.path);
    // ASSERT, because the lines below read c.want when got has a value, and a mismatch must stop
    // the test first.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(json::encode(*got), *c.want);
    }
  }
}

}  // namespace
}  // namespace morvalix::apitool::expect
