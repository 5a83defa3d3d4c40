/*
 * Turns errors from the plan service into HTTP replies with a JSON "code". Errors that carry
 * details are tried first because their replies need more than a code, then a table of sentinels,
 * and what is left goes to the shared run error reply. Merge errors have their own entry point,
 * which falls back to the plan one.
 */
#include "common/json/json.h"
#include "server/internal/httpapi/planapi/planapi.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/plans/errors.h"
#include "server/internal/plans/planspec/planspec.h"
#include "server/internal/store/errors.h"
#include "server/internal/work/errors.h"
#include "server/internal/work/gitops/errors.h"

namespace morvalix::httpapi::planapi {

void writePlanError(http::ResponseWriter& w, const Error& err) {
  // Without the empty check front() below would be undefined. An assignment error with no reasons
  // goes on to the later checks.
  if (const auto* assignment = err.detail<plans::planspec::AssignmentError>();
      assignment != nullptr && !assignment->reasons.empty()) {
    json::Writer jw;
    jw.begin_object().member("code", assignment->reasons.front().code).key("reasons").begin_array();
    for (const auto& reason : assignment->reasons) contract::write(jw, reason);
    jw.end_array().end_object();
    return reply::JSONText(w, 409, jw.str());
  }
  if (const auto* team = err.detail<plans::TeamInvalid>()) {
    json::Writer jw;
    jw.begin_object().member("code", "team_invalid").member("reason", team->reason).end_object();
    return reply::JSONText(w, 400, jw.str());
  }
  struct Row {
    const Sentinel& sentinel;
    int status;
    std::string_view code;
  };
  static const Row rows[] = {
      {work::gitops::ErrNotGit, 409, "not_git_repo"},
      {store::ErrPlanNotFound, 404, "plan_not_found"},
      {store::ErrPlanActive, 409, "plan_active"},
      {work::ErrFollowupRequired, 409, "followup_required"},
      {plans::ErrPlanState, 409, "plan_state"},
      {plans::ErrThreadEmpty, 409, "thread_empty"},
      {plans::ErrInvalid, 400, "invalid_request"},
      {store::ErrTemplateNotFound, 400, "invalid_request"},
  };
  // The first matching row wins, so order counts for an error that matches two.
  for (const auto& row : rows) {
    if (err.is(row.sentinel)) return reply::Code(w, row.status, row.code);
  }
  reply::RunError(w, err);
}

void writePlan(http::ResponseWriter& w, int status, const Result<store::Plan>& plan) {
  if (!plan) return writePlanError(w, plan.error());
  reply::JSON(w, status, *plan);
}

void writeMergeError(http::ResponseWriter& w, const Error& err) {
  const auto* merge = err.detail<work::MergeError>();
  if (!merge) return writePlanError(w, err);
  json::Writer jw;
  jw.begin_object().member("code", merge->code);
  // Written as is, so detail_json must already be valid JSON; when empty, the key is left out.
  if (!merge->detail_json.empty()) jw.key("detail").raw(merge->detail_json);
  jw.end_object();
  // Only "merge_failed" counts as a server error; the other merge codes are conflicts.
  reply::JSONText(w, merge->code == "merge_failed" ? 500 : 409, jw.str());
}

}  // namespace morvalix::httpapi::planapi
