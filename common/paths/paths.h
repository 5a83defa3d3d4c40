// Where the programs keep their data. The runner and the desktop must agree
// with the server, so this lives in common.
#pragma once

#include <filesystem>

namespace morvalix::paths {

// The folder under which instance data directories live: $XDG_CONFIG_HOME
// when it is an absolute path, else $HOME/.config when HOME is an absolute
// path. A relative or empty XDG_CONFIG_HOME is ignored, as the XDG rules
// say. Without a usable home the answer is empty: there is no per-user
// folder, and a shared one such as /tmp would let other users of the machine
// see or plant the instance's files, so callers refuse to start instead.
std::filesystem::path configDir();

// The desktop serves the user interface under this custom URL scheme; the
// server's origin allow-list names the same two origins it produces.
inline constexpr const char* kAppScheme = "morvalix";

}  // namespace morvalix::paths
