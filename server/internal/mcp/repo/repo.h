// The two read-only repository tools of a run: repo_read reads one file and
// repo_list lists one folder of the run's working directory. The registry
// shows them only to scopes with the repository-read flag (role runs whose
// own shell is off); everything stays beneath the scope's Cwd, and a call
// holds no state beyond its own handles.
#pragma once

#include <string_view>

#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::repo {

// At most this much of a file reaches the agent; the rest is left out silently.
inline constexpr std::size_t kMaxReadBytes = 65536;
// At most this many entries of a folder.
inline constexpr std::size_t kMaxEntries = 500;

const tool::Definition& Read();
const tool::Definition& List();

// A path the tools accept before opening anything: not empty, not absolute,
// and after lexical cleaning neither ".." nor beginning with "../".
bool Local(std::string_view path);

}  // namespace morvalix::mcp::repo
