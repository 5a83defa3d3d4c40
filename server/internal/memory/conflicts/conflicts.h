// Conflicts among memory candidates a search or a context build gathered:
// which contradict each other and which supersedes which, which were touched
// yesterday when a query asks about yesterday, and which speak only of a
// sibling of an identifier a query names. Pure functions over the given
// list; they never change it and may run on any thread.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/time/time.h"
#include "server/internal/store/memory_types.h"

namespace morvalix::memory::conflicts {

using store::MemoryCandidate;

struct Resolution {
  std::vector<std::string> Conflicts;  // sorted, distinct
  std::string SupersededBy;            // empty when nothing supersedes it
  bool operator==(const Resolution&) const = default;
};

// Candidate id to its conflicts; candidates without conflicts have no entry.
// Facts and pinned candidates only collect conflicts.
std::map<std::string, Resolution> Analyze(std::span<const MemoryCandidate> candidates);

// The candidates, in order, without those Analyze finds superseded.
std::vector<MemoryCandidate> Select(std::span<const MemoryCandidate> candidates);

// When the query asks about yesterday (English or Turkish), only yesterday's
// candidates (UTC days), pinned ones, rules and preferences; otherwise, and
// for an "id=" lookup, all of them.
std::vector<MemoryCandidate> InTime(std::span<const MemoryCandidate> candidates, std::string_view query,
                                    timefmt::Time now);

// Without the candidates that name only siblings (user_name) of an
// identifier the query names (user_id, userId or "user id").
std::vector<MemoryCandidate> ForTopic(std::span<const MemoryCandidate> candidates, std::string_view query);

}  // namespace morvalix::memory::conflicts
