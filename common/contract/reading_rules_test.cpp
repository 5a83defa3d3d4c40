// The reading rules every record of the link shares, each shown through the
// readers that apply it: the strict parser, the tree record readers and the
// one-pass record readers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/contract/frames.h"
#include "common/contract/payloads.h"
#include "common/contract/run_start.h"
#include "common/contract/shape.h"
#include "common/contract/wire.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/pull.h"
#include "common/jsonread/reader.h"
#include "common/jsonread/strict.h"

namespace morvalix::contract {
namespace {

// The smallest record that shows the rules: a plain int, whose default is 0, and an optional that
// can stay unset.
struct RuleRecord {
  int a = 0;
  std::optional<std::string> note;
};

}  // namespace

// The unnamed namespace is closed for this specialization because it does not enclose shape, where
// the template lives. It must also stand before the first read_whole<RuleRecord>, which would
// otherwise use the primary template.
template <>
struct shape::Shape<RuleRecord> {
  static constexpr auto members =
      std::tuple{shape::member("a", &RuleRecord::a), shape::member("note", &RuleRecord::note, shape::Rule::omit_empty)};
};

namespace {

TEST(ReadingRules, RepeatedKeyRefusedByParseAndLastKeptOnTheLink) {
  const std::string text = R"({"a":1,"a":2})";
  auto strict = jsonread::parse(text);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().is(jsonread::ErrSyntax));
  // Offsets count from 0 and point at the opening quote of the second key: {"a":1, takes up
  // offsets 0 to 6.
  EXPECT_EQ(strict.error().message(), "duplicate key \"a\" at offset 7");

  auto tree = wire::parse_frame(text);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ((*tree)["a"], 2);
  // The later value replaces the earlier one in the tree instead of standing beside it.
  EXPECT_EQ(tree->size(), 1u);
  // For a plain member both modes end at the last value.
  for (auto dup : {shape::Dup::last_wins, shape::Dup::in_order}) {
    auto rec = shape::read_whole<RuleRecord>(text, dup);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->a, 2);
  }
  auto delta = read_message_delta(R"({"message_id":"m","part_id":"p","text":"1","text":"2"})");
  ASSERT_TRUE(delta) << delta.error().message();
  // The second text replaces the first; the two are not joined into "12".
  EXPECT_EQ(delta->text, "2");
}

TEST(ReadingRules, NullIsAbsentOnlyWhereAMemberIsOptional) {
  auto v = wire::parse_frame(R"({"opt":null,"req":null,"kept":null})");
  ASSERT_TRUE(v);
  {
    // Each block has its own reader, because failures gather in the reader until finish() and
    // would otherwise spill into the next check.
    jsonread::ObjectReader r(*v, "rec");
    // A null optional member gives an unset value and records no failure; the error below names
    // req.
    EXPECT_FALSE(r.opt<std::string>("opt"));
    EXPECT_TRUE(r.field<std::string>("kept").is_null());  // told apart from absent
    EXPECT_TRUE(r.field<std::string>("gone").absent());
    (void)r.req<std::string>("req");
    auto done = r.finish();
    // The null req went unreported when it was read; the failure shows only here, so a caller that
    // skips finish() would miss it.
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is(jsonread::ErrRecord));
    EXPECT_NE(done.error().message().find("req"), std::string::npos) << done.error().message();
  }
  {
    // A member whose record refuses null.
    jsonread::ObjectReader r(*v, "rec", jsonread::Unknown::ignore);
    (void)r.get_or<std::string>("opt", "x", jsonread::Null::refuse);
    // The fallback "x" stands in for a missing member only; with Null::refuse a null is a failure.
    EXPECT_FALSE(r.finish());
  }
  // The one-pass readers read a null member as its default.
  auto rec = shape::read_whole<RuleRecord>(R"({"a":null,"note":null})");
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->a, 0);
  EXPECT_FALSE(rec->note);
  // A run.start without its run is refused.
  const std::string start = R"({"cid":"c","kind":"run.start","thread_id":"t1","project_id":"p1",)"
                            R"("provider":"claude","text":"go","run_id":null})";
  auto tree = wire::parse_frame(start);
  // A null is legal JSON, so the parse succeeds and the refusal below comes from the run.start
  // reader.
  ASSERT_TRUE(tree);
  EXPECT_FALSE(read_run_start(*tree));
}

