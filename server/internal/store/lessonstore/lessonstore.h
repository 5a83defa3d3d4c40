// Lessons: the QA summary of a task's failed attempt, learnt as a caution
// for the project once the task passed and its note was merged, and scored
// by how the tasks whose runs cited it went. Both steps run on the caller's
// write; no state of their own.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/plan_types.h"

namespace morvalix::store::lessonstore {

// The longest lesson text, in code points.
inline constexpr std::size_t kMaxLessonChars = 300;

// Learns the lesson of the merged note's task: the newest failed QA
// attempt's summary of a task that is done with a passed QA and taught none
// yet. No such task, an empty summary, one with a secret or one the user
// deleted teaches nothing, without error.
Result<void> Learn(const Context& ctx, db::Tx& tx, std::int64_t note_id);

// Scores the lessons that the saved tasks' developer or QA runs cited at
// their current revision: helpful for a "pass", harmful for a "fail", once
// per lesson and QA run. Evidence that does not decode is ignored.
Result<void> Outcome(const Context& ctx, db::Tx& tx, std::span<const AgentTask> tasks);

// Outcome for those of a plan's tasks whose QA verdict, QA run or developer
// run differs from the plan's stored task (a task not stored yet counts as
// changed), so the saves in between (usage, waits, evidence) score nothing.
// Runs in the saving write before the tasks are written.
Result<void> ScoreChanges(const Context& ctx, db::Tx& tx, const std::string& plan_id,
                          std::span<const AgentTask> tasks);

}  // namespace morvalix::store::lessonstore
