// The application's icon as the page chooses it: a PNG image set on the
// window "main" and as every window's default, or, for no bytes, the
// program's own icon set (app_icon) again. The icon is replaced on the process's main thread
// (GTK's); a call from another thread hands the job to it and waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error/error.h"

namespace morvalix::desktop::dock_icon {

inline constexpr Sentinel ErrTooLarge{"dock_icon_too_large"};
inline constexpr Sentinel ErrNotPng{"dock_icon_not_png"};
inline constexpr Sentinel ErrDispatchFailed{"dock_icon_dispatch_failed"};

inline constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

// The command: size first, then the PNG signature, then set.
Result<void> set_dock_icon(std::span<const std::uint8_t> png);

// Decodes the image and sets it (empty: the program's own icons again).
Result<void> set(std::span<const std::uint8_t> png);

}  // namespace morvalix::desktop::dock_icon
