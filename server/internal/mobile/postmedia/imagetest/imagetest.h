// Images for the post preview tests, made with the libraries that decode
// them, and a reader of the JPEG a preview answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvalix::mobile::postmedia::imagetest {

// An 8-bit RGBA PNG, every pixel (r, g, b, a).
std::string RGBA(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                 std::uint8_t a);

// A GIF whose first frame is width x height of one palette colour
// (r, g, b), followed by a second frame of another colour; `transparent`
// makes the first frame's colour the transparent one.
std::string GIF(std::uint16_t width, std::uint16_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                bool transparent = false);

// A decoded JPEG: its size and RGB pixels, row by row.
struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
  // The pixel at (x, y): r, g, b.
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return rgb.data() + (y * width + x) * 3; }
};
// Nothing when the bytes are not a whole JPEG.
std::optional<Decoded> DecodeJPEG(std::string_view jpeg);

}  // namespace morvalix::mobile::postmedia::imagetest
