/*
 * Pins the exact bytes the JSON encoder produces: string escaping with and without the HTML
 * option, the text form of doubles, and the output of a chained Writer and of encode(). The table
 * tests loop over their rows with non-fatal checks, so one failing row does not hide the rows
 * after it. Expected texts are compared whole, because another spelling of the same JSON value
 * also counts as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json/json.h"

namespace morvalix::json {
namespace {

TEST(WriterString, EscapesLikeThePeers) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  // The explicit length 5 in the nul row keeps the embedded zero byte, at which a plain literal
  // would end. 0x7f lies outside the JSON control range and is expected unescaped.
  const Case cases[] = {
      {"plain", true, R"("plain")"},
      {"<a href=\"x\">&</a>", true, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"<a>&", false, R"("<a>&")"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9para", true, R"("line\u2028sep\u2029para")"},
      // U+2028/2029 are escaped whatever the HTML setting.
      {"\xE2\x80\xA8", false, R"("\u2028")"},
      {"bad\xFFutf8", true, R"("bad\ufffdutf8")"},
      // A truncated sequence is replaced byte by byte.
      {"\xE2\x82", true, R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"tab\tnl\ncr\rbs\bff\f", true, R"("tab\tnl\ncr\rbs\bff\f")"},
      {std::string("nul\0x", 5), true, R"("nul\u0000x")"},
      {"\x01\x1f\x7f", true, "\"\\u0001\\u001f\x7f\""},
      {"quote\" back\\ slash/", true, R"("quote\" back\\ slash/")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", true, "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

// Long runs of plain bytes are skipped a word at a time: whatever the offset
// of the one byte that needs escaping inside a run, it must still be escaped.
TEST(WriterString, EscapesAtEveryOffsetOfALongRun) {
  struct Case {
    std::string special;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"\"", true, R"(\")"},        {"\\", true, R"(\\)"},
      {"\n", true, R"(\n)"},         {"\x01", true, R"(\u0001)"},
      {"\x1f", true, R"(\u001f)"},   {"<", true, R"(\u003c)"},
      {">", true, R"(\u003e)"},       {"&", true, R"(\u0026)"},
      {"<", false, "<"},              {"\x7f", true, "\x7f"},
      {"\xFF", true, R"(\ufffd)"},   {"\xE2\x80\xA8", true, R"(\u2028)"},
      {"\xC3\xA9", true, "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // The special byte moves through 20 filler bytes, so it meets every position of an eight-byte
    // word as well as the tail that is shorter than a word.
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a'), after(20 - at, 'z');
      std::string out;
      append_string(out, before + c.special + after, c.html);
      // Comparing the filler on both sides also shows that no neighbouring byte is lost or written
      // twice around the escape.
      EXPECT_EQ(out, "\"" + before + c.want + after + "\"") << "special at " << at;
    }
  }
}

TEST(WriterNumber, ShortestForms) {
  struct Case {
    double in;
    std::string want;
  };
  // The rows sit on both sides of the switch to exponent form: 1e20 is written out in 21 digits
  // and 1e21 is not, 1e-6 is written out and 1e-7 is not. Negative zero must keep its sign.
  const Case cases[] = {
      {1, "1"},
      {0.5, "0.5"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789, "123456789"},
      {-0.0, "-0"},
      {0, "0"},
      {0.1, "0.1"},
      {-2.5e-10, "-2.5e-10"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.in), c.want) << c.in;
}

TEST(Writer, MembersInCallOrder) {
  // The chain puts values after closed and empty containers, where a comma is easily lost or
  // doubled. The raw member must keep 1.0 as written, and the largest 64-bit unsigned value must
  // come out digit for digit, which a detour through a double would spoil.
  Writer w;
  w.begin_object()
      .member("b", "x<y")
      .member("a", std::int64_t{-3})
      .key("list")
      .begin_array()
      .integer(1)
      .number(0.5)
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .end_array()
      .key("raw")
      .raw(R"({"k":1.0})")
      .member("t", true)
      .key("u")
      .unsigned_integer(18446744073709551615ull)
      .end_object();
  EXPECT_EQ(w.str(), R"({"b":"x\u003cy","a":-3,"list":[1,0.5,null,{},[]],"raw":{"k":1.0},"t":true,"u":18446744073709551615})");
}

TEST(Writer, EncodeValues) {
  // The keys are parsed in the order z, a, m and must come back that way. The first call passes no
  // flag, so it also fixes HTML escaping as the default.
  Ordered o = Ordered::parse(R"({"z":1,"a":[true,"<"],"m":2.5})");
  EXPECT_EQ(encode(o), R"({"z":1,"a":[true,"\u003c"],"m":2.5})");
  EXPECT_EQ(encode(o, false), R"({"z":1,"a":[true,"<"],"m":2.5})");
  // A map-ordered value writes its keys in ascending order.
  Value v = Value::parse(R"({"z":1,"a":2})");
  EXPECT_EQ(encode(v), R"({"a":2,"z":1})");
}

}  // namespace
}  // namespace morvalix::json
