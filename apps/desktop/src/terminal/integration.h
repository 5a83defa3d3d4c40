// Shell integration: start-up files, generated once per registry in a private
// folder (0700), that run the user's own start-up files and then add the
// marks a terminal reads (OSC 7 with the working folder at each prompt, OSC
// 133 around prompts and commands). zsh gets them through ZDOTDIR (the
// user's own folder travels in MORVALIX_USER_ZDOTDIR), bash through
// --rcfile; any other shell runs as it is, without marks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "apps/desktop/src/lifecycle/process/child.h"
#include "common/error/error.h"

namespace morvalix::desktop::terminal {

using Env = lifecycle::process::Env;

// How one shell is started: argv (argv[0] included) and the environment
// with the integration's variables added.
struct Start {
  std::vector<std::string> argv;
  Env env;
};

class Integration {
 public:
  // Writes the start-up files into a new private folder under root.
  static Result<Integration> create(const std::filesystem::path& root);
  Integration(Integration&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
  Integration& operator=(Integration&&) = delete;
  Integration(const Integration&) = delete;
  // Removes the folder.
  ~Integration();

  Start plan(const std::string& shell, Env env) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit Integration(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace morvalix::desktop::terminal