TEST(ReadingRules, UnknownMembersRefusedOnlyInDeliveryControl) {
  auto welcome = read_server_message(R"({"kind":"welcome","instance_id":"i","resumed":false,"acked_tseq":0,"x":1})");
  // The refusal arrives as a message of kind bad_control, not as an error result, so callers have
  // to look at the kind.
  EXPECT_EQ(welcome.kind, ServerMessage::Kind::bad_control);
  auto ack = read_server_message(R"({"kind":"ack","upto":3,"x":1})");
  EXPECT_EQ(ack.kind, ServerMessage::Kind::bad_control);
  // The same ack without x is accepted, which shows that the extra member alone caused the refusal
  // above.
  EXPECT_EQ(read_server_message(R"({"kind":"ack","upto":3})").kind, ServerMessage::Kind::ack);

  const std::string start = R"({"cid":"c","kind":"run.start","run_id":"r1","thread_id":"t1","project_id":"p1",)"
                            R"("provider":"claude","text":"go","x":{"deep":[1,2]}})";
  auto tree = wire::parse_frame(start);
  ASSERT_TRUE(tree);
  auto s = read_run_start(*tree);
  // The unknown x is ignored together with everything nested in it.
  ASSERT_TRUE(s) << s.error().message();
  // Skipped members are still checked to be JSON.
  auto rec = shape::read_whole<RuleRecord>(R"({"x":[1,],"a":1})");
  // The trailing comma in [1,] is a syntax error even though no field wants x.
  ASSERT_FALSE(rec);
  EXPECT_TRUE(rec.error().is(jsonread::ErrSyntax));
  // A well-formed unknown value is stepped over whole, and reading goes on with a.
  EXPECT_EQ(shape::read_whole<RuleRecord>(R"({"x":{"y":[true]},"a":4})")->a, 4);
}

TEST(ReadingRules, NestingStopsAtTheLimitForEveryReader) {
  // Each level opens an object and an array, so nested(2) is {"a":[{"a":[1]}]} with a depth of 4,
  // and 200000 levels give a depth of 400000.
  auto nested = [](int levels) {
    std::string t;
    for (int i = 0; i < levels; ++i) t += "{\"a\":[";
    t += "1";
    for (int i = 0; i < levels; ++i) t += "]}";
    return t;
  };
  // The limit is inclusive: 512 open brackets are read, 513 are refused.
  const std::string at_limit = std::string(512, '[') + std::string(512, ']');
  const std::string past = std::string(513, '[') + std::string(513, ']');
  EXPECT_TRUE(jsonread::parse(at_limit));
  EXPECT_TRUE(jsonread::valid(at_limit));
  EXPECT_TRUE(jsonread::check_text(at_limit));
  auto refused = jsonread::parse(past);
  ASSERT_FALSE(refused);
  // Counting from 0, the bracket at offset 512 is the 513th, the first one too many.
  EXPECT_EQ(refused.error().message(), "exceeded max depth at offset 512");
  EXPECT_FALSE(jsonread::valid(past));
  EXPECT_FALSE(jsonread::compact(past));
  EXPECT_FALSE(jsonread::check_text(past));
  // Functions that only split a container into raw pieces must check the depth inside those pieces
  // too.
  EXPECT_FALSE(jsonread::object_members("{\"a\":" + past + "}"));
  EXPECT_FALSE(jsonread::array_elements("[" + past + "]"));
  // Far past the limit nothing recurses on: refused, not a crash.
  const std::string hostile = nested(200000);
  EXPECT_FALSE(jsonread::parse(hostile));
  EXPECT_FALSE(jsonread::valid(hostile));
  // The link's readers: a record member, a skipped member, a whole frame.
  auto member = shape::read_whole<RuleRecord>("{\"a\":" + past + "}");
  ASSERT_FALSE(member);
  // An array is also the wrong type for the int a, yet the error reported is the one about the
  // text, not ErrRecord.
  EXPECT_TRUE(member.error().is(jsonread::ErrSyntax));
  auto skipped = shape::read_whole<RuleRecord>("{\"x\":" + hostile + "}");
  ASSERT_FALSE(skipped);
  EXPECT_NE(skipped.error().message().find("exceeded max depth"), std::string::npos) << skipped.error().message();
  EXPECT_FALSE(decode_inbound(R"({"kind":"event","tseq":1,"event":)" + hostile + "}"));
}

