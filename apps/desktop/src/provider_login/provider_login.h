// Starting an agent tool's own sign-in for the user: a small script in the
// instance's "login" folder runs the tool the runner found with its login
// arguments, and a terminal emulator of its own process group runs the
// script. The desktop neither waits for the terminal nor checks the login.
// Blocking (it asks the server); any thread but the window's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::desktop::provider_login {

inline constexpr Sentinel ErrLoginBinaryMissing{"login_binary_missing"};
inline constexpr Sentinel ErrLoginOpenFailed{"login_open_failed"};

// The script's text: "#!/bin/sh", then exec of the quoted binary with the
// arguments as the tool table writes them.
std::string script(std::string_view binary, std::string_view arguments);

// The terminal emulator to open scripts with: Debian's
// "x-terminal-emulator" alternative, first on the desktop's PATH;
// "login_open_failed" when there is none.
Result<std::filesystem::path> terminal();

// Starts terminal with "-e ./<name>" in folder, in a process group of its
// own, and does not wait for it; a failed start is "login_open_failed".
Result<void> open_in_terminal(const std::filesystem::path& terminal, const std::filesystem::path& folder,
                              const std::string& name);

// The whole sign-in start for provider: "login_unsupported",
// "login_binary_missing", "login_open_failed", or the connection's and the
// instance's own codes.
Result<void> open_login(std::string_view provider);

}  // namespace morvalix::desktop::provider_login
