// Proposed setup and gate commands of a project folder, read from its marker
// files (Makefile, Node lock files and package.json, go.mod, Cargo.toml, uv
// or poetry lock files). Stateless and read-only; any thread may call it.
#pragma once

#include <filesystem>
#include <string>

namespace morvalix::projects::commands {

struct Command {
  std::string Command;  // the command line; empty when nothing was found
  std::string Source;   // the marker file that gave it, e.g. "go.mod"
  bool operator==(const commands::Command&) const = default;
};

struct Defaults {
  commands::Command Setup;
  commands::Command Gate;
  bool operator==(const Defaults&) const = default;
};

// Runs every detector in order (Makefile, Node package, Go module, Rust
// crate, Python lock file); the first non-empty setup and the first
// non-empty gate win, each with its own source.
Defaults Detect(const std::filesystem::path& root);

// The detectors and the marker test, exposed for tests.
Defaults makefile(const std::filesystem::path& root);
Defaults node(const std::filesystem::path& root);
Defaults golang(const std::filesystem::path& root);
Defaults rust(const std::filesystem::path& root);
Defaults python(const std::filesystem::path& root);
// Whether `name` at the root is a regular file, following symbolic links.
bool exists(const std::filesystem::path& root, const std::string& name);

}  // namespace morvalix::projects::commands
