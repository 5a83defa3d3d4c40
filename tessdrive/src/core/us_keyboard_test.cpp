#include "tessdrive/src/core/us_keyboard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessdrive/src/core/hid_keycodes.h"

namespace morvalix::tessdrive::core {
namespace {

TEST(USKeyboard, TypesTheKeysOfAUSKeyboard) {
  struct Case {
    const char* text;
    std::optional<std::vector<HIDKey>> keys;  // none: unsupported_text
    TextDecision decision;
  } cases[] = {
      {"a", {{{4, false}}}, TextDecision::hid},
      {"A", {{{4, true}}}, TextDecision::hid},
      {"1", {{{30, false}}}, TextDecision::hid},
      {"!", {{{30, true}}}, TextDecision::hid},
      {"9", {{{38, false}}}, TextDecision::hid},
      {"0", {{{39, false}}}, TextDecision::hid},
      {")", {{{39, true}}}, TextDecision::hid},
      {"z?~", {{{29, false}, {56, true}, {53, true}}}, TextDecision::hid},
      {"\n", {{{40, false}}}, TextDecision::hid},
      {"\t", {{{43, false}}}, TextDecision::hid},
      {" ", {{{44, false}}}, TextDecision::hid},
      {"Hi", {{{11, true}, {12, false}}}, TextDecision::hid},
      {"", {std::vector<HIDKey>{}}, TextDecision::hid},
      {"\r", std::nullopt, TextDecision::paste},
      {"\r\n", std::nullopt, TextDecision::paste},
      {"a\x7f", std::nullopt, TextDecision::paste},
      {"\xc3\xa9", std::nullopt, TextDecision::paste},        // e with acute as one scalar
      {"e\xcc\x81", std::nullopt, TextDecision::paste},       // e and a combining acute: one character
      {"\xc2\xa0", std::nullopt, TextDecision::paste},        // no-break space
      {"\xf0\x9f\x98\x80", std::nullopt, TextDecision::paste},  // an emoji
      {"ab\xc3\xbc", std::nullopt, TextDecision::paste},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto keys = USKeyboard::events(c.text);
    if (c.keys) {
      ASSERT_TRUE(keys);
      EXPECT_EQ(*keys, *c.keys);
    } else {
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().number, -32003);
      EXPECT_EQ(keys.error().message, "unsupported_text");
    }
    EXPECT_EQ(USKeyboard::decision(c.text), c.decision);
  }
}

TEST(USKeyboard, CoversNinetySevenCharactersOnUsagesFourToFiftySix) {
  int typable = 0;
  for (char32_t c = 0; c < 0x80; ++c) {
    std::string s(1, static_cast<char>(c));
    if (auto k = USKeyboard::key(s)) {
      ++typable;
      EXPECT_GE(k->code, 4u);
      EXPECT_LE(k->code, 56u);
      EXPECT_NE(k->code, 41u);
      EXPECT_NE(k->code, 42u);
      EXPECT_NE(k->code, 50u);
    }
  }
  EXPECT_EQ(typable, 97);
  // A character of more than one scalar has no key, even when its first has.
  EXPECT_EQ(USKeyboard::key("e\xcc\x81"), std::nullopt);
  EXPECT_EQ(USKeyboard::key("\r\n"), std::nullopt);
  EXPECT_EQ(USKeyboard::key(""), std::nullopt);
}

TEST(HIDKeycodes, MapsUsagesAsTheKernelDoes) {
  struct Case {
    std::uint32_t usage;
    std::optional<std::uint32_t> code;
  } cases[] = {
      {4, 30},     // a
      {25, 47},    // v
      {29, 44},    // z
      {39, 11},    // 0
      {40, 28},    // enter
      {56, 53},    // slash
      {128, 115},  // volume up
      {129, 114},  // volume down
      {224, 29},   // left control
      {225, 42},   // left shift
      {226, 56},   // left alt
      {227, 29},   // left GUI arrives as control
      {231, 97},   // right GUI as right control
      {0, std::nullopt},
      {130, std::nullopt},
      {256, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    EXPECT_EQ(input_code(c.usage), c.code);
  }
  EXPECT_EQ(x_keycode(30), 38);  // "a" under the evdev keymap
}

}  // namespace
}  // namespace morvalix::tessdrive::core
