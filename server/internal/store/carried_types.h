// The carried runs of a thread as the thread store reads them for a new run's
// handover and for the chat transcript.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/internal/store/thread_types.h"

namespace morvalix::store {

// Sees the carried runs newest first as they are read; true once the older
// ones can change nothing for the caller, so they are left unread.
using CarriedEnough = std::function<bool(const CarriedRun&)>;

struct CarriedHistory {
  // The runs read, oldest first: every carried run, or the newest ones up to
  // the one the caller had enough with.
  std::vector<CarriedRun> runs;
  // The provider of every carried run, read or not, in the order they first
  // ran, each once.
  std::vector<std::string> providers;
};

}  // namespace morvalix::store
