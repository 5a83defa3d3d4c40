#include "common/text/text.h"

#include <gtest/gtest.h>

namespace morvalix::text {
namespace {

TEST(Quote, GoStyle) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"dev", "\"dev\""},
      {" dev", "\" dev\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"ça", "\"ça\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(TrimSpace, UnicodeBlanks) {
  EXPECT_EQ(trim_space("  a b \n"), "a b");
  EXPECT_EQ(trim_space("\xc2\xa0x\xe3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(trim_space(" \t\n"), "");
  EXPECT_EQ(trim_space("é"), "é");
}

TEST(UTF8, DecodeAndValidate) {
  EXPECT_TRUE(valid_utf8("héllo 😀"));
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));
  std::string out;
  append_utf8(out, 0x1F600);
  EXPECT_EQ(out, "😀");
  EXPECT_EQ(decode_rune(out, 0).cp, 0x1F600u);
}

}  // namespace
}  // namespace morvalix::text
