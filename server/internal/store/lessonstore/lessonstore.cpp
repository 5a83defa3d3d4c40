#include "server/internal/store/lessonstore/lessonstore.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/jsonread/parse.h"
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

// The rows one lookup of cited lessons takes: a developer and a QA run for
// each of 8 tasks, the tasks of a typical plan. Unused rows are NULL and
// match nothing; a larger save takes one lookup per kCitedRows rows.
constexpr std::size_t kCitedRows = 16;

// The lessons the rows' runs cited at the lessons' current revisions that
// the row's QA run was not yet counted for: (lesson, QA run, verdict). Every
// engine save runs it and, once its tasks are scored, finds nothing: it only
// reads, from the kept citations of lessons, each checked against the
// citation and the record themselves. The rows (cited run, QA run, verdict)
// are bound by position, so that running it parses nothing. CROSS JOIN keeps
// SQLite's order: without statistics it would start from all the citations.
const std::string& cited_statement() {
  static const std::string sql = [] {
    std::string rows;
    for (std::size_t i = 0; i < kCitedRows; ++i) rows += i == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
    return "WITH r(cited, qa, verdict) AS (VALUES " + rows + R"()
SELECT m.id, r.qa, r.verdict FROM r
CROSS JOIN memory_lesson_citations c ON c.run_id = r.cited
CROSS JOIN memory_usage_signals s ON s.memory_id = c.memory_id AND s.run_id = c.run_id AND s.via = 'cited'
CROSS JOIN memories m ON m.id = c.memory_id AND m.revision = s.revision
WHERE s.file_state = '' AND s.role IN ('developer', 'qa') AND m.lesson = 1 AND m.status IN ('auto', 'verified')
  AND NOT EXISTS (SELECT 1 FROM memory_lesson_outcomes o WHERE o.memory_id = m.id AND o.run_id = r.qa))";
  }();
  return sql;
}

// $1 lists [lesson, QA run, verdict] as found above. A lesson cited by both
// runs of a task comes twice, and two tasks may name one QA run: the outcome
// row's key counts each lesson once per QA run, and only the rows written
// come back.
constexpr std::string_view kCount = R"(
INSERT INTO memory_lesson_outcomes(memory_id, run_id, verdict)
SELECT value ->> 0, value ->> 1, value ->> 2 FROM json_each($1) WHERE true
ON CONFLICT DO NOTHING
RETURNING memory_id, verdict
)";

// $1 lists [lesson, verdict] per outcome written: each lesson's counts grow
// in one row update however many QA runs scored it, and the lessons are found
// by their key.
constexpr std::string_view kBump = R"(
UPDATE memories
SET helpful = helpful + (SELECT count(*) FROM json_each($1) r WHERE r.value ->> 0 = memories.id AND r.value ->> 1 = 'pass'),
    harmful = harmful + (SELECT count(*) FROM json_each($1) r WHERE r.value ->> 0 = memories.id AND r.value ->> 1 = 'fail')
WHERE id IN (SELECT value ->> 0 FROM json_each($1))
)";

struct Cited {
  std::string memory_id;
  std::string qa_run;
  std::string verdict;
};

struct Scored {
  std::string memory_id;
  std::string verdict;
};

// The last member named key, as a decoder into a map keeps it.
std::optional<std::string_view> member(const std::vector<jsonread::RawMember>& list, std::string_view key) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return std::nullopt;
}

