// The seven browser tools that change what a tab shows: browser_open,
// browser_navigate, browser_click, browser_type, browser_press,
// browser_select and browser_viewport. Every one but browser_viewport runs
// its page operation under the permission check (Context, with the tool's
// action name), so the page layer asks the user before an action reaches an
// origin the run may not use yet. Definitions are built once and only read.
#pragma once

#include <string_view>

#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::browser::write {

// A fixed page size of browser_viewport.
struct Preset {
  std::string_view name;
  int width;
  int height;
  bool mobile;
  double scale;
};
inline constexpr Preset kPresets[] = {
    {"phone", 390, 844, true, 3},
    {"tablet", 820, 1180, true, 2},
    {"desktop", 1280, 800, false, 1},
};

// What a click answer's snapshot holds at most.
inline constexpr int kClickSnapshotChars = 4000;

const tool::Definition& Click();
const tool::Definition& Navigate();
const tool::Definition& Open();
const tool::Definition& Press();
const tool::Definition& Select();
const tool::Definition& Type();
const tool::Definition& Viewport();

}  // namespace morvalix::mcp::browser::write
