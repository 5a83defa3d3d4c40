// Text typed as key presses of a US keyboard: one key per character, with or
// without the left shift key. Knows nothing of a layout the device may have
// set; it always gives the usages of the US positions. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tessdrive/src/core/rpc_failure.h"

namespace morvalix::tessdrive::core {

// A usage of the HID Keyboard/Keypad page: the key's position, not a character.
struct HIDKey {
  std::uint32_t code = 0;
  bool shift = false;  // pressed with the left shift key (225) held
  bool operator==(const HIDKey&) const = default;
};

enum class TextDecision { hid, paste };

namespace USKeyboard {

// The key of one character (one extended grapheme cluster, in UTF-8); none
// for anything but a single scalar of the 97 the keyboard types.
std::optional<HIDKey> key(std::string_view character);
// One key per character in text order; unsupported_text at the first
// character without one, naming neither the character nor its place.
RPCResult<std::vector<HIDKey>> events(std::string_view text);
// hid when every character has a key (the empty text too), else paste.
TextDecision decision(std::string_view text);

}  // namespace USKeyboard

}  // namespace morvalix::tessdrive::core