// The text of a written JSON string; nothing for any other value.
std::optional<std::string> string_value(std::optional<std::string_view> raw) {
  if (!raw || raw->size() < 2 || raw->front() != '"') return std::nullopt;
  // Run ids and verdicts are plain ASCII: their text is the written one.
  if (std::ranges::all_of(*raw, [](char c) { return c != '\\' && static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(raw->substr(1, raw->size() - 2));
  }
  auto v = jsonread::parse(*raw);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A task's runs and QA verdict, from its evidence: nothing when the evidence
// does not decode or holds no "pass" or "fail" verdict of a QA run. Every
// engine save passes here, so the members are found by a scan of the text
// rather than a decoded tree.
struct Verdict {
  std::string dev_run;
  std::string qa_run;
  std::string verdict;
  bool operator==(const Verdict&) const = default;
};

std::optional<Verdict> verdict_of(const AgentTask& task) {
  if (task.evidence.empty()) return std::nullopt;
  auto evidence = jsonread::object_members(task.evidence);
  if (!evidence) return std::nullopt;
  auto qa_raw = member(*evidence, "qa");
  if (!qa_raw) return std::nullopt;
  // Kept either as the verdict itself or as its JSON text.
  std::optional<std::string> qa_text;
  if (qa_raw->starts_with('"')) {
    qa_text = string_value(qa_raw);
    if (!qa_text) return std::nullopt;
    qa_raw = *qa_text;
  }
  auto qa = jsonread::object_members(*qa_raw);
  if (!qa) return std::nullopt;
  auto verdict = string_value(member(*qa, "verdict"));
  auto run = string_value(member(*qa, "run_id"));
  if (!verdict || !run || run->empty() || (*verdict != "pass" && *verdict != "fail")) return std::nullopt;
  return Verdict{.dev_run = string_value(member(*evidence, "dev_run_id")).value_or(""),
                 .qa_run = std::move(*run),
                 .verdict = std::move(*verdict)};
}

// The stored evidence of a plan's tasks, by task id.
constexpr std::string_view kStoredEvidence = "SELECT task_id, evidence FROM agent_tasks WHERE plan_id = $1";

struct StoredEvidence {
  std::string task_id;
  std::string evidence;
};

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

Result<void> Outcome(const Context& ctx, db::Tx& tx, std::span<const AgentTask> tasks) {
  std::vector<db::Arg> rows;
  for (const auto& task : tasks) {
    auto v = verdict_of(task);
    if (!v) continue;
    for (const std::string* cited : {&v->dev_run, &v->qa_run}) {
      if (cited->empty()) continue;
      rows.insert(rows.end(), {*cited, v->qa_run, v->verdict});
    }
  }
  // Most saves carry no QA verdict yet: they cost no statement.
  if (rows.empty()) return {};
  json::Writer found;
  found.begin_array();
  bool any = false;
  for (std::size_t at = 0; at < rows.size(); at += 3 * kCitedRows) {
    std::vector<db::Arg> args(3 * kCitedRows);
    std::copy(rows.begin() + at, rows.begin() + std::min(rows.size(), at + 3 * kCitedRows), args.begin());
    auto cited = db::CollectRows(tx.Query(ctx, cited_statement(), args), db::RowToStruct<Cited>);
    if (!cited) return fail(cited.error());
    for (const auto& c : *cited) {
      found.begin_array().string(c.memory_id).string(c.qa_run).string(c.verdict).end_array();
      any = true;
    }
  }
  found.end_array();
  if (!any) return {};
  auto counted = db::CollectRows(tx.Query(ctx, kCount, {found.str()}), db::RowToStruct<Scored>);
  if (!counted) return fail(counted.error());
  if (counted->empty()) return {};
  json::Writer bumps;
  bumps.begin_array();
  for (const auto& s : *counted) bumps.begin_array().string(s.memory_id).string(s.verdict).end_array();
  bumps.end_array();
  if (auto r = tx.Exec(ctx, kBump, {bumps.str()}); !r) return fail(r.error());
  return {};
}

Result<void> ScoreChanges(const Context& ctx, db::Tx& tx, const std::string& plan_id,
                          std::span<const AgentTask> tasks) {
  // A save before any QA verdict reads nothing.
  if (std::ranges::none_of(tasks, [](const AgentTask& t) { return verdict_of(t).has_value(); })) return {};
  auto stored = db::CollectRows(tx.Query(ctx, kStoredEvidence, {plan_id}), db::RowToStruct<StoredEvidence>);
  if (!stored) return fail(stored.error());
  std::vector<AgentTask> changed;
  for (const auto& task : tasks) {
    auto now = verdict_of(task);
    if (!now) continue;
    auto before = std::ranges::find(*stored, task.task_id, &StoredEvidence::task_id);
    if (before != stored->end() && verdict_of(AgentTask{.evidence = before->evidence}) == now) continue;
    changed.push_back(task);
  }
  return Outcome(ctx, tx, changed);
}

}  // namespace morvalix::store::lessonstore
