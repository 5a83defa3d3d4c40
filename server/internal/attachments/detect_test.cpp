/*
 * Checks Detect with a table of contents and declarations, then at the edges of the size limits.
 * The table pairs small samples with matching, conflicting, vague and malformed declarations and
 * compares both kind and media type. The second test pads a sample of each kind up to its limit
 * and then one byte past it.
 */
#include <gtest/gtest.h>

#include "server/internal/attachments/attachments.h"

namespace morvalix::attachments {
namespace {

// The length is given because the sample holds zero bytes, which would end a plain C string: 8
// signature bytes, 4 length bytes and the 4 of IHDR.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kJPEG("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);
const std::string kWebP("RIFF\x24\0\0\0WEBPVP8 ", 16);
// The bytes after the second percent sign are not valid UTF-8, so this sample passes only if the
// signature is tried before the text check.
const std::string kPDF = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
// Non-ASCII characters show that text means valid UTF-8, not just ASCII.
const std::string kText = "# Notes\nplain text — ünïcode\n";

TEST(Detect, DeclaredAgainstSniffed) {
  struct Case {
    std::string name, data, declared;
    Detected want;  // empty kind: refused as unsupported
  };
  // A malformed declaration is ignored, not refused: in "image/jpeg;;" no key follows the first
  // semicolon, so the PNG is accepted, while a well-formed "image/jpeg" on the same bytes is
  // refused.
  const Case cases[] = {
      {"png undeclared", kPNG, "", {"image", "image/png"}},
      {"png as octet-stream", kPNG, "application/octet-stream", {"image", "image/png"}},
      {"png declared png with parameter", kPNG, "IMAGE/PNG; q=1", {"image", "image/png"}},
      {"png declared jpeg", kPNG, "image/jpeg", {}},
      {"png declared text", kPNG, "text/plain", {}},
      {"png with an unparsable declaration", kPNG, "image/jpeg;;", {"image", "image/png"}},
      {"jpeg", kJPEG, "image/jpeg", {"image", "image/jpeg"}},
      {"gif87a", "GIF87a....", "", {"image", "image/gif"}},
      {"gif89a", "GIF89a....", "image/gif", {"image", "image/gif"}},
      {"webp", kWebP, "", {"image", "image/webp"}},
      {"riff that is not webp", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "", {}},
      {"pdf", kPDF, "application/pdf", {"pdf", "application/pdf"}},
      {"pdf as octet-stream", kPDF, "application/octet-stream", {"pdf", "application/pdf"}},
      {"pdf after white space is not a pdf", " %PDF-1.7\n", "", {"text", "text/plain"}},
      {"text declared pdf", kText, "application/pdf", {}},
      {"text declared image", kText, "image/png", {}},
      {"text undeclared", kText, "", {"text", "text/plain"}},
      {"markdown with charset", kText, "text/markdown; charset=utf-8", {"text", "text/markdown"}},
      {"markdown quoted parameter", kText, "Text/Markdown; charset=\"utf-8\"", {"text", "text/markdown"}},
      {"json", "{\"a\":1}", "application/json", {"text", "application/json"}},
      {"shell", "echo hi\n", "application/x-sh", {"text", "application/x-sh"}},
      {"other application type", "x = 1\n", "application/x-python", {"text", "text/plain"}},
      {"octet-stream text", kText, "application/octet-stream", {"text", "text/plain"}},
      {"bad declaration", kText, "text/", {"text", "text/plain"}},
      {"duplicate parameter", kText, "text/csv; a=1; A=2", {"text", "text/plain"}},
      {"zero byte", std::string("abc\0def", 7), "", {}},
      {"zero byte declared text", std::string("abc\0def", 7), "text/plain", {}},
      {"invalid utf-8", "caf\xE9", "text/plain", {}},
      {"utf-16 bom", std::string("\xFF\xFEh\0i\0", 6), "", {}},
      {"zip", std::string("PK\x03\x04\x14\0\0\0", 8), "", {}},
  };
  for (const auto& c : cases) {
    auto got = Detect(c.data, c.declared);
    // An empty kind marks a refusal, since a successful result has one of the three kinds.
    if (c.want.kind.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().is(ErrUnsupported)) << c.name;
      EXPECT_EQ(got.error().message(), "attachment type unsupported");
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(Detect, SizeLimitsAreInclusive) {
  struct Case {
    std::string head;
    std::int64_t limit;
  };
  // The empty head gives a file of letters alone, which is taken as text.
  const Case cases[] = {{"", kTextLimit}, {kPNG, kImageLimit}, {kPDF, kPDFLimit}};
  EXPECT_EQ(kTextLimit, 1048576);
  EXPECT_EQ(kImageLimit, 10485760);
  EXPECT_EQ(kPDFLimit, 20971520);
  for (const auto& c : cases) {
    std::string data = c.head;
    // Padding goes after the head, so the signature stays at the start and the kind does not
    // change with the size.
    data.resize(static_cast<std::size_t>(c.limit), 'a');
    EXPECT_TRUE(Detect(data, "")) << c.limit;
    // One byte over the limit is enough to be refused.
    data.push_back('a');
    auto r = Detect(data, "");
    ASSERT_FALSE(r) << c.limit;
    EXPECT_TRUE(r.error().is(ErrTooLarge));
    EXPECT_EQ(r.error().message(), "attachment too large");
  }
}

}  // namespace
}  // namespace morvalix::attachments
