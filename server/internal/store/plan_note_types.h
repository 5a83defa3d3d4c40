// The plan note records: the note the work engine keeps of each task it
// integrated into a plan branch (listed for the memory routes, checked for
// its merge into the user's checkout), the pending-merge view of a note the
// merge checker works from, and the key of a worker's provider session.
// Plain values with the note's JSON writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/json.h"
#include "common/time/time.h"

namespace morvalix::store {

// One integrated task of a plan. The caller fills the task, texts, commit and
// changed files; the store fills the plan, project and branches.
struct PlanNote {
  std::int64_t id = 0;
  std::string plan_id;
  std::string project_id;
  std::string task_id;
  std::string branch;       // the plan branch the task went into
  std::string base_branch;  // the branch of the user's checkout the plan merges into
  std::string title;
  std::string summary;
  std::string review;
  std::string commit_sha;
  timefmt::Time created_at;
  std::optional<timefmt::Time> merged_at;        // null until the commit reached the base branch
  std::optional<std::string> merged_at_commit;   // the base branch tip seen then
  std::string thread_id;                         // the plan's thread, when listed
  std::vector<std::string> changed_files;
  // Set by the note recall when the note matched the request; never stored
  // nor written.
  bool context_matched = false;

  // The columns a note row is read from, in this order (context_matched has
  // none).
  auto db_fields() {
    return std::tie(id, plan_id, project_id, task_id, branch, base_branch, title, summary, review, commit_sha,
                    created_at, merged_at, merged_at_commit, thread_id, changed_files);
  }
};

// A note whose commit has not yet been seen on its base branch. BaseBranch is
// the plan work's base branch when it has one, else the note's own; Path the
// project's folder ("" when it has none). Never written as JSON.
struct PendingPlanNote {
  std::int64_t id = 0;
  std::string commit_sha;
  std::string base_branch;
  std::string path;
  bool operator==(const PendingPlanNote&) const = default;
};

// A worker's provider session on a thread and task. The stored key is the
// thread, worker and task; the provider must match on lookup.
struct AgentSessionKey {
  std::string thread_id;
  std::string worker_id;
  std::string provider;
  std::string task_id;  // "" for a session outside any task
  bool operator==(const AgentSessionKey&) const = default;
};

void write_json(json::Writer& w, const PlanNote& n);

}  // namespace morvalix::store
