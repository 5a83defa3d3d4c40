// Candidates and notes for the memory block and builder tests.
#pragma once

#include <chrono>
#include <string>

#include "common/time/time.h"
#include "server/internal/store/memory_types.h"
#include "server/internal/store/plan_note_types.h"

namespace morvalix::memory::testing {

using namespace std::chrono_literals;

// Recent enough that no trusted record is due for review.
inline timefmt::Time recent(std::chrono::hours ago = 1h) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(timefmt::now() - ago);
}

// A verified project record the user made.
inline store::MemoryCandidate candidate(std::string id, std::string kind, std::string text) {
  store::MemoryCandidate c;
  c.ID = std::move(id);
  c.Kind = std::move(kind);
  c.Text = std::move(text);
  c.Scope = "project";
  c.ProjectID = "p1";
  c.Status = "verified";
  c.Origin = "user";
  c.StatedBy = "user";
  c.Revision = 1;
  c.CreatedAt = recent();
  c.UpdatedAt = c.CreatedAt;
  return c;
}

// An automatic record a chat run captured, matched by the search.
inline store::MemoryCandidate automatic(std::string id, std::string kind, std::string text) {
  auto c = candidate(std::move(id), std::move(kind), std::move(text));
  c.Status = "auto";
  c.Origin = "auto";
  c.StatedBy.reset();
  c.Rank = 1;
  return c;
}

inline store::PlanNote note(std::int64_t id, bool merged, bool matched, std::string base = "main") {
  store::PlanNote n;
  n.id = id;
  n.plan_id = "pl" + std::to_string(id);
  n.task_id = "t" + std::to_string(id);
  n.branch = "plan/" + std::to_string(id);
  n.base_branch = std::move(base);
  n.title = "Title " + std::to_string(id);
  n.summary = "Summary";
  n.review = "Looks fine";
  n.commit_sha = "abc" + std::to_string(id);
  if (merged) n.merged_at = recent(std::chrono::hours(id));
  n.context_matched = matched;
  return n;
}

}  // namespace morvalix::memory::testing
