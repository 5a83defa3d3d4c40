// The coding-agent command-line tools a desktop terminal can start and sign
// in with: their names, display names, executables and login arguments, and
// the lookup of an executable on a terminal's PATH. Constant data; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::desktop::terminal::agents {

inline constexpr Sentinel ErrLoginUnsupported{"login_unsupported"};
inline constexpr Sentinel ErrCliMissing{"cli_missing"};
inline constexpr Sentinel ErrUnknownCli{"cli_unknown"};

struct Agent {
  std::string_view name;
  std::string_view display;
  std::string_view executable;
  std::string_view login;
};

// The six tools, in the table's order.
std::span<const Agent> all();
// The entry of name, or null.
const Agent* find(std::string_view name);
// "login_unsupported" for a name the table does not know.
Result<std::string> login_args(std::string_view name);
// The first executable regular file called executable in the folders of path
// (":"-separated; empty or relative folders are skipped); "cli_missing" when
// none is.
Result<std::string> locate(std::string_view executable, std::string_view path);

}  // namespace morvalix::desktop::terminal::agents
