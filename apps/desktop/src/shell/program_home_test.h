// The window and program tests' own home for the desktop: a folder under the
// system's temporary one with bin/ holding links to the built server and
// runner (as they lie beside an installed desktop) and home/, and the
// environment pointing there. What it changed of the environment is put back
// when the test ends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "apps/desktop/src/lifecycle/commands/commands.h"
#include "tests/support/env.h"
#include "tests/support/programs.h"

namespace morvalix::desktop::shell {

// The page's quit must not end the test process.
struct NoExit : lifecycle::commands::App {
  void exit(int) override {}
};

class ProgramHome {
 public:
  struct Options {
    // bin/ with the links to the built server and runner.
    bool programs = true;
    // SHELL for the terminals the desktop starts.
    bool plain_shell = true;
    // MORVALIX_INSTANCE; unset when empty. A test that switches it later
    // needs it set from the start: setting it again replaces the value in
    // place while WebKit's threads read the environment.
    std::string instance;
  };

  // name-<pid> under the temporary folder, emptied first.
  std::filesystem::path open(const std::string& name, const Options& o) {
    namespace fs = std::filesystem;
    root_ = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
    if (o.programs) {
      fs::create_symlink(MORVALIX_SERVER_BIN, root_ / "bin" / "morvalix-server");
      fs::create_symlink(MORVALIX_RUNNER_BIN, root_ / "bin" / "morvalix-runner");
    }
    saved_.save({"HOME", "XDG_CONFIG_HOME", "SHELL", "MORVALIX_CONNECTION_FILE", "MORVALIX_INSTANCE"});
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    if (o.plain_shell) ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("MORVALIX_CONNECTION_FILE");
    if (o.instance.empty()) {
      ::unsetenv("MORVALIX_INSTANCE");
    } else {
      ::setenv("MORVALIX_INSTANCE", o.instance.c_str(), 1);
    }
    return root_;
  }
  std::filesystem::path open(const std::string& name) { return open(name, Options{}); }

  // The environment back as it was; the folder stays for the caller to remove.
  void restore() { saved_.restore(); }

 private:
  std::filesystem::path root_;
  morvalix::testing::SavedEnv saved_;
};

}  // namespace morvalix::desktop::shell
