// jpeg: what a screenshot's header says before any pixel is decoded.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace morvalix::chromium {

// The width and height in a JPEG's start-of-frame marker.
std::optional<std::pair<int, int>> JPEGSize(std::string_view jpeg);

}  // namespace morvalix::chromium
