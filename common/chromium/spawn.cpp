/*
 * Prepares posix_spawn attributes for a child in its own session and builds its argument list.
 */
#include "common/chromium/spawn.h"

#include <signal.h>

namespace morvalix::chromium {

SessionSpawn::SessionSpawn() {
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Blocked and ignored signals survive exec, hence the resets above; they take effect only with
  // their flags set here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SessionSpawn::~SessionSpawn() {
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

std::vector<char*> ExecList(const std::string* first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  // The cast only satisfies exec's char* signature; the strings are not copied.
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& a : rest) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace morvalix::chromium
