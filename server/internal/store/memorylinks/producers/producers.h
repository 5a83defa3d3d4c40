// The automatic links of memory records: the files a record applies to, the
// records it conflicts with or relates to, the plan it was decided in, the
// thread and run it came from, and what supersedes what. One producer per
// relation, each reading through the querier it is given; safe on any
// thread.
#pragma once

#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"

namespace morvalix::store::memorylinks::producers {

// Token overlap at which two records of one kind conflict.
inline constexpr double kConflictOverlap = 0.65;
// Related pairs score at least this much (and below kConflictOverlap).
inline constexpr double kRelatedMin = 0.25;
// The score of two records with one non-empty subject.
inline constexpr double kSharedSubject = 0.64;

struct Edge {
  std::string From;
  std::string Type;  // "memory", "path", "plan", "thread" or "run"
  std::string To;
  std::string Relation;
  double Weight = 1;
  bool operator==(const Edge&) const = default;
};

// Every edge of the given records, producer by producer in relation-name
// order; the first producer error ends it as "memory links <relation>: ...".
Result<std::vector<Edge>> Build(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids);

}  // namespace morvalix::store::memorylinks::producers
