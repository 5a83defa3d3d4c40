// The strict check of JSON inputs that are stored as given (media and video
// inputs): exactly one value, no null anywhere, no key twice in one object,
// at most 16 levels below the top value.
#pragma once

#include <string_view>

namespace morvalix::jsoninput {

inline constexpr int kMaxDepth = 16;

bool Valid(std::string_view raw);

}  // namespace morvalix::jsoninput
