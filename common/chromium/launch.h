// The start shared by Temp and the pool; internal to this package.
#pragma once

#include "common/chromium/chrome.h"

namespace morvalix::chromium::chrome {

// The switches of a headless, quiet browser on the DevTools pipe.
std::vector<std::string> ChromeArgs(const std::filesystem::path& profile, const LaunchOptions& opts);

// Starts `exe` on `profile` and waits until it answers; the profile is
// removed on failure and by Close when `remove_profile` is set.
Result<std::unique_ptr<Process>> Launch(const Context& ctx, const std::string& exe,
                                        const std::filesystem::path& profile, bool remove_profile,
                                        const LaunchOptions& opts);

}  // namespace morvalix::chromium::chrome
