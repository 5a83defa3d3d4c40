/*
 * Runs the JSON readers on small literal texts and checks values, written forms, error kinds and
 * fragments of error messages. Matching a fragment leaves the rest of the wording and the offsets
 * free to change. Several tests give one text to two readers to hold their differences in place:
 * check_text against parse, and parse against valid. ASSERT is used where later lines depend on
 * the result, since reading the value of a failed one would break the test run itself.
 */
#include "common/jsonread/parse.h"
#include "common/jsonread/strict.h"

#include <gtest/gtest.h>

namespace morvalix::jsonread {
namespace {

TEST(Parse, AcceptsAndKeepsNumberKinds) {
  // The written form decides the kind: 1.0 and 1e2 are whole numbers yet must be floats. The value
  // of "big" is one above the largest 64-bit unsigned integer, so it must fall back to a float
  // instead of failing.
  auto v = parse(R"( {"i":-3,"u":7,"f":1.0,"e":1e2,"big":18446744073709551616,"s":"x","b":false,"n":null,"a":[]} )");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_EQ((*v)["i"].get<std::int64_t>(), -3);
  // is_number_integer() holds for signed and unsigned values alike, so the unsigned kind needs
  // this narrower check.
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_float());
  EXPECT_TRUE((*v)["big"].is_number_float());
  EXPECT_TRUE((*v)["n"].is_null());
  // Member order is the written order.
  EXPECT_EQ(v->begin().key(), "i");
}

TEST(Parse, DecodesStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Raw literals hand the escapes to the parser untouched, while the last row needs an ordinary
  // literal to hold a real 0xFF byte. The split before "A" keeps the compiler from reading that
  // letter as one more hex digit of \xBD.
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\u00e9\ud83d\ude00")", "\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},             // lone high surrogate
      {R"("\udc00")", "\xEF\xBF\xBD"},               // lone low surrogate
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},     // high surrogate then a plain escape
      {"\"bad\xFF\"", "bad\xEF\xBF\xBD"},            // invalid UTF-8 byte
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
}

// Stored text: what the lenient reading turns into U+FFFD is refused, and
// so is NUL; clean text (pairs, plain escapes, non-ASCII) passes.
TEST(StrictText, RefusesWhatCannotBeStored) {
  struct Case {
    std::string in;
    std::string want_in_error;  // empty: accepted
  };
  // An escaped U+0001 is accepted, so among control characters written as escapes only NUL is
  // refused. The row with a surrogate in a key shows that keys go through the same check as
  // values.
  const Case cases[] = {
      {R"({"a":["\u00e9\ud83d\ude00","\n\t"],"\u00e9":1})", ""},
      {"\"caf\xC3\xA9\"", ""},
      {R"("\u0001")", ""},
      {R"("\ud800x")", "lone surrogate"},
      {R"("\udc00")", "lone surrogate"},
      {R"("\ud800\u0041")", "lone surrogate"},
      {R"({"\ud800":1})", "lone surrogate"},
      {"\"bad\xFF\"", "invalid UTF-8"},
      {"[\"\xC3\"]", "invalid UTF-8"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8"},  // a surrogate written as UTF-8 bytes
      {R"("a\u0000b")", "NUL"},
  };
  for (const auto& c : cases) {
    auto checked = check_text(c.in);
    EXPECT_EQ(checked.has_value(), c.want_in_error.empty()) << c.in;
    // The second condition matters because the check above is non-fatal: if a text was wrongly
    // accepted, there is no error to read.
    if (!c.want_in_error.empty() && !checked) {
      EXPECT_TRUE(checked.error().is(ErrSyntax));
      EXPECT_NE(checked.error().message().find(c.want_in_error), std::string::npos) << checked.error().message();
    }
    // The lenient reading is unchanged.
    EXPECT_TRUE(parse(c.in)) << c.in;
  }
  // Only the first value is checked; what follows is the caller's.
  EXPECT_TRUE(check_text("{} \xFF"));
}

TEST(Parse, Refusals) {
  struct Case {
    std::string in;
    std::string want_in_error;
  };
  // Messages depend on where the scan stops. "01" is a complete 0 followed by trailing content,
  // "tru" runs into the end, and "nul1" fails at the 1, its first differing byte. In {"a":1,} the
  // comma promises another key, so the closing brace is the invalid character. "1e400" is well
  // formed but fits no double.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"({"o":{"k":1,"k":1}})", "duplicate key \"k\""},
      {R"({"a":1} x)", "after top-level value"},
      {R"({"a":1}{})", "after top-level value"},
      {"", "unexpected end"},
      {"  ", "unexpected end"},
      {R"({"a":1,})", "invalid character"},
      {R"([1,])", "invalid character"},
      {R"({'a':1})", "invalid character"},
      {"01", "after top-level value"},
      {"1.", "unexpected end"},
      {"1.x", "invalid character"},
      {"-", "unexpected end"},
      {"1e", "unexpected end"},
      {"+1", "invalid character"},
      {"NaN", "invalid character"},
      {"tru", "unexpected end"},
      {"nul1", "invalid character"},
      {"\"a\nb\"", "control character"},
      {R"("\x")", "invalid escape"},
      {R"("\u12G4")", "invalid \\u escape"},
      {R"("abc)", "unexpected end"},
      {"1e400", "number out of range"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_TRUE(v.error().is(ErrSyntax)) << c.in;
    EXPECT_NE(v.error().message().find(c.want_in_error), std::string::npos) << c.in << " -> " << v.error().message();
    // valid() checks syntax only: duplicates and double range are the parser's.
    const bool syntax = c.want_in_error.find("duplicate") == std::string::npos &&
                        c.want_in_error.find("out of range") == std::string::npos;
    // The two excluded kinds are not asserted either way for valid().
    if (syntax) {
      EXPECT_FALSE(valid(c.in)) << c.in;
    }
  }
}

TEST(Parse, DuplicatesLastWins) {
  auto v = parse(R"({"a":1,"b":2,"a":3})", {.duplicates = Duplicates::last_wins});
  ASSERT_TRUE(v);
  // The third member is written into the existing "a", so the object keeps two members.
  EXPECT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)["a"].get<int>(), 3);
}

