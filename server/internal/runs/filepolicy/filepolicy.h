// The file policy of role runs that may touch only local files: the server
// answers their file tools' permission requests itself, allowing reads inside
// the working directory and writes inside the write scope, never through a
// symbolic link, a ".." part or a hidden entry. Every doubt is a deny.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvalix::runs::filepolicy {

struct Options {
  std::string Cwd;                 // absolute folder of the run
  std::vector<std::string> Scope;  // glob patterns relative to Cwd that writes may touch
};

// tool: the permission request's tool; detail: its affected paths, one per line.
bool Allows(const Options& o, std::string_view tool, std::string_view detail);

// Internal steps, exposed for their tests.
bool containedFile(const Options& o, std::string_view file, bool write);
std::optional<std::string> relativeFile(std::string_view cwd, std::string_view file);
bool noSymlinks(std::string_view cwd, std::string_view relative);
// Shell-style match of the whole path: "*" and "?" never match "/", "[...]"
// is a class; a malformed pattern matches nothing.
bool globMatch(std::string_view pattern, std::string_view path);

}  // namespace morvalix::runs::filepolicy
