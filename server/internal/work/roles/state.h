// The roles stage's state held by the engine beside its verifier jobs: the
// permission requests already answered. Locked by the engine's lock.
#pragma once

#include <map>
#include <string>

namespace morvalix::work {

struct RolesState {
  std::map<std::string, bool> approved;  // "<run>\n<request>" of answered permission requests
};

}  // namespace morvalix::work
