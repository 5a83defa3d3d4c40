/*
 * Pins how Range headers and HTTP dates are parsed, calling parseRange and parseHTTPDate directly
 * without a file or a request.
 */
#include <gtest/gtest.h>

#include "server/internal/httpapi/repoapi/repoapi.h"

namespace morvalix::httpapi::repoapi {
namespace {

TEST(RawRange, ParsedAgainstTheSize) {
  struct Case {
    std::string_view header;
    std::vector<ByteRange> want;
    // Null means the header must parse and give the wanted ranges; otherwise the error must match
    // this sentinel.
    const Sentinel* err = nullptr;
  };
  const Case cases[] = {
      {"", {}},
      {"bytes=0-9", {{0, 10}}},
      {"bytes=5-", {{5, 95}}},
      {"bytes=-10", {{90, 10}}},
      {"bytes=-500", {{0, 100}}},
      {"bytes=90-999", {{90, 10}}},
      {"bytes= 0-0 , 2-3,", {{0, 1}, {2, 2}}},
      {"bytes=999999-,0-1", {{0, 2}}},  // the part past the end is passed over
      {"bytes=999999-", {}, &ErrNoOverlap},
      {"bytes=100-", {}, &ErrNoOverlap},
      {"items=0-1", {}, &ErrInvalidRange},
      {"bytes=5", {}, &ErrInvalidRange},
      {"bytes=9-5", {}, &ErrInvalidRange},
      {"bytes=-", {}, &ErrInvalidRange},
      {"bytes=a-b", {}, &ErrInvalidRange},
      {"bytes=--5", {}, &ErrInvalidRange},
  };
  for (const Case& c : cases) {
    // The size is fixed at 100, so the last valid offset is 99: "100-" already misses the file,
    // while "90-999" is cut to 10 bytes.
    auto got = parseRange(c.header, 100);
    if (c.err != nullptr) {
      ASSERT_FALSE(got) << c.header;
      EXPECT_TRUE(got.error().is(*c.err)) << c.header << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.header << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.header;
  }
}

TEST(RawRange, HTTPDatesInTheirThreeForms) {
  // All three spellings name the same instant, so they must give the same number of seconds.
  for (const char* d : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parseHTTPDate(d), 784111777) << d;
  }
  EXPECT_EQ(parseHTTPDate("yesterday"), std::nullopt);
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
}

}  // namespace
}  // namespace morvalix::httpapi::repoapi
