// The plan a team's lead answers with, and whether it is usable: finding the
// last fenced JSON block of the lead's final message, decoding it under the
// format rules (which stop at the first problem), and the checks of the plan
// as a whole against the repository and the team (which report every
// problem at once as PlanReason findings).
//
// Pure functions over their arguments: no state, no locks, safe on any
// thread. The only side effect is one warning log line when a decision's
// recommended options had to be normalised.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/contract/plan.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/store/team_types.h"

namespace morvalix::plans::planspec {

// ---- format ----

// The required members of a plan and of each task, in the order in which a
// missing one is reported.
inline constexpr std::array<std::string_view, 7> planKeys{"summary",          "kind",        "size",        "tasks",
                                                          "decisions_needed", "assumptions", "out_of_scope"};
inline constexpr std::array<std::string_view, 11> taskKeys{"id",           "title",      "goal",       "depends_on",
                                                           "files",        "write_scope", "acceptance", "test_profile",
                                                           "sources",      "risk",        "assignee"};

// The body of the last "```json" block of a message, untrimmed. Only the last
// marker counts: when it is no block (text after the marker on its line, no
// line break after it, no closing fence) there is none, even if an earlier
// block was well formed.
std::optional<std::string> LastJSONBlock(std::string_view message);

// Decodes a plan block into dst and applies the format rules; the first
// failure ends it and its text is the error's message. dst keeps whatever was
// decoded, also on failure.
Result<void> Decode(std::string_view raw, contract::Plan& dst);

// The steps of Decode in their order, exposed for their tests.
Result<void> requiredKeys(std::string_view raw);
// The first key absent from obj or null there; empty when none is missing.
// Anything but an object misses every key.
std::string missingKey(const json::Ordered& obj, std::span<const std::string_view> keys);
Result<void> resourcesShape(std::string_view raw);
Result<void> commitMessagesShape(std::string_view raw);
// Leaves exactly one recommended option (the first, unless exactly one was
// marked) on every decision that has options; logs each decision it changed.
void normalizeRecommendations(std::vector<contract::PlanDecision>& decisions);
Result<void> planValues(const contract::Plan& plan);
Result<void> taskValues(const contract::Task& task);

// ---- checks ----

// Whether a cleaned project-relative path exists where the plan starts (the
// plan's base commit, or the project folder). Failures are the caller's to
// handle; the checks only need the answer. An empty function answers no.
using Exists = std::function<bool(std::string_view path)>;

struct Validation {
  std::optional<contract::Plan> plan;  // none when the block is missing or refused
  std::vector<contract::PlanReason> reasons;
};

// The plan of a lead's final message with every finding about it: a missing
// or undecodable block gives no plan and the one finding "schema"; otherwise
// the repository and dependency findings come first, in the order found,
// then the assignment findings in task order (an assignment "outside_scope"
// is dropped for a task that already has a path finding).
Validation ValidateForAccess(std::string_view final_message, std::span<const store::Worker> workers,
                             const Exists& exists, std::string_view thread_access);

// Whether each task's assignee may take it in a thread of the given access
// mode ("ask", "auto", "full"): at most one finding per task, in task order.
std::vector<contract::PlanReason> Assignments(std::span<const contract::Task> tasks,
                                              std::span<const store::Worker> workers,
                                              std::string_view thread_access);

// The work state of one task of a stored plan; "done" marks it delivered.
struct TaskState {
  std::string task_id;
  std::string status;
};

// A revision keeps what was already delivered: every delivered task of the
// stored plan (its JSON text) replaces the revision's task with the same id,
// or is appended when the revision dropped it. A stored plan that cannot be
// read changes nothing.
void KeepDelivered(contract::Plan& next, std::string_view stored_plan, std::span<const TaskState> work);

// The assignment findings a refused start carries. Callers find them with
// err.detail<planspec::AssignmentError>() through any wrapping.
struct AssignmentError : ErrorDetail {
  explicit AssignmentError(std::vector<contract::PlanReason> r) : reasons(std::move(r)) {}
  std::vector<contract::PlanReason> reasons;  // never empty
};

// The error for a non-empty result of Assignments: its message is the first
// finding's code and it carries every finding as an AssignmentError. None
// for no findings, so a caller can write
//   if (auto e = assignment_error(Assignments(...))) return fail(*e);
std::optional<Error> assignment_error(std::vector<contract::PlanReason> reasons);

// ---- paths and scopes, exposed for their tests ----

// Lexical slash-path cleaning: repeated slashes collapse, "." elements go,
// ".." removes the element before it, a trailing slash goes; "" becomes ".".
std::string cleanPath(std::string_view path);

// Slash-path pattern match of the whole name: "*" matches a run of
// characters other than "/", "?" one character other than "/", "[...]" a
// class ("[^...]" negated, "a-z" ranges), "\" escapes; a malformed pattern
// matches nothing.
bool matchPattern(std::string_view pattern, std::string_view name);

// Whether scope entry p includes the path or pattern q ("src" includes
// "src/a.cpp", "src/**" includes "src", "src/*.cpp" includes "src/a.cpp";
// two patterns never include each other).
bool covers(std::string_view p, std::string_view q);

// The first pair of entries (one of a, one of b) where either covers the other.
std::optional<std::pair<std::string, std::string>> overlapping(std::span<const std::string> a,
                                                               std::span<const std::string> b);

// The assignment finding code for a task whose assignee is this worker
// ("role_paused", "role_cannot_write", "outside_scope"), empty when it may
// take the task.
std::string assignmentCode(const contract::Task& task, const store::Worker& worker, std::string_view thread_access);

}  // namespace morvalix::plans::planspec
