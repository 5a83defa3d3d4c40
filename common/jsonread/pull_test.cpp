#include "common/jsonread/pull.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace morvalix::jsonread
