/*
 * Wraps generated images as base64 in the "data" member of a JSON answer, passes them through
 * ScaleScreenshot and reads the outcome back with JPEGSize. One table checks the scaled sizes and
 * that small shots keep their bytes; the other checks that unusable input ends in
 * ErrScreenshotFailed. The base64 helpers are the tests' own, since those of the code under test
 * are local to its file.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "server/internal/browser/nativehost/nativehost.h"
#include "server/internal/clips/imagetest/imagetest.h"

namespace morvalix::browser::nativehost {
namespace {

std::string b64(std::string_view in) {
  std::string out((in.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unb64(std::string_view in) {
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  std::size_t pad = 0;
  for (auto it = in.rbegin(); it != in.rend() && *it == '=' && pad < 2; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string result(std::string_view image) { return R"({"data":")" + b64(image) + "\"}"; }

// A small JPEG whose frame header claims another size: what a header check
// must refuse before it decodes anything.
std::string claiming(std::uint16_t width, std::uint16_t height) {
  std::string j = clips::imagetest::JPEG(8, 8);
  // The baseline frame marker is followed by two length bytes and one precision byte, so the
  // height starts at offset 5 and the width at 7, high byte first: 5000 is stored as 0x13, 0x88.
  auto at = j.find("\xFF\xC0");
  EXPECT_NE(at, std::string::npos);
  j[at + 5] = static_cast<char>(height >> 8);
  j[at + 6] = static_cast<char>(height & 0xFF);
  j[at + 7] = static_cast<char>(width >> 8);
  j[at + 8] = static_cast<char>(width & 0xFF);
  return j;
}

TEST(NativeHostScreenshot, LargeShotsAreScaledToTheLongerSideAndSmallOnesPassUnchanged) {
  struct Case {
    int width, height;
    int want_width, want_height;
  };
  // The short side rounds down: 1280 * 1280 / 2000 is 819. 1281x1 is just past the limit and its
  // height is held at 1, while 1280x1280 sits on the limit and is left alone.
  const Case cases[] = {
      {2560, 1000, 1280, 500}, {1280, 2000, 819, 1280}, {1000, 800, 1000, 800}, {1280, 1280, 1280, 1280},
      {1281, 1, 1280, 1},     {4096, 4096, 1280, 1280},
  };
  for (const auto& c : cases) {
    const std::string in = result(clips::imagetest::JPEG(c.width, c.height, 1));
    auto out = ScaleScreenshot(in);
    ASSERT_TRUE(out) << c.width << "x" << c.height << ": " << out.error().message();
    auto v = json::Value::parse(*out);
    // The inputs have "data" as their sole member, so this holds for passed and scaled answers
    // alike.
    ASSERT_TRUE(v.is_object() && v.size() == 1 && v["data"].is_string()) << *out;
    auto size = JPEGSize(unb64(v["data"].get<std::string>()));
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::make_pair(c.want_width, c.want_height)) << c.width << "x" << c.height;
    if (std::max(c.width, c.height) <= kScreenshotSide) {
      EXPECT_EQ(*out, in) << "byte-identical";
    }
  }
}

TEST(NativeHostScreenshot, WhatCannotBeCheckedOrIsTooLargeFails) {
  // 4097x4097 is just past the pixel bound, as 4096x4096 is accepted by the test above. The
  // truncated shot is 2000 wide, so it cannot pass unchanged on its header alone.
  const std::pair<std::string, std::string> cases[] = {
      {"png", result(clips::imagetest::PNG(100, 100))},
      {"5000x5000 by its header", result(claiming(5000, 5000))},
      {"4097x4097 by its header", result(claiming(4097, 4097))},
      {"zero width", result(claiming(0, 10))},
      {"truncated", result(clips::imagetest::JPEG(2000, 100).substr(0, 600))},
      {"not base64", R"({"data":"***"})"},
      {"no data", R"({"format":"jpeg"})"},
      {"data not text", R"({"data":7})"},
      {"no object", "[]"},
  };
  for (const auto& [name, in] : cases) {
    auto out = ScaleScreenshot(in);
    ASSERT_FALSE(out) << name;
    EXPECT_TRUE(out.error().is(ErrScreenshotFailed)) << name << ": " << out.error().message();
  }
  // The same header that ScaleScreenshot refuses is still measured, because JPEGSize sets no
  // bound.
  auto size = JPEGSize(claiming(5000, 5000));
  ASSERT_TRUE(size) << "the header alone is read";
  EXPECT_EQ(*size, std::make_pair(5000, 5000));
}

}  // namespace
}  // namespace morvalix::browser::nativehost
