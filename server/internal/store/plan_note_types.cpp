/*
 * Writes a plan note as one JSON object, with its times in the server's format and without the
 * recall's context_matched mark.
 */
#include "server/internal/store/plan_note_types.h"

#include "common/contract/envelope.h"

namespace morvalix::store {

void write_json(json::Writer& w, const PlanNote& n) {
  w.begin_object()
      .member("id", n.id)
      .member("plan_id", n.plan_id)
      .member("project_id", n.project_id)
      .member("task_id", n.task_id)
      .member("branch", n.branch)
      .member("base_branch", n.base_branch)
      .member("title", n.title)
      .member("summary", n.summary)
      .member("review", n.review)
      .member("commit_sha", n.commit_sha)
      .member("created_at", contract::server_time(n.created_at));
  // Both merge keys appear in every object, as null while unset, so merged and unmerged notes have
  // the same fifteen keys.
  w.key("merged_at");
  if (n.merged_at) w.string(contract::server_time(*n.merged_at));
  else w.null();
  w.key("merged_at_commit");
  if (n.merged_at_commit) w.string(*n.merged_at_commit);
  else w.null();
  w.member("thread_id", n.thread_id).key("changed_files").begin_array();
  // A note without changed files gives an empty array, not null.
  for (const auto& f : n.changed_files) w.string(f);
  w.end_array().end_object();
}

}  // namespace morvalix::store
