// The lanes stage's state, held by the engine: the ports lent to lanes and
// the preparation slots of project folders. The allocator locks itself; the
// slots have prepMu of their own.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "server/internal/work/environment/environment.h"

namespace morvalix::work {

struct LanesState {
  environment::Ports ports;
  // The preparation slot of each project folder: a folder in the set has a
  // Prepare call running. Guarded by prepMu, never taken with mu_ waited on.
  std::mutex prepMu;
  std::condition_variable prepCv;
  std::set<std::string> preparing;
};

}  // namespace morvalix::work
