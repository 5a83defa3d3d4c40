// Images for the clip tests and benchmark, encoded with libpng and
// libjpeg-turbo. Pixels follow `seed`, so different seeds give different
// bytes; uniform rows keep even the largest allowed images tiny.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvalix::clips::imagetest {

// An 8-bit RGB PNG; `flat` makes every pixel the same (gray), which
// compresses the largest sizes to a few kilobytes.
std::string PNG(std::uint32_t width, std::uint32_t height, int seed = 0, bool flat = false);

// A baseline RGB JPEG.
std::string JPEG(std::uint32_t width, std::uint32_t height, int seed = 0);

// A PNG whose header claims width x height and whose image data is absent:
// enough for a check that must refuse it from the header alone.
std::string PNGHeader(std::uint32_t width, std::uint32_t height);

// The PNG with one more ancillary text chunk before its end, so the bytes
// (and the hash) differ while the pixels stay.
std::string WithText(std::string_view png, std::string_view text);

}  // namespace morvalix::clips::imagetest
