// The memory record as a search or a context build gathers it: what the
// conflict analysis, the ranking and the eligibility checks read. A plain
// value; the store fills it from one row per memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/time/time.h"

namespace morvalix::store {

struct MemoryCandidate {
  std::string ID;
  std::string Scope;      // "global" or "project"
  std::string ProjectID;  // empty for a global memory
  std::string Kind;
  std::string Text;
  std::string Subject;
  std::string Status;
  std::string Origin;
  std::optional<std::string> StatedBy;
  std::string SourceKind;
  bool Pinned = false;
  std::vector<std::string> Conflicts;  // ids the store links as conflicting
  timefmt::Time CreatedAt{};
  timefmt::Time UpdatedAt{};
  float Rank = 0;  // base rank of the search that found it
  std::int64_t ReinforcedCount = 0;
  std::int64_t RealUses30d = 0;
  std::optional<timefmt::Time> LastSeenAt;
  std::optional<timefmt::Time> LastUsedAt;
  std::optional<timefmt::Time> ReviewedAt;
  std::string FileState;  // empty, "missing", "changed" or "unverified"
  bool Lesson = false;
  std::int64_t Helpful = 0;
  std::int64_t Harmful = 0;
};

}  // namespace morvalix::store
