// What each provider session and each terminal session has been shown of
// the memory, so that later turns send only what changed. Part of the memory
// store; the records here are the store's side of the context builder's
// bookkeeping.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/time/time.h"
#include "server/internal/memory/citation/citation.h"

namespace morvalix::store::memorystore {

struct MemorySessionKey {
  std::string ThreadID;
  std::string Provider;
  std::string SessionID;
};

// What one run showed: labels, the run, and each record id (or retraction
// id) with the version time it was shown at.
struct MemorySent {
  memory::citation::Labels Labels;
  std::string RunID;
  std::map<std::string, timefmt::Time> Records;
};

// A notice that a record shown before has changed, retired or gone.
struct MemoryRetraction {
  std::string ID;
  std::string Text;
  timefmt::Time UpdatedAt{};
};

struct MemorySession {
  memory::citation::Labels Labels;
  std::vector<MemoryRetraction> Retired;
  std::int64_t Runs = 0;
  std::map<std::string, timefmt::Time> Records;
};

}  // namespace morvalix::store::memorystore
