// Where the programs keep their data. The runner and the desktop must agree
// with the server, so this lives in common.
#pragma once

#include <filesystem>

namespace morvalix::paths {

// The folder under which instance data directories live: $XDG_CONFIG_HOME
// when set and absolute; when unset, ~/.config; otherwise (a relative
// XDG_CONFIG_HOME, no home) $TMPDIR, else /tmp.
std::filesystem::path configDir();

// The desktop serves the user interface under this custom URL scheme; the
// server's origin allow-list names the same two origins it produces.
inline constexpr const char* kAppScheme = "morvalix";

}  // namespace morvalix::paths
