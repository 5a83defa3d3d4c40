// The login item: an XDG autostart entry that starts the desktop in the
// background ("--background") when the user logs in. The desktop only writes
// or deletes the entry; the session reads it at the next login. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::desktop::background::login {

inline constexpr Sentinel ErrHomeUnavailable{"home_unavailable"};
inline constexpr Sentinel ErrLoginItemFailed{"login_item_failed"};

inline constexpr std::string_view kEntryName = "Halvorek";
inline constexpr std::string_view kBackgroundFlag = "--background";

// ${XDG_CONFIG_HOME}/autostart/{identifier}.login.desktop, or the same
// under $HOME/.config when XDG_CONFIG_HOME is not an absolute path; neither:
// "home_unavailable".
Result<std::filesystem::path> agent_path(std::string_view identifier);

// One argument of an Exec line: double-quoted with a backslash before '"',
// '`', '$' and '\', '%' doubled, then escaped as a desktop-entry string value.
std::string escape(std::string_view argument);

// The entry's text, starting the executable with kBackgroundFlag.
std::string entry(std::string_view executable);

// Whether the entry exists.
Result<bool> login_item(std::string_view identifier);

// Writes the entry for executable (replacing an older one) or deletes it (an
// absent one counts as deleted); an empty executable, a folder or file that
// cannot be written or deleted: "login_item_failed".
Result<void> set_login_item(std::string_view identifier, bool enabled, const std::filesystem::path& executable);

// The desktop's own program, resolved; empty when it cannot be found.
std::filesystem::path own_executable();

}  // namespace morvalix::desktop::background::login
