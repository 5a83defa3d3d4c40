// The user's preferred languages, most preferred first, as the interface
// chooses its own language from them: read from the locale variables of the
// desktop's environment. Any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error/error.h"

namespace morvalix::desktop::language {

inline constexpr Sentinel ErrSystemLanguageUnavailable{"system_language_unavailable"};

using Lookup = std::function<const char*(const char* name)>;

// LANGUAGE's colon-separated list, then LC_ALL, LC_MESSAGES and LANG; each
// entry without its codeset (".UTF-8") and modifier ("@euro"), "_" turned
// into "-"; "C", "POSIX", repeats and entries holding anything but ASCII
// letters, digits, "-" and "_" left out. Nothing set: an empty list.
std::vector<std::string> parse(const Lookup& lookup);

// parse over the process environment.
std::vector<std::string> read();

}  // namespace morvalix::desktop::language
