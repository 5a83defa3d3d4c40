/*
 * Compares the exact JSON text of a plan note, first unmerged and then merged. Each note goes
 * through write_json into a fresh writer, and the whole string is compared, so member order, null
 * handling and the escaping of the title are all held fixed.
 */
#include "server/internal/store/plan_note_types.h"

#include <gtest/gtest.h>

namespace morvalix::store {
namespace {

// Takes the parse result without a check, so pass only valid RFC 3339 text.
timefmt::Time at(const std::string& text) { return *timefmt::parse_rfc3339(text); }

TEST(PlanNoteTypesTest, Goldens) {
  struct Case {
    std::string name;
    PlanNote note;
    std::string want;
  };
  PlanNote open{.id = 7,
                .plan_id = "p1",
                .project_id = "pr1",
                .task_id = "T1",
                .branch = "plan/p1",
                .base_branch = "main",
                .title = "Add <login>",
                .summary = "s",
                .review = "r",
                .commit_sha = "abc",
                .created_at = at("2026-03-01T10:00:00.5Z"),
                .thread_id = "t1"};
  // Starts as a copy of the open note, so the two expected texts differ only in the merge members
  // and the file list.
  PlanNote merged = open;
  merged.merged_at = at("2026-03-02T08:00:00Z");
  merged.merged_at_commit = "tip";
  merged.changed_files = {"a.go", "b/c.go"};
  // With the flag set, a writer that began to emit it would break the exact comparison.
  merged.context_matched = true;

  for (const auto& c : std::vector<Case>{
           {"unmerged note: merge members null, no files an empty list", open,
            R"({"id":7,"plan_id":"p1","project_id":"pr1","task_id":"T1","branch":"plan/p1","base_branch":"main",)"
            R"("title":"Add \u003clogin\u003e","summary":"s","review":"r","commit_sha":"abc",)"
            R"("created_at":"2026-03-01T10:00:00.5Z","merged_at":null,"merged_at_commit":null,"thread_id":"t1",)"
            R"("changed_files":[]})"},
           {"merged note: the match flag is never written", merged,
            R"({"id":7,"plan_id":"p1","project_id":"pr1","task_id":"T1","branch":"plan/p1","base_branch":"main",)"
            R"("title":"Add \u003clogin\u003e","summary":"s","review":"r","commit_sha":"abc",)"
            R"("created_at":"2026-03-01T10:00:00.5Z","merged_at":"2026-03-02T08:00:00Z","merged_at_commit":"tip",)"
            R"("thread_id":"t1","changed_files":["a.go","b/c.go"]})"},
       }) {
    json::Writer w;
    write_json(w, c.note);
    EXPECT_EQ(w.take(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace morvalix::store
