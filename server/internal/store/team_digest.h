// A merged plan note waiting to become team memory, with what the team-memory
// service needs to know about its task. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/internal/store/db/sqlite/pool.h"

namespace morvalix::store {

struct TeamDigest {
  std::int64_t note_id = 0;
  std::string project_id;
  std::string project_name;
  std::string project_path;  // empty when the project has none
  std::string plan_id;       // empty when the note has no plan
  std::string task_id;
  std::string title;
  std::string summary;
  std::string review;
  std::vector<std::string> changed_files;
  // The task's evidence object as stored; "{}" without a task, without
  // evidence, or when the stored text is not an object.
  db::sqlite::RawJSON evidence{"{}"};
  std::string dev_run_id;  // empty unless a developer run of the project qualifies
  std::string provider;    // that run's provider
};

}  // namespace morvalix::store
