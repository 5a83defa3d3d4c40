#include "common/jsonread/pull.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/jsonread/parse.h"

namespace morvalix::jsonread {
namespace {

// Readers step over plain bytes a word at a time: a byte that needs care
// must be found at any offset inside a long plain run, by the parser, by
// compact() and by the link's typed reads.
TEST(Pull, StringsAtEveryOffsetOfALongRun) {
  struct Case {
    std::string raw;      // as written inside the JSON string
    std::string decoded;  // what parse() reads
    std::string compact;  // what compact() writes (HTML escaped)
  };
  const Case cases[] = {
      {R"(\")", "\"", R"(\")"},
      {R"(\\)", "\\", R"(\\)"},
      {R"(\u0041)", "A", R"(\u0041)"},
      {"<", "<", R"(\u003c)"},
      {"&", "&", R"(\u0026)"},
      {"\x7f", "\x7f", "\x7f"},
      {"\xFF", "\xEF\xBF\xBD", R"(\ufffd)"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8", R"(\u2028)"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a'), after(20 - at, 'z');
      const std::string in = "\"" + before + c.raw + after + "\"";
      auto v = jsonread::parse(in);
      ASSERT_TRUE(v) << in << ": " << v.error().message();
      EXPECT_EQ(v->get<std::string>(), before + c.decoded + after) << in;
      auto out = jsonread::compact(in);
      ASSERT_TRUE(out) << in;
      EXPECT_EQ(*out, "\"" + before + c.compact + after + "\"") << in;
      Pull r(in);
      std::string pulled;
      ASSERT_TRUE(r.read(pulled)) << in;
      EXPECT_EQ(pulled, before + c.decoded + after) << in;
    }
  }
  for (std::size_t at = 0; at <= 20; ++at) {
    const std::string before(at, 'a'), after(20 - at, 'z');
    // A control byte is refused and a string without its closing quote ends
    // the input, wherever they stand.
    for (const std::string& in : {"\"" + before + "\x01" + after + "\"", "\"" + before + after}) {
      EXPECT_FALSE(jsonread::parse(in)) << at;
      EXPECT_FALSE(jsonread::compact(in)) << at;
      Pull r(in);
      std::string pulled;
      EXPECT_FALSE(r.read(pulled)) << at;
    }
  }
}

// A typed read takes only its own kind of number, within its bounds; a text
// that is not JSON is told as such before any type.
TEST(Pull, TypedNumberReads) {
  struct Case {
    std::string text;
    char as;            // 'u' uint64, 'i' int64, 'n' int, 'd' double
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"18446744073709551615", 'u', ""},
      {"18446744073709551616", 'u', "want non-negative integer, got number"},
      {"-1", 'u', "integer -1 is negative"},
      {"-0", 'u', "integer 0 is negative"},
      {"9223372036854775807", 'i', ""},
      {"9223372036854775808", 'i', "integer 9223372036854775808 out of range"},
      {"-9223372036854775808", 'i', ""},
      {"-9223372036854775809", 'i', "want integer, got number"},
      {"1.5", 'i', "want integer, got number"},
      {"2147483648", 'n', "integer 2147483648 out of range"},
      {"-2147483648", 'n', ""},
      {"1e400", 'i', "number out of range at offset 5"},
      {"1e400", 'd', "number out of range at offset 5"},
      {"\"7\"", 'u', "want non-negative integer, got string"},
      {"[1,]", 'u', "invalid character \"]\" at offset 3"},
      {"", 'd', "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Pull in(c.text);
    Result<void> r;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    int n = 0;
    double d = 0;
    switch (c.as) {
      case 'u': r = in.read(u); break;
      case 'i': r = in.read(i); break;
      case 'n': r = in.read(n); break;
      default: r = in.read(d); break;
    }
    EXPECT_EQ(r.has_value(), c.error.empty()) << c.text << " as " << c.as;
    if (!r && !c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
  struct Float {
    std::string text;
    double want;
  };
  for (const Float& f : {Float{"-0", -0.0}, Float{"18446744073709551617", 18446744073709551617.0}, Float{"1e-400", 0.0},
                         Float{"12", 12.0}, Float{"2.5E-3", 0.0025}}) {
    Pull in(f.text);
    double d = 1;
    ASSERT_TRUE(in.read(d)) << f.text;
    EXPECT_EQ(d, f.want) << f.text;
    EXPECT_EQ(std::signbit(d), std::signbit(f.want)) << f.text;
  }
}

}  // namespace
}  // namespace morvalix::jsonread
