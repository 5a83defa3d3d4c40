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

#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/store/db/sqlite/pool.h"
#include "server/internal/store/settings_types.h"

namespace morvalix::memory::safety {
struct MemoryCandidate;
}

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

// The members of a candidate that the trust and eligibility tests read
// (memory::safety), for the store's own filters and the context builders.
memory::safety::MemoryCandidate safety_view(const MemoryCandidate& c);

// The conditions of a memory list. Empty texts set no condition, except
// StaffAgentID: empty lists only records of no staff agent. Offset and Limit
// page only the superseded and archived lists.
struct MemoryFilter {
  std::string ProjectID;
  std::string Scope;
  std::string Status;
  std::string ThreadID;
  std::string Query;
  std::string Kind;
  std::string StaffAgentID;
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
  bool Unused = false;
  bool Review = false;
};

// A user's edit; an absent member leaves its column alone. SupersededBy ""
// clears the link.
struct MemoryPatch {
  bool Confirm = false;
  std::optional<std::string> Text;
  std::optional<std::string> Kind;
  std::optional<bool> Pinned;
  std::optional<std::string> Status;
  std::optional<std::string> SupersededBy;
};

struct MemoryRevision {
  std::int64_t Revision = 0;
  std::string Text;
  std::string Kind;
  std::string Status;
  timefmt::Time ChangedAt{};
};

// Older revisions newest first (never absent), and the current one.
struct MemoryHistory {
  std::vector<MemoryRevision> Revisions;
  MemoryRevision Current;
};

// One memory operation proposed by a model or a user: the record it
// describes, what to do ("update" and "supersede" replace TargetID, anything
// else adds) and the existing records it relates to. The record's CreatedAt
// is when its words were said; zero means now.
struct MemoryOp {
  Memory Record;
  std::string Op;
  std::string TargetID;
  std::vector<std::string> RelatedIDs;
};

// One record a memory search returns to an agent.
struct MemoryHit {
  std::vector<std::string> Conflicts;
  std::string SupersededBy;  // only in an "id=" lookup
  std::string SearchKeys;
  std::string Subject;
  std::string FileState;
  bool Stale = false;  // FileState is "missing"
  std::string ID;
  std::string Status;
  std::string Source;
  std::vector<std::string> MatchedTerms;
  std::string Kind;
  std::string Text;
  timefmt::Time UpdatedAt{};
};

void write_json(json::Writer& w, const Memory& m);
void write_json(json::Writer& w, const MemoryRevision& r);
void write_json(json::Writer& w, const MemoryHistory& h);
void write_json(json::Writer& w, const MemorySettings& s);

}  // namespace morvalix::store
