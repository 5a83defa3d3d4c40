// Role answers: every role agent of a plan ends its final message with one
// fenced JSON block; these parsers find it, decode it strictly (no nulls, no
// unknown members, no wrong types), check the role's value rules and hand
// back the report with the raw block the callers keep as evidence. Pure
// functions without state or locks, callable from any thread; only Analyst
// touches the file system, read-only, under a confined root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "server/internal/store/team_types.h"

namespace morvalix::work::reports {

// A parser's answer. `error` is empty on success, else a short snake_case
// code or the JSON decoder's own message; `report` holds whatever was decoded
// either way, `raw` (the trimmed block) is empty when no block decoded and
// kept when only a value rule failed.
template <class T>
struct Parsed {
  T report{};
  std::string raw;
  std::string error;
  bool ok() const { return error.empty(); }
};

struct TestRun {
  std::optional<std::string> command;
  std::optional<std::int64_t> exit_code;
  std::optional<std::string> note;
  bool operator==(const TestRun&) const = default;
};

struct DevReport {
  std::optional<std::string> commit_message;
  std::string status;
  std::string summary;
  std::optional<std::vector<std::string>> changed_files;
  std::optional<std::vector<TestRun>> tests_run;
  std::optional<std::string> blocked_reason;
  std::optional<std::string> blocked_detail;
};

struct Finding {
  std::string severity;
  std::optional<std::string> file;
  std::optional<std::int64_t> line;
  std::string message;
  std::optional<bool> introduced_by_diff;
  bool operator==(const Finding&) const = default;
};
// The finding as the reviewer wrote it; line left out when absent.
void write_json(json::Writer& w, const Finding& f);
// A JSON array of findings, as a developer's feedback carries them.
std::string findings_json(const std::vector<Finding>& findings);

struct Acceptance {
  std::optional<std::string> criterion;
  std::optional<bool> met;
  std::optional<std::string> evidence;
};

struct Review {
  std::string verdict;
  std::optional<std::vector<Finding>> findings;
  std::optional<std::vector<Acceptance>> checked_acceptance;

  // The findings that block: severity "blocker" and introduced by the diff.
  std::vector<Finding> Blockers() const;
};

struct SpecialistReview {
  std::string verdict;
  std::optional<std::vector<Finding>> findings;
  std::string summary;
};

struct Pattern {
  std::string path;
  std::string note;
  bool operator==(const Pattern&) const = default;
};

struct AnalystTask {
  std::string task_id;
  std::optional<std::vector<std::string>> acceptance;
  std::optional<std::vector<std::string>> edge_cases;
  std::optional<std::vector<Pattern>> patterns;
  std::string notes;
};

struct AnalystReport {
  std::vector<AnalystTask> tasks;
};

struct LeadRoute {
  std::string route;
  std::optional<std::string> worker_id;
  std::optional<std::string> task_id;
  std::string brief;
  std::string diagnosis;
};

struct TriageRoute {
  std::string route;
  std::optional<std::string> worker_id;
  std::optional<std::string> note;
  std::optional<std::string> reply;
};

// The lead's routes for a blocked task, in their fixed order.
inline constexpr std::string_view kLeadRoutes[] = {"developer", "custom", "qa",     "analyst", "replan",
                                                   "continue",  "deliver", "user", "accept",  "review"};
// Text limits of briefs, notes and replies, in code points.
inline constexpr std::size_t kTextLimit = 8000;

// The block finder and its loose first reading: the trimmed body of the
// last "```json\n" block, or "missing_json_block" / "invalid_json_values".
struct Block {
  std::string body;
  json::Ordered value;
  std::string error;
};
Block find_block(std::string_view message);
// True when v or anything inside it is JSON null.
bool has_null(const json::Ordered& v);
// Non-overlapping runs of three backticks in the whole message.
std::size_t fences(std::string_view message);

Parsed<DevReport> Developer(std::string_view message);
Parsed<Review> Reviewer(std::string_view message);
Parsed<SpecialistReview> Specialist(std::string_view message);
// The paths of each task's patterns are checked under dir (the plan
// worktree, opened as a confined root); patterns that are not local, cannot
// be found or are no regular file are dropped. `raw` is left empty.
Parsed<AnalystReport> Analyst(std::string_view message, const std::string& dir,
                              const std::vector<std::string>& asked);
Parsed<LeadRoute> Routing(std::string_view message);
Parsed<TriageRoute> Triage(std::string_view message, const std::vector<store::Worker>& workers);

}  // namespace morvalix::work::reports
