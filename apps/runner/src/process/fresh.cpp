/*
 * Fills the attributes once in the constructor for posix_spawn to read, and builds the null-ended
 * pointer arrays it takes.
 */
#include "apps/runner/src/process/fresh.h"

#include <signal.h>

namespace morvalix::runner::process {

FreshGroup::FreshGroup() {
  posix_spawnattr_init(&attr_);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setpgroup(&attr_, 0);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  // posix_spawn ignores the group, mask and default set stored above unless their flags are set
  // here.
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

FreshGroup::~FreshGroup() { posix_spawnattr_destroy(&attr_); }

std::vector<char*> c_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  // These point into the strings' own storage, so changing a string or growing the vector
  // afterwards can leave them dangling.
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace morvalix::runner::process
