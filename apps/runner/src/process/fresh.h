// What posix_spawn needs to start an outside program as a fresh one: in a
// process group of its own, with the signal mask and dispositions a program
// expects at its start rather than the runner's.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

namespace morvalix::runner::process {

// Spawn attributes of a child leading a group of its own (pgid = its pid), so
// a kill of the group reaches everything it starts; nothing blocked, and the
// signals the runner ignores or handles back at their defaults.
class FreshGroup {
 public:
  FreshGroup();
  ~FreshGroup();
  FreshGroup(const FreshGroup&) = delete;
  FreshGroup& operator=(const FreshGroup&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The argv/envp form of strings: pointers into them (which must outlive it),
// ended by a null pointer.
std::vector<char*> c_array(std::vector<std::string>& strings);

}  // namespace morvalix::runner::process