TEST(Parse, DuplicatesInLargeObjects) {
  std::string text = "{";
  // A hundred distinct keys carry the object far past 16 members, where tree_object() changes from
  // searching the object to a hash set. The repeated k42 therefore has to be caught by the set.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k42\":0}";
  auto v = parse(text);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("\"k42\""), std::string::npos);
}

TEST(Parse, DepthLimit) {
  // Ten nested arrays pass a limit of exactly ten; with nine, the tenth bracket is refused.
  const std::string deep = std::string(10, '[') + std::string(10, ']');
  EXPECT_TRUE(parse(deep, {.max_depth = 10}));
  auto v = parse(deep, {.max_depth = 9});
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("max depth"), std::string::npos);
  // The default limit holds against a hostile nesting.
  const std::string hostile = std::string(100000, '[');
  // parse() gives up at bracket 513, one past its default of 512, so the recursion does not grow
  // with the input. compact() takes no depth argument and relies on the scanner's own default.
  EXPECT_FALSE(parse(hostile));
  EXPECT_FALSE(compact(hostile));
}

TEST(NestingWithin, CountsOnlyTheFirstValuesBrackets) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string text;
    int max;
    bool within;
  };
  // In {"a":{"b":[1,2,{}]}} the outer object is level 1, the inner one 2, the array 3 and the
  // empty object 4, hence true at 4 and false at 3. Scalars and empty text need no level at all.
  const Case cases[] = {
      {"[[[]]]", 3, true},
      {"[[[]]]", 2, false},
      {R"({"a":{"b":[1,2,{}]}})", 4, true},
      {R"({"a":{"b":[1,2,{}]}})", 3, false},
      {R"(  {"a":1})", 1, true},
      {"", 0, true},
      {"42", 0, true},
      // Brackets inside strings, escaped quotes among them, do not count.
      {R"(["[[[[", "\"[[[[", "\\"])", 1, true},
      {R"(["\"]", [[]]])", 2, false},
      // What follows the first value is the caller's business.
      {"[] [[[[", 1, true},
      {"\"x\" [[[[", 0, true},
      {"7 [[[[", 0, true},
      {R"({"path":)" + deep + "}", 512, false},
      {deep, 100000, true},
      // An unclosed value is left to the parser to refuse.
      {"[[[", 3, true},
      {"[[[", 2, false},
  };
  // The message is cut to 40 bytes because two of the texts are over 200,000 bytes long.
  for (const auto& c : cases) EXPECT_EQ(nesting_within(c.text, c.max), c.within) << c.text.substr(0, 40) << " / " << c.max;
}

TEST(Compact, KeepsWrittenForms) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  // 1.0, 1E+2 and 0.10 would lose their spelling if they were parsed and written again. Repeated
  // keys pass because no tree is built, and a bad UTF-8 byte is replaced even with HTML escaping
  // off.
  const Case cases[] = {
      {" { \"a\" : [ 1.0 , -0 , 1E+2 , 0.10 ] ,\n\t\"b\" : null } ", true, R"({"a":[1.0,-0,1E+2,0.10],"b":null})"},
      {R"(  "x"  )", true, R"("x")"},
      {R"("<&>")", true, R"("\u003c\u0026\u003e")"},
      {R"("<&>")", false, R"("<&>")"},
      {"\"\xE2\x80\xA8\"", true, R"("\u2028")"},
      {"\"\xE2\x80\xA8\"", false, "\"\xE2\x80\xA8\""},
      // Escapes stay as written; an escaped quote does not end the string.
      {R"("\u0041\/\"<")", true, R"("\u0041\/\"\u003c")"},
      {"\"a\xFFz\"", false, R"("a\ufffdz")"},
      {R"({"a":1,"a":2})", true, R"({"a":1,"a":2})"},
      {"[ ]", true, "[]"},
      {"{ }", true, "{}"},
  };
  for (const auto& c : cases) {
    auto out = compact(c.in, c.html);
    ASSERT_TRUE(out) << c.in << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.in;
  }
}

