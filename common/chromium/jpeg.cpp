/*
 * Finds a JPEG's pixel size by stepping over marker segments to the start of frame, and gives
 * nothing when the bytes run out or break the pattern.
 */
#include "common/chromium/jpeg.h"

namespace morvalix::chromium {

std::optional<std::pair<int, int>> JPEGSize(std::string_view j) {
  if (j.size() < 4 || static_cast<unsigned char>(j[0]) != 0xFF || static_cast<unsigned char>(j[1]) != 0xD8) return {};
  std::size_t i = 2;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(j[k]); };
  while (i + 4 <= j.size()) {
    if (byte(i) != 0xFF) return {};
    const unsigned char marker = byte(i + 1);
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    const std::size_t len = (std::size_t{byte(i + 2)} << 8) | byte(i + 3);
    // Start of frame: baseline, extended, progressive, lossless (not DHT, JPG, DAC).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (i + 9 > j.size()) return {};
      // Height is stored before width, so the pair swaps them.
      const int h = (byte(i + 5) << 8) | byte(i + 6);
      const int w = (byte(i + 7) << 8) | byte(i + 8);
      return std::pair{w, h};
    }
    // The length counts its own two bytes but not the marker's: a segment at 2 with length 16
    // leads to 20.
    i += 2 + len;
  }
  return {};
}

}  // namespace morvalix::chromium
