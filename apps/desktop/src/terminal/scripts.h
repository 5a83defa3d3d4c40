// The scripts a terminal offers for a folder: the "scripts" of its
// package.json, run with the package manager its lock file names, and the
// targets of its Makefile.
#pragma once

#include <string>
#include <vector>

namespace morvalix::desktop::terminal {

// The script record, in its members' order.
struct Script {
  std::string name;
  std::string command;
  std::string source;  // "package.json" or "Makefile"
};

// package.json scripts first, in the file's order, then Makefile targets in
// theirs; a file that is missing or cannot be read adds nothing.
std::vector<Script> scripts(const std::string& cwd);

}  // namespace morvalix::desktop::terminal
