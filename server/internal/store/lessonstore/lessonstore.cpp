#include "server/internal/store/lessonstore/lessonstore.h"

#include "common/json/json.h"
#include "server/internal/store/db/collect.h"
#include "common/text/text.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/memorystore/writepolicy/writepolicy.h"

namespace morvalix::store::lessonstore {

namespace {

constexpr std::string_view kSource = R"(
SELECT n.project_id, coalesce(p.thread_id, ''), n.plan_id, n.task_id,
       coalesce(json_extract(h.snapshot, '$.evidence.qa.summary'), ''),
       coalesce(json_extract(h.snapshot, '$.evidence.qa.run_id'), '')
FROM plan_notes n
JOIN agent_plans p ON p.id = n.plan_id
JOIN agent_tasks t ON t.plan_id = n.plan_id AND t.task_id = n.task_id
JOIN agent_task_history h ON h.plan_id = n.plan_id AND h.task_id = n.task_id
WHERE n.id = $1 AND n.merged_at IS NOT NULL AND t.status = 'done'
  AND json_valid(t.evidence) AND json_extract(t.evidence, '$.qa.verdict') = 'pass'
  AND json_valid(h.snapshot) AND json_extract(h.snapshot, '$.evidence.qa.verdict') = 'fail'
  AND NOT EXISTS (SELECT 1 FROM memory_lesson_sources s WHERE s.plan_id = n.plan_id AND s.task_id = n.task_id)
ORDER BY h.id DESC LIMIT 1
)";

constexpr std::string_view kSame = R"(
SELECT id FROM memories
WHERE project_id = $1 AND lesson = 1 AND status IN ('auto', 'verified') AND memory_normalize(text) = memory_normalize($2)
ORDER BY id LIMIT 1
)";

constexpr std::string_view kInsert = R"(
INSERT INTO memories(scope, project_id, kind, lesson, text, quote, status, origin, stated_by, source_thread_id,
                     source_run_id, helpful, harmful)
VALUES ('project', $1, 'procedure', 1, $2, $2, 'auto', 'auto', 'assistant', nullif($3, ''), nullif($4, ''), 1, 0)
RETURNING id
)";

// The lessons the two runs cited that this QA run has not yet been counted
// for, found from the kept citations of lessons: a save of a task already
// scored finds none and writes nothing. A lesson cited by both runs comes
// twice; the outcome row's key counts it once. CROSS JOIN keeps SQLite's
// order: without statistics it would start from all the runs' citations.
constexpr std::string_view kCited = R"(
SELECT m.id FROM memory_lesson_citations c
CROSS JOIN memory_usage_signals s ON s.memory_id = c.memory_id AND s.run_id = c.run_id AND s.via = 'cited'
CROSS JOIN memories m ON m.id = c.memory_id AND m.revision = s.revision
WHERE c.run_id IN ($1, $2) AND s.file_state = '' AND s.role IN ('developer', 'qa')
  AND m.lesson = 1 AND m.status IN ('auto', 'verified')
  AND NOT EXISTS (SELECT 1 FROM memory_lesson_outcomes o WHERE o.memory_id = m.id AND o.run_id = $2)
)";

}  // namespace

Result<void> Learn(const Context& ctx, db::Tx& tx, std::int64_t note_id) {
  std::string project, thread, plan, task, summary, run;
  auto found = tx.QueryRow(ctx, kSource, {note_id}).Scan(project, thread, plan, task, summary, run);
  if (!found) {
    if (found.error().is(db::ErrNoRows)) return {};
    return fail(found.error());
  }
  std::string text(text::trim_space(summary));
  if (text.empty() || !memory::safety::Scan(text)) return {};
  if (text::rune_count(text) > kMaxLessonChars) text = text.substr(0, text::rune_offset(text, kMaxLessonChars));
  Memory m;
  m.Scope = "project";
  m.ProjectID = project;
  m.Kind = "procedure";
  m.Text = text;
  auto deleted = memorystore::writepolicy::Deleted(ctx, tx, m);
  if (!deleted) return fail(deleted.error());
  if (*deleted) return {};
  if (auto r = tx.Exec(ctx, "UPDATE write_context SET source = 'auto'"); !r) return fail(r.error());
  std::string id;
  auto same = tx.QueryRow(ctx, kSame, {project, text}).Scan(id);
  if (same) {
    if (auto r = tx.Exec(ctx, "UPDATE memories SET helpful = helpful + 1 WHERE id = $1", {id}); !r) return fail(r.error());
  } else if (same.error().is(db::ErrNoRows)) {
    if (auto r = tx.QueryRow(ctx, kInsert, {project, text, thread, run}).Scan(id); !r) return fail(r.error());
  } else {
    return fail(same.error());
  }
  if (auto r = tx.Exec(ctx, "INSERT INTO memory_lesson_sources(plan_id, task_id, memory_id) VALUES($1, $2, $3)",
                       {plan, task, id});
      !r) {
    return fail(r.error());
  }
  return {};
}

Result<void> Outcome(const Context& ctx, db::Tx& tx, const AgentTask& task) {
  if (task.evidence.empty()) return {};
  auto evidence = json::Value::parse(task.evidence, nullptr, false);
  if (!evidence.is_object()) return {};
  auto qa = evidence.value("qa", json::Value());
  // Kept either as the verdict itself or as its JSON text.
  if (qa.is_string()) qa = json::Value::parse(qa.get<std::string>(), nullptr, false);
  if (!qa.is_object()) return {};
  const auto verdict = qa.value("verdict", json::Value());
  const auto run = qa.value("run_id", json::Value());
  if (!verdict.is_string() || !run.is_string() || run.get<std::string>().empty()) return {};
  const std::string v = verdict.get<std::string>();
  if (v != "pass" && v != "fail") return {};
  const auto dev = evidence.value("dev_run_id", json::Value());
  const std::string dev_run = dev.is_string() ? dev.get<std::string>() : std::string();
  auto lessons = db::CollectRows(tx.Query(ctx, kCited, {dev_run, run.get<std::string>()}),
                                 db::RowToValue<std::string>);
  if (!lessons) return fail(lessons.error());
  const std::string bump = v == "pass" ? "UPDATE memories SET helpful = helpful + 1 WHERE id = $1"
                                       : "UPDATE memories SET harmful = harmful + 1 WHERE id = $1";
  for (const auto& id : *lessons) {
    auto ins = tx.Exec(ctx, "INSERT INTO memory_lesson_outcomes(memory_id, run_id, verdict) VALUES($1, $2, $3) "
                            "ON CONFLICT DO NOTHING",
                       {id, run.get<std::string>(), v});
    if (!ins) return fail(ins.error());
    if (ins->RowsAffected() == 0) continue;
    if (auto r = tx.Exec(ctx, bump, {id}); !r) return fail(r.error());
  }
  return {};
}

}  // namespace morvalix::store::lessonstore
