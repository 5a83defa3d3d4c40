// A screenshot the user takes on demand, made a clip. The screenshot program
// (morvalix-screenshot beside the desktop) lets the user pick a region and
// writes it to the path it is given; it writes nothing and says nothing when
// the user cancels, and explains itself on standard error when it fails.
// Blocks as long as the user takes; a worker thread's call, never the window's.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/error/error.h"

namespace morvalix::desktop::clips {

inline constexpr Sentinel ErrScreenshotFailed{"screenshot_failed"};

// The clip record, nothing when the user cancelled, or the failure's code
// (the reader's and the upload's pass through). Every capture gets a fresh
// private folder, gone again on every way out.
Result<std::optional<nlohmann::ordered_json>> capture(const std::filesystem::path& program);

}  // namespace morvalix::desktop::clips
