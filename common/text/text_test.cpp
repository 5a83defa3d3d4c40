/*
 * Pins the text helpers with small tables of inputs and wanted results, with non-ASCII and broken
 * UTF-8 among them. Decoding, counting and offsets run over the same rows, so they must agree on
 * where each code point starts. A failing row is named by its input.
 */
#include "common/text/text.h"

#include <gtest/gtest.h>

namespace morvalix::text {
namespace {

TEST(Quote, GoStyle) {
  struct Case {
    std::string in, want;
  };
  // The row with a NUL gives its length, as a string made from the bare literal would end at the
  // NUL.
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
  // Would decode to 0x110000, one past the last code point.
  EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));
  std::string out;
  append_utf8(out, 0x1F600);
  EXPECT_EQ(out, "😀");
  EXPECT_EQ(decode_rune(out, 0).cp, 0x1F600u);
}

TEST(UTF8, CodePointsCountsAndOffsets) {
  struct Case {
    std::string in;
    std::u32string runes;
    std::size_t offset_of_2;
  };
  // In the row with \xff and \xc3, the latter is a two-byte lead with nothing after it, so it
  // counts as invalid alone and code point 2 starts at byte 2.
  const Case cases[] = {
      {"", U"", 0},
      {"ab", U"ab", 2},
      {"ğü😀", U"ğü😀", 4},
      {"a\xff\xc3", U"a\uFFFD\uFFFD", 2},  // each invalid byte is one U+FFFD
      {"😀", U"😀", 4},                      // past the end: the length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(to_utf32(c.in), c.runes);
    EXPECT_EQ(rune_count(c.in), c.runes.size());
    EXPECT_EQ(rune_offset(c.in, 2), c.offset_of_2);
    // Only valid text comes back unchanged: an invalid byte returns as the three bytes of U+FFFD.
    if (valid_utf8(c.in)) {
      EXPECT_EQ(to_utf8(c.runes), c.in);
    }
  }
  EXPECT_EQ(to_utf8(U"a\uFFFD"), "a\xef\xbf\xbd");
}

TEST(HtmlEscape, EveryCharacterThatEndsTextOrAnAttribute) {
  struct Case {
    std::string in, want;
  };
  // The "&amp;" row shows that text already escaped is escaped once more, so callers escape
  // exactly once.
  const Case cases[] = {
      {"plain é", "plain é"},
      {"<b>a & b</b>", "&lt;b&gt;a &amp; b&lt;/b&gt;"},
      {"\"x\" 'y'", "&#34;x&#34; &#39;y&#39;"},
      {"&amp;", "&amp;amp;"},
      {"</script>", "&lt;/script&gt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.want) << c.in;
  std::string out = "kept ";
  append_html_escaped(out, "<");
  EXPECT_EQ(out, "kept &lt;");
}

TEST(SplitLines, EdgesKeepEmptyLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("a"), V{"a"});
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\n"), (V{"a", ""}));
}

}  // namespace
}  // namespace morvalix::text
