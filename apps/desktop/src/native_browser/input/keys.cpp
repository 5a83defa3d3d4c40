/*
 * Turns a hardware keycode and a GDK keyval into the Key a web page expects. The two inputs are
 * looked up separately: the keycode gives the physical side (code and windows) from kPlaces, and
 * the keyval gives the meaning (key and text) from kNamed or, failing that, from Unicode. Because
 * the keyval already reflects the layout and modifiers, the same place can report different keys
 * while its code stays the same. The tables are constant and no state is kept between calls.
 */
#include <gdk/gdk.h>

#include <array>
#include <cstring>

#include "apps/desktop/src/native_browser/input/input.h"

namespace morvalix::desktop::native_browser::input {

namespace {

// A key's place on the keyboard: its X keycode (the evdev code plus 8), its
// DOM code and its Windows virtual key code, on the US layout's places.
struct Place {
  // The value the search in key_of compares; the table holds each keycode once, so the first match
  // is the only one.
  std::uint16_t keycode;
  const char* code;
  // Not unique: both Shift places have 0x10 and both Enter places 0x0D, so only code tells left
  // from right or main from numpad.
  int windows;
};

// The size is written out and filled exactly. A row added needs the number raised, and a row
// removed without lowering it leaves a zeroed row with a null code that keycode 0 would match.
constexpr std::array<Place, 100> kPlaces{{
    {9, "Escape", 0x1B},        {10, "Digit1", 0x31},       {11, "Digit2", 0x32},       {12, "Digit3", 0x33},
    {13, "Digit4", 0x34},       {14, "Digit5", 0x35},       {15, "Digit6", 0x36},       {16, "Digit7", 0x37},
    {17, "Digit8", 0x38},       {18, "Digit9", 0x39},       {19, "Digit0", 0x30},       {20, "Minus", 0xBD},
    {21, "Equal", 0xBB},        {22, "Backspace", 0x08},    {23, "Tab", 0x09},          {24, "KeyQ", 0x51},
    {25, "KeyW", 0x57},         {26, "KeyE", 0x45},         {27, "KeyR", 0x52},         {28, "KeyT", 0x54},
    {29, "KeyY", 0x59},         {30, "KeyU", 0x55},         {31, "KeyI", 0x49},         {32, "KeyO", 0x4F},
    {33, "KeyP", 0x50},         {34, "BracketLeft", 0xDB},  {35, "BracketRight", 0xDD}, {36, "Enter", 0x0D},
    {37, "ControlLeft", 0x11},  {38, "KeyA", 0x41},         {39, "KeyS", 0x53},         {40, "KeyD", 0x44},
    {41, "KeyF", 0x46},         {42, "KeyG", 0x47},         {43, "KeyH", 0x48},         {44, "KeyJ", 0x4A},
    {45, "KeyK", 0x4B},         {46, "KeyL", 0x4C},         {47, "Semicolon", 0xBA},    {48, "Quote", 0xDE},
    {49, "Backquote", 0xC0},    {50, "ShiftLeft", 0x10},    {51, "Backslash", 0xDC},    {52, "KeyZ", 0x5A},
    {53, "KeyX", 0x58},         {54, "KeyC", 0x43},         {55, "KeyV", 0x56},         {56, "KeyB", 0x42},
    {57, "KeyN", 0x4E},         {58, "KeyM", 0x4D},         {59, "Comma", 0xBC},        {60, "Period", 0xBE},
    {61, "Slash", 0xBF},        {62, "ShiftRight", 0x10},   {63, "NumpadMultiply", 0x6A}, {64, "AltLeft", 0x12},
    {65, "Space", 0x20},        {66, "CapsLock", 0x14},     {67, "F1", 0x70},           {68, "F2", 0x71},
    {69, "F3", 0x72},           {70, "F4", 0x73},           {71, "F5", 0x74},           {72, "F6", 0x75},
    {73, "F7", 0x76},           {74, "F8", 0x77},           {75, "F9", 0x78},           {76, "F10", 0x79},
    {77, "NumLock", 0x90},      {79, "Numpad7", 0x67},      {80, "Numpad8", 0x68},      {81, "Numpad9", 0x69},
    {82, "NumpadSubtract", 0x6D}, {83, "Numpad4", 0x64},    {84, "Numpad5", 0x65},      {85, "Numpad6", 0x66},
    {86, "NumpadAdd", 0x6B},    {87, "Numpad1", 0x61},      {88, "Numpad2", 0x62},      {89, "Numpad3", 0x63},
    {90, "Numpad0", 0x60},      {91, "NumpadDecimal", 0x6E}, {95, "F11", 0x7A},         {96, "F12", 0x7B},
    {104, "NumpadEnter", 0x0D}, {105, "ControlRight", 0x11}, {106, "NumpadDivide", 0x6F}, {108, "AltRight", 0x12},
    {110, "Home", 0x24},        {111, "ArrowUp", 0x26},     {112, "PageUp", 0x21},      {113, "ArrowLeft", 0x25},
    {114, "ArrowRight", 0x27},  {115, "End", 0x23},         {116, "ArrowDown", 0x28},   {117, "PageDown", 0x22},
    {118, "Insert", 0x2D},      {119, "Delete", 0x2E},      {133, "MetaLeft", 0x5B},    {134, "MetaRight", 0x5C},
}};

// Keys that write nothing, by keyval: their DOM key.
struct Named {
  // Compared whole, so each variant of a key needs its own row: Shift+Tab arrives as ISO_Left_Tab,
  // and the keypad has its own KP_ values.
  unsigned keyval;
  const char* key;
};

// The KP_ navigation rows serve the keypad with Num Lock off. With it on, the keypad's digits
// arrive as other keyvals, miss this table and go through Unicode in key_of.
constexpr Named kNamed[] = {
    {GDK_KEY_Return, "Enter"},      {GDK_KEY_KP_Enter, "Enter"},    {GDK_KEY_ISO_Enter, "Enter"},
    {GDK_KEY_Tab, "Tab"},           {GDK_KEY_ISO_Left_Tab, "Tab"},  {GDK_KEY_BackSpace, "Backspace"},
    {GDK_KEY_Escape, "Escape"},     {GDK_KEY_Delete, "Delete"},     {GDK_KEY_KP_Delete, "Delete"},
    {GDK_KEY_Insert, "Insert"},     {GDK_KEY_KP_Insert, "Insert"},  {GDK_KEY_Home, "Home"},
    {GDK_KEY_KP_Home, "Home"},      {GDK_KEY_End, "End"},           {GDK_KEY_KP_End, "End"},
    {GDK_KEY_Page_Up, "PageUp"},    {GDK_KEY_KP_Page_Up, "PageUp"}, {GDK_KEY_Page_Down, "PageDown"},
    {GDK_KEY_KP_Page_Down, "PageDown"}, {GDK_KEY_Left, "ArrowLeft"}, {GDK_KEY_KP_Left, "ArrowLeft"},
    {GDK_KEY_Right, "ArrowRight"},  {GDK_KEY_KP_Right, "ArrowRight"}, {GDK_KEY_Up, "ArrowUp"},
    {GDK_KEY_KP_Up, "ArrowUp"},     {GDK_KEY_Down, "ArrowDown"},    {GDK_KEY_KP_Down, "ArrowDown"},
    {GDK_KEY_Shift_L, "Shift"},     {GDK_KEY_Shift_R, "Shift"},     {GDK_KEY_Control_L, "Control"},
    {GDK_KEY_Control_R, "Control"}, {GDK_KEY_Alt_L, "Alt"},         {GDK_KEY_Alt_R, "Alt"},
    {GDK_KEY_ISO_Level3_Shift, "AltGraph"}, {GDK_KEY_Super_L, "Meta"}, {GDK_KEY_Super_R, "Meta"},
    {GDK_KEY_Meta_L, "Meta"},       {GDK_KEY_Meta_R, "Meta"},       {GDK_KEY_Caps_Lock, "CapsLock"},
    {GDK_KEY_Num_Lock, "NumLock"},  {GDK_KEY_F1, "F1"},             {GDK_KEY_F2, "F2"},
    {GDK_KEY_F3, "F3"},             {GDK_KEY_F4, "F4"},             {GDK_KEY_F5, "F5"},
    {GDK_KEY_F6, "F6"},             {GDK_KEY_F7, "F7"},             {GDK_KEY_F8, "F8"},
    {GDK_KEY_F9, "F9"},             {GDK_KEY_F10, "F10"},           {GDK_KEY_F11, "F11"},
    {GDK_KEY_F12, "F12"},
};

// GLib writes at most six bytes and no terminator, so the returned length sets the string's end.
// U+00E9, for example, gives the two bytes C3 A9.
std::string utf8(gunichar c) {
  char buf[8] = {};
  const int n = g_unichar_to_utf8(c, buf);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Keycode 38 with the keyval of "a" gives code KeyA, windows 0x41, key "a" and text "a"; with
// Shift the keyval is "A", so key and text change and the other two stay.
Key key_of(std::uint16_t keycode, unsigned keyval) {
  Key k;
  for (const auto& p : kPlaces) {
    if (p.keycode == keycode) {
      k.code = p.code;
      k.windows = p.windows;
      break;
    }
  }
  // Named keys are settled before the Unicode step, so their text stays as Key starts it, except
  // for Enter.
  for (const auto& n : kNamed) {
    if (n.keyval == keyval) {
      k.key = n.key;
      // The return keys type a carriage return, as a browser's own do.
      if (std::strcmp(n.key, "Enter") == 0) k.text = "\r";
      return k;
    }
  }
  // Zero means the keyval has no character; the print test keeps control characters from becoming
  // text.
  if (const gunichar c = gdk_keyval_to_unicode(keyval); c != 0 && g_unichar_isprint(c)) {
    k.key = utf8(c);
    k.text = k.key;
    // A letter or digit off the table's places still has its code.
    if (k.windows == 0 && c < 128 && g_ascii_isalnum(static_cast<gchar>(c))) {
      // Virtual key codes of letters and digits equal their uppercase ASCII, so "a" (0x61) becomes
      // 0x41 and "7" stays 0x37.
      k.windows = g_ascii_toupper(static_cast<gchar>(c));
    }
    return k;
  }
  // Only the meaning is unknown here; code and windows still hold whatever the place lookup found.
  k.key = "Unidentified";
  return k;
}

}  // namespace morvalix::desktop::native_browser::input
