#pragma once

#include <filesystem>

#include "tessdrive/src/device/device_layer.h"

namespace morvalix::tessdrive::device {

// The frame as a PNG file in place of `path`, written whole beside it and
// renamed over it, so a reader never sees a part and no temporary stays.
Result<void> write_png(const std::filesystem::path& path, const Frame& frame);

}  // namespace morvalix::tessdrive::device