TEST(Compact, RefusesInvalid) {
  // "[1 2]" fails inside the array for want of a comma, while "1 2" and "01" fail only in the
  // check for trailing content, after a complete value has been read.
  for (std::string_view in : {"", "{", R"({"a"})", "[1 2]", "1 2", R"("\q")", "01"}) {
    auto out = compact(in);
    EXPECT_FALSE(out) << in;
  }
  std::string buf = "keep";
  // By the time the end of input is noticed, "[1," has already been appended behind "keep", so
  // this exercises the rollback.
  EXPECT_FALSE(append_compact(buf, "[1,"));
  EXPECT_EQ(buf, "keep");  // nothing half-written stays behind
}

TEST(ObjectMembers, RawValueTexts) {
  // Values are slices of the input: the spaces inside "result" survive and those around it do not.
  // Both "kind" members are returned in written order, where parse() would refuse the repeat by
  // default.
  auto m = object_members(R"( {"kind":"x", "result" : {"n": 1.50 , "l":[ ]}, "e":null, "kind":"y"} )");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].key, "kind");
  EXPECT_EQ((*m)[0].value, R"("x")");
  EXPECT_EQ((*m)[1].key, "result");
  EXPECT_EQ((*m)[1].value, R"({"n": 1.50 , "l":[ ]})");
  EXPECT_EQ((*m)[2].value, "null");
  EXPECT_EQ((*m)[3].value, R"("y")");
  // The three refusals cover a value of the wrong kind, content after the object and a member
  // without a value.
  EXPECT_FALSE(object_members("[1]"));
  EXPECT_FALSE(object_members(R"({"a":1} 2)"));
  EXPECT_FALSE(object_members(R"({"a":})"));
}

TEST(ParsePrefix, StopsAfterTheFirstValue) {
  auto p = parse_prefix(R"(  {"goal":1} and more {)");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->value["goal"], 1);
  // Two leading spaces and the ten bytes of the object make 12; the space behind the object is not
  // counted.
  EXPECT_EQ(p->consumed, 12u);
  // Text may follow the value, but the value itself must still be complete.
  EXPECT_FALSE(parse_prefix(R"({"goal":)"));
}

TEST(ArrayElements, RawElementTexts) {
  auto e = array_elements(R"([ {"a": 1.0} , "x",[ ] ])");
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_EQ(e->size(), 3u);
  EXPECT_EQ((*e)[0], R"({"a": 1.0})");
  EXPECT_EQ((*e)[1], R"("x")");
  EXPECT_EQ((*e)[2], "[ ]");
  EXPECT_TRUE(array_elements("[]")->empty());
  EXPECT_FALSE(array_elements("{}"));
  // After the comma another element is announced, and skipping it then fails on the closing
  // bracket.
  EXPECT_FALSE(array_elements("[1,]"));
}

}  // namespace
}  // namespace morvalix::jsonread