TEST(ReadingRules, UndecodableTextReadsAsReplacementAndIsRefusedForStorage) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  // EF BF BD is U+FFFD in UTF-8. A bad byte and a lone surrogate each become one such character,
  // and the text around them is kept: x and y survive in the last case.
  const Case cases[] = {
      {"\"\xFF\"", "\xEF\xBF\xBD"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("x\ud800y")", "x\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) {
    auto tree = jsonread::parse(c.text);
    ASSERT_TRUE(tree) << c.text;
    EXPECT_EQ(tree->get<std::string>(), c.decoded) << c.text;
    // The one-pass reader must decode to the same string as the tree parser, so a value does not
    // depend on which of them meets it.
    jsonread::Pull in(c.text);
    std::string pulled;
    ASSERT_TRUE(in.read(pulled)) << c.text;
    EXPECT_EQ(pulled, c.decoded) << c.text;
    auto checked = jsonread::check_text(c.text);
    // The text the two readers just accepted is refused here, so check_text must be called where
    // replacement characters are not wanted.
    ASSERT_FALSE(checked) << c.text;
    EXPECT_TRUE(checked.error().is(jsonread::ErrSyntax));
  }
  EXPECT_EQ(jsonread::check_text("\"\xFF\"").error().message(), "invalid UTF-8 in string at offset 1");
  // The two offsets are counted differently. The bad byte is reported where it stands, at 1, just
  // after the quote; the surrogate is reported after its six-character escape, which fills offsets
  // 1 to 6.
  EXPECT_EQ(jsonread::check_text(R"("\ud800")").error().message(), "lone surrogate in string at offset 7");
  auto delta = read_message_delta("{\"message_id\":\"m\",\"part_id\":\"p\",\"text\":\"a\xFF\\ud800\"}");
  ASSERT_TRUE(delta) << delta.error().message();
  EXPECT_EQ(delta->text, "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ReadingRules, NumbersKeepTheirKindAndBounds) {
  // In order: the largest and smallest signed 64-bit values, the largest unsigned one, one past
  // it, then forms whose spelling decides their kind.
  auto v = jsonread::parse(
      R"([9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709551616,-0,1.0,1e2])");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer());
  // is_number_integer is also true for unsigned values, so this second check is what shows that
  // the negative number is stored as signed.
  EXPECT_FALSE((*v)[1].is_number_unsigned());
  EXPECT_EQ((*v)[2].get<std::uint64_t>(), 18446744073709551615ULL);
  // One past the unsigned 64-bit range no longer fits an integer, so it becomes a float instead of
  // an error.
  EXPECT_TRUE((*v)[3].is_number_float());
  // The sign does not make -0 a float. The next two have whole values, but a fraction or an
  // exponent in the text makes them floats.
  EXPECT_TRUE((*v)[4].is_number_integer());
  EXPECT_TRUE((*v)[5].is_number_float());
  EXPECT_TRUE((*v)[6].is_number_float());
  struct Case {
    std::string text;
    bool reads;
    std::string error;  // the part of a refusal's message that matters
  };
  // The field is a 32-bit int, so 2147483647 is the last value that fits. 18446744073709551616 is
  // already a float when the type is checked, so it fails by type and not by range, while 1e400 is
  // too large even for a double. In {"a":1 2} the stray 2 stands at offset 7.
  const Case cases[] = {
      {"2147483647", true, ""},
      {"2147483648", false, "integer 2147483648 out of range"},
      {"1.0", false, "want integer, got number"},
      {"18446744073709551616", false, "want integer, got number"},
      {"1e400", false, "number out of range"},
      {"\"1\"", false, "want integer, got string"},
      {"1 2", false, "invalid character \"2\" at offset 7"},
  };
  for (const auto& c : cases) {
    auto rec = shape::read_whole<RuleRecord>("{\"a\":" + c.text + "}");
    EXPECT_EQ(rec.has_value(), c.reads) << c.text;
    // If a text that should fail reads after all, the check above has reported it, and there is no
    // error to look into.
    if (!c.reads && !rec) {
      EXPECT_NE(rec.error().message().find(c.error), std::string::npos) << rec.error().message();
    }
  }
}

}  // namespace
}  // namespace morvalix::contract
