// spawn: the posix_spawn set-up of a child that must never outlive its
// group's kill (a browser and its helpers, a project's programs).
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

namespace morvalix::chromium {

// posix_spawn attributes and file actions of a child in its own session (and
// so its own process group, with no controlling terminal: a kill of the group
// reaches every helper it started, and nothing can stop on or prompt through
// the parent's terminal), with default signal handling and an empty mask,
// whatever the parent set for itself. The caller adds the child's
// descriptors to `actions`.
struct SessionSpawn {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SessionSpawn();
  ~SessionSpawn();
  SessionSpawn(const SessionSpawn&) = delete;
  SessionSpawn& operator=(const SessionSpawn&) = delete;
};

// The null-terminated pointer list execve takes, over `first` and `rest`
// (which must outlive it).
std::vector<char*> ExecList(const std::string* first, const std::vector<std::string>& rest);

}  // namespace morvalix::chromium
