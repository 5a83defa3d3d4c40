#include "tessdrive/src/core/us_keyboard.h"

#include <array>
#include <utility>

#include "common/text/text.h"

namespace morvalix::tessdrive::core {

namespace {

constexpr std::array<std::pair<char32_t, std::uint32_t>, 14> kPunctuation = {{
    {U'\n', 40}, {U'\t', 43}, {U' ', 44}, {U'-', 45}, {U'=', 46}, {U'[', 47}, {U']', 48},
    {U'\\', 49}, {U';', 51}, {U'\'', 52}, {U'`', 53}, {U',', 54}, {U'.', 55}, {U'/', 56},
}};
constexpr std::array<char32_t, 21> kShifted = {U'!', U'@', U'#', U'$', U'%', U'^', U'&', U'*', U'(', U')', U'_',
                                               U'+', U'{', U'}', U'|', U':', U'"', U'~', U'<', U'>', U'?'};
constexpr std::array<std::uint32_t, 21> kShiftedCodes = {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 45,
                                                         46, 47, 48, 49, 51, 52, 53, 54, 55, 56};

std::optional<HIDKey> scalar_key(char32_t c) {
  if (c >= U'a' && c <= U'z') return HIDKey{static_cast<std::uint32_t>(c) - 93, false};
  if (c >= U'A' && c <= U'Z') return HIDKey{static_cast<std::uint32_t>(c) - 61, true};
  if (c >= U'1' && c <= U'9') return HIDKey{static_cast<std::uint32_t>(c) - 19, false};
  if (c == U'0') return HIDKey{39, false};
  for (const auto& [ch, code] : kPunctuation) {
    if (ch == c) return HIDKey{code, false};
  }
  for (std::size_t i = 0; i < kShifted.size(); ++i) {
    if (kShifted[i] == c) return HIDKey{kShiftedCodes[i], true};
  }
  return std::nullopt;
}

// Every key is an ASCII scalar, and the only grapheme cluster of more than
// one ASCII scalar is CR LF, whose CR has none: a text can be typed exactly
// when each of its scalars has a key, and its characters are then its
// scalars. Calls `fn` with each scalar (none for an invalid byte) until it
// returns false.
template <class F>
void each_scalar(std::string_view text, F fn) {
  for (std::size_t i = 0; i < text.size();) {
    const auto rune = text::decode_rune(text, i);
    if (!fn(rune.valid ? scalar_key(rune.cp) : std::nullopt)) return;
    i += static_cast<std::size_t>(rune.len);
  }
}

}  // namespace

namespace USKeyboard {

std::optional<HIDKey> key(std::string_view character) {
  if (character.empty()) return std::nullopt;
  const auto rune = text::decode_rune(character, 0);
  if (!rune.valid || static_cast<std::size_t>(rune.len) != character.size()) return std::nullopt;
  return scalar_key(rune.cp);
}

RPCResult<std::vector<HIDKey>> events(std::string_view text) {
  std::vector<HIDKey> out;
  bool typable = true;
  each_scalar(text, [&](std::optional<HIDKey> k) {
    if (!k) {
      typable = false;
      return false;
    }
    out.push_back(*k);
    return true;
  });
  if (!typable) return refuse(HelperCode::unsupportedText);
  return out;
}

TextDecision decision(std::string_view text) {
  bool typable = true;
  each_scalar(text, [&](std::optional<HIDKey> k) {
    typable = k.has_value();
    return typable;
  });
  return typable ? TextDecision::hid : TextDecision::paste;
}

}  // namespace USKeyboard

}  // namespace morvalix::tessdrive::core
