#include "common/chromium/jpeg.h"

#include <string>

#include <gtest/gtest.h>

namespace morvalix::chromium {
namespace {

TEST(ChromiumJPEG, SizeFromTheStartOfFrame) {
  // SOI, an APP0 segment of 16 bytes, then a baseline SOF0 of 17 x 9 pixels.
  std::string j = "\xFF\xD8\xFF\xE0";
  j += std::string("\x00\x10", 2) + std::string(14, 'J');
  j += std::string("\xFF\xC0\x00\x11\x08\x00\x09\x00\x11\x03", 10);
  auto size = JPEGSize(j);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair{17, 9}));
  EXPECT_FALSE(JPEGSize("\x89PNG\r\n"));
  EXPECT_FALSE(JPEGSize(j.substr(0, 22)));
}

}  // namespace
}  // namespace morvalix::chromium
