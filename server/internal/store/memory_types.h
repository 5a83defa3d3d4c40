// Memory records shared by the memory store, its policy packages and the
// memory services: the stored record and the candidate as read for ranking
// and context. Plain values; fields are in the column order of the queries
// that read them, so rows fill them by position.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/time/time.h"
#include "server/internal/store/db/sqlite/pool.h"

namespace morvalix::store {

// A stored memory record.
struct Memory {
  // The pending consolidation proposal, passed through as its stored JSON.
  std::optional<db::sqlite::RawJSON> Consolidation;
  std::string SearchKeys;  // one key per line, or empty
  std::string Subject;
  std::optional<timefmt::Time> ReviewedAt;
  std::string ReviewReason;
  std::string SourceKind;  // "", "terminal" or "external"
  std::string ID;
  std::string Scope;  // "global" or "project"
  std::optional<std::string> ProjectID;  // absent exactly for global records
  std::string Kind;
  std::string Text;
  std::string Status;
  bool Pinned = false;
  std::optional<std::string> SourceThreadID;
  std::optional<std::string> SourceRunID;
  timefmt::Time CreatedAt{};
  timefmt::Time UpdatedAt{};
  std::int64_t UsedCount = 0;
  std::optional<std::string> SupersededBy;
  std::optional<timefmt::Time> LastUsedAt;
  std::int64_t Revision = 0;
  std::optional<std::string> Quote;
  std::optional<std::string> StatedBy;  // "user" or "assistant"
  std::string Origin;                   // "user", "auto" or "suggest"
  std::optional<std::string> PreviousStatus;
  std::int64_t Uses7d = 0;
  std::int64_t UsesTotal = 0;
  std::map<std::string, std::int64_t> RoleUses;
  std::int64_t ReinforcedCount = 0;
  std::optional<timefmt::Time> LastSeenAt;
  std::int64_t ShownTotal = 0;
  std::optional<std::string> StaffAgentID;  // absent for shared project and global records
};

// A memory record as read for ranking, eligibility, conflicts and context.
struct MemoryCandidate {
  bool Lesson = false;
  std::int64_t Helpful = 0;
  std::int64_t Harmful = 0;
  std::string SearchKeys;
  std::string Subject;
  std::string FileState;  // "", "missing", "changed" or "unverified"
  std::optional<timefmt::Time> FileCheckedAt;
  std::optional<timefmt::Time> ReviewedAt;
  std::int64_t RealUses30d = 0;
  std::string Origin;
  std::optional<std::string> StatedBy;
  std::string SourceKind;
  std::string ID;
  std::string Scope;
  std::string Kind;
  std::string Text;
  bool Pinned = false;
  std::string Status;
  timefmt::Time CreatedAt{};
  timefmt::Time UpdatedAt{};
  float Rank = 0;  // lexical rank relative to the best match, 1 = best
  std::int64_t Revision = 0;
  std::vector<std::string> MatchedTerms;
  std::vector<std::string> MatchedPaths;
  std::vector<std::string> Conflicts;  // ids linked as conflicting, sorted
  std::int64_t ReinforcedCount = 0;
  std::int64_t ContextUses30d = 0;
  std::optional<timefmt::Time> LastSeenAt;
  std::optional<timefmt::Time> LastUsedAt;
  std::string SourceRunID;
  std::string SourceRole;
  std::string SourcePlanID;
  std::string ProjectID;  // empty for global records
};

}  // namespace morvalix::store
