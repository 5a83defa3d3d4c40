// The one git runner for folders the server does not own: a user's checkout,
// a worktree of one, a folder typed into the project dialog. Such a
// repository's own configuration (.git/config, its worktree config and what
// they include) can name commands that git runs while it works: filter
// drivers on every status or add, textconv and external diff programs,
// merge drivers, hooks, a file-system monitor, a custom upload-pack. Anyone
// who could write into that folder could then run code as the server. Every
// git call the server makes there goes through RunGuardedGit, which keeps
// all of them from running; configuration from the user's own global and
// system files is left alone.
//
// Stateless; synchronous (call it from the blocking pool). Each call runs
// `git config` once to learn the repository's driver names, then the command.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "server/internal/projects/exec.h"

namespace morvalix::projects {

struct GitCall {
  std::string folder;  // git -C folder; must not be empty
  // Global options first ("-c name=value", "--git-dir=...", "--work-tree=..."),
  // then the subcommand and its arguments.
  std::vector<std::string> args;
  // "NAME=value" entries added to git's environment; each replaces the
  // guard's own entry of that name (the caller is the server itself).
  std::vector<std::string> extra_env;
};

// Runs the call with the guard: hooks and the file-system monitor off, the
// "ext::" transport refused, the filter, merge-driver and upload/receive-pack
// commands that the repository's own configuration names replaced by inert
// values, external diff, textconv and submodule work-tree checks off for the
// diff family and status, and editors and password prompts never started.
// The environment is the server's without inherited GIT_* variables (they
// could point git at another repository or inject configuration). A failed
// configuration listing fails the call the same way a failed command does.
ExecResult RunGuardedGit(std::stop_token stop, std::chrono::nanoseconds limit, const GitCall& call);

// The guard's pieces, exposed for tests: the GIT_CONFIG_* entries that
// neutralise the drivers named in `listing`, the output of
// `git config --list --show-scope --name-only -z`.
std::vector<std::string> NeutralisingEnv(std::string_view listing);

}  // namespace morvalix::projects
