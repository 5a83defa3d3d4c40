/*
 * Runs whole request bodies through read_multipart and single header values through the two
 * helpers, comparing results only. The first test is table driven: each row holds a Content-Type,
 * a body and either the file wanted or a refusal. The second pins how a header value is split into
 * its media type and parameters.
 */
#include "server/internal/httpapi/threadapi/upload.h"

#include <gtest/gtest.h>

namespace morvalix::httpapi::threadapi {
namespace {

TEST(ThreadAPIUpload, ReadsTheFilePartOfAFormBody) {
  // The content ends in \r\n--x, which matches the delimiter \r\n--XyZ up to the dashes and then
  // differs. A reader that cut at any line end and dash pair would return 8 of these 13 bytes.
  const std::string png("\x89PNG\r\n\x1a\n\r\n--x", 13);  // bytes that look like a line end and a dash pair
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    bool ok;
    UploadFile want;
  };
  const std::string ct = "multipart/form-data; boundary=XyZ";
  const Case cases[] = {
      {"one file part", ct,
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"shot.png\"\r\n"
       "Content-Type: image/png\r\n\r\n" +
           png + "\r\n--XyZ--\r\n",
       true, {"shot.png", "image/png", png}},
      {"preamble, a field before the file, quoted boundary", "multipart/form-data; boundary=\"XyZ\"",
       "ignored preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--XyZ\r\n"
       "content-disposition: form-data; name=\"upload\"; filename=\"a \\\"b\\\".txt\"\r\n\r\n"
       "text body\r\n--XyZ--",
       true, {"a \"b\".txt", "", "text body"}},
      {"the part named file wins over an earlier file", ct,
       "--XyZ\r\nContent-Disposition: form-data; name=\"other\"; filename=\"1.txt\"\r\n\r\none\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"2.txt\"\r\n\r\ntwo\r\n--XyZ--\r\n",
       true, {"2.txt", "", "two"}},
      {"no boundary", "multipart/form-data", "--XyZ\r\n\r\nx\r\n--XyZ--", false, {}},
      {"no file part", ct, "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--XyZ--\r\n", false,
       {}},
      {"unterminated part", ct, "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nabc",
       false, {}},
      {"wrong boundary", ct, "--Other\r\n\r\nx\r\n--Other--", false, {}},
  };
  for (const auto& c : cases) {
    auto got = read_multipart(c.content_type, c.body);
    // Fatal on purpose: the lines below use either the value or the error of got, so the outcome
    // has to match c.ok first.
    ASSERT_EQ(got.has_value(), c.ok) << c.name << (got ? "" : ": " + got.error().message());
    if (!c.ok) {
      EXPECT_TRUE(got.error().is(ErrUploadInvalid)) << c.name;
      continue;
    }
    EXPECT_EQ(got->name, c.want.name) << c.name;
    EXPECT_EQ(got->mime, c.want.mime) << c.name;
    EXPECT_EQ(got->data, c.want.data) << c.name;
  }
}

TEST(ThreadAPIUpload, MediaTypeAndParameters) {
  EXPECT_EQ(media_type(" Multipart/Form-Data ; boundary=a"), "multipart/form-data");
  EXPECT_EQ(media_type(""), "");
  // The semicolon inside the quotes belongs to the value. Splitting at every semicolon would break
  // "a;b" in two and lose the name checked on the next line.
  EXPECT_EQ(header_param("form-data; name=\"a;b\"; filename=x.txt", "filename"), "x.txt");
  EXPECT_EQ(header_param("form-data; name=\"a;b\"; filename=x.txt", "name"), "a;b");
  EXPECT_FALSE(header_param("form-data; name=a", "filename").has_value());
}

}  // namespace
}  // namespace morvalix::httpapi::threadapi
