// The one road of an image to the local server: read a file within the clip
// size limit and post its bytes as a clip. Both block; any thread but the
// window's. No state between calls.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error/error.h"

namespace morvalix::desktop::clips {

inline constexpr Sentinel ErrNetwork{"network"};
inline constexpr Sentinel ErrGeneric{"generic"};
inline constexpr Sentinel ErrClipTooLarge{"clip_too_large"};
inline constexpr Sentinel ErrScreenshotReadFailed{"screenshot_read_failed"};

inline constexpr const char* kKindScreenshot = "screenshot";
inline constexpr const char* kKindCopied = "copied";

// The server's own limit on a clip's body.
inline constexpr std::size_t kMaxClipBytes = 10'485'760;
inline constexpr std::chrono::milliseconds kUploadLimit{30'000};

// The clip record the server answers (passed through, not read, its members
// in the server's order), the
// server's "code" on a refusal ("generic" without one), "network" when the
// answer does not come or is not JSON, or the connection file's code.
Result<nlohmann::ordered_json> upload(const std::string& bytes, std::string_view kind);
// The same with another time limit for the whole request.
Result<nlohmann::ordered_json> upload(const std::string& bytes, std::string_view kind, std::chrono::milliseconds limit);

// The file's bytes; "clip_too_large" for anything but a regular file within
// the limit, "screenshot_read_failed" when it cannot be opened or read.
Result<std::string> read_image(const std::filesystem::path& path);

}  // namespace morvalix::desktop::clips
