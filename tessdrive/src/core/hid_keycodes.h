// The kernel's translation of HID keyboard usages into Linux input codes, the
// one a USB keyboard gets from hid-input. An X server with the evdev keymap
// (Xvfb's) names each code's key as X keycode code + 8.
#pragma once

#include <cstdint>
#include <optional>

namespace morvalix::tessdrive::core {

// KEY_HOMEPAGE, KEY_SCREENLOCK and KEY_POWER: the keys the hardware buttons
// home, lock and side stand for.
inline constexpr std::uint32_t kInputHomePage = 172;
inline constexpr std::uint32_t kInputScreenLock = 152;
inline constexpr std::uint32_t kInputPower = 116;

// The Linux input code of usage `usage`; none for a usage the kernel leaves
// unmapped. Left and right GUI give Control, so that Command-V pastes in a
// Linux app.
std::optional<std::uint32_t> input_code(std::uint32_t usage);
// The X keycode of a Linux input code under the evdev keymap.
constexpr std::uint8_t x_keycode(std::uint32_t input_code) { return static_cast<std::uint8_t>(input_code + 8); }

}  // namespace morvalix::tessdrive::core
