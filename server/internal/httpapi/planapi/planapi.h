// The plan routes: how the interface drives the agent team's work and what
// it reads of it.
//   POST  /v1/threads/{id}/agent    a chat's request to a new agent thread
//                                   with its plan: 201 {"thread","plan"}
//   POST  /v1/threads/{id}/plans    a plan in an agent thread: 201 plan
//   GET   /v1/threads/{id}/plans    {"plans": [...]} of an agent thread
//   PATCH /v1/plans/{id}/brief      {"brief": ...} the user's brief
//   POST  /v1/plans/{id}/explore    the lead's exploration starts
//   POST  /v1/plans/{id}/cancel
//   POST  /v1/plans/{id}/decisions  {"answers": [{"id","answer"}]}
//   POST  /v1/plans/{id}/revise     {"note": ...}
//   POST  /v1/plans/{id}/followup   {"note","to","attachments","assignee"}:
//                                   more work on a finished plan, 200 plan
//   POST  /v1/plans/{id}/start      a ready plan queued for work
//   POST  /v1/plans/{id}/dequeue    a queued plan back to ready
//   PATCH /v1/plans/{id}/automation {"auto_relay","auto_approve"}: true,
//                                   false, or null to follow the project
//   PATCH /v1/plans/{id}/lead       {"provider","model","effort"}
//   GET   /v1/plans/{id}/merge-check whether the verified plan can be merged
//                                   into the user's checkout now: the check
//   POST  /v1/plans/{id}/merge      the merge: {"plan","cleanup"}
//   POST  /v1/plans/{id}/messages   {"to","text","attachments"}: a note to
//                                   the lead or a worker: 201 {"message"}
//   GET /v1/quota            {"providers": [...]}: each provider's last quota,
//                            "claude" and "codex" always
//   GET /v1/usage            {"rows": [...]}: run totals per project, thread,
//                            plan or worker (?group=&thread_id=&from=&to=)
//   GET /v1/capacity         the agent slots in use, the runs and server-side
//                            steps holding them and what waits, as last
//                            published
//   GET /v1/settings/agents  the agent slot limits
//   PUT /v1/settings/agents  new limits; "max_developers" required, the others
//                            keep their stored values unless given
//   GET /v1/plans            a page of plans: ?open=true[&since=] lists every
//                            open plan (at most 500), else finished plans
//                            changed before ?before= (&limit=1..100, default
//                            50; &project_id=), newest change first
// and the office layout routes (officeapi). Plan errors and merge errors are
// answered through writePlanError and writeMergeError, the one place that
// maps them to client codes.
//
// Handlers run on the HTTP core's handler threads and block there on the
// stores; no state here. Everything Deps points at must outlive the mux.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/contract/payloads.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/httpapi/officeapi/officeapi.h"
#include "server/internal/plans/service.h"
#include "server/internal/store/plan_thread_types.h"
#include "server/internal/store/plan_types.h"
#include "server/internal/store/settings_types.h"
#include "server/internal/store/usage_types.h"
#include "server/internal/work/gitops/gitops.h"

namespace morvalix::httpapi::planapi {

// The agent slot limits: read from the store, checked and stored by the work
// engine (which applies new limits at once).
class AgentSettingsService {
 public:
  virtual ~AgentSettingsService() = default;
  virtual Result<store::AgentSettings> AgentSettings(const Context& ctx) = 0;
  virtual Result<void> PutAgentSettings(const Context& ctx, const store::AgentSettings& s) = 0;
};

// The work engine's capacity snapshot.
class CapacityService {
 public:
  virtual ~CapacityService() = default;
  virtual Result<std::shared_ptr<const contract::CapacityUpdated>> Capacity(const Context& ctx) = 0;
};

// Provider quotas (event store) and usage totals (plan store).
class UsageStore {
 public:
  virtual ~UsageStore() = default;
  virtual Result<std::vector<store::ProviderQuota>> Quotas(const Context& ctx) = 0;
  virtual Result<std::vector<store::UsageRow>> Usage(const Context& ctx, const store::UsageQuery& q) = 0;
};

// Plan pages across projects (plan store).
class BulkPlanStore {
 public:
  virtual ~BulkPlanStore() = default;
  virtual Result<store::PlanPage> BulkPlans(const Context& ctx, const store::PlanQuery& q) = 0;
};

// The body of a follow-up request.
struct FollowupBody {
  std::string To;
  std::vector<std::string> Attachments;
  std::string Note;
  std::string Assignee;
};

// The plan operations the routes call (the plan service).
class PlanService {
 public:
  virtual ~PlanService() = default;
  virtual Result<store::Plan> Cancel(const Context& ctx, const std::string& plan_id) = 0;
  virtual Result<store::Plan> ChangeLead(const Context& ctx, const std::string& plan_id,
                                         const plans::LeadChange& change) = 0;
  virtual Result<store::Plan> Create(const Context& ctx, const std::string& thread_id,
                                     const plans::CreateRequest& req) = 0;
  virtual Result<store::Plan> Decisions(const Context& ctx, const std::string& plan_id,
                                        const std::vector<plans::Answer>& answers) = 0;
  virtual Result<store::Plan> EditBrief(const Context& ctx, const std::string& plan_id, std::string_view raw) = 0;
  virtual Result<store::Plan> Explore(const Context& ctx, const std::string& plan_id) = 0;
  virtual Result<std::vector<store::Plan>> List(const Context& ctx, const std::string& thread_id) = 0;
  virtual Result<store::Plan> Revise(const Context& ctx, const std::string& plan_id, const std::string& note) = 0;
  virtual Result<plans::Sent> SendToAgent(const Context& ctx, const std::string& chat_id,
                                          const plans::SendRequest& req) = 0;
  virtual Result<store::Plan> Start(const Context& ctx, const std::string& plan_id) = 0;
  virtual Result<store::Plan> Dequeue(const Context& ctx, const std::string& plan_id) = 0;
  virtual Result<store::Plan> Automation(const Context& ctx, const std::string& plan_id,
                                         const store::AutomationPatch& patch) = 0;
  virtual Result<work::gitops::MergeCheck> MergeCheck(const Context& ctx, const std::string& plan_id) = 0;
  // The stored plan after the merge and the clean-up's warnings.
  virtual Result<std::pair<store::Plan, std::vector<std::string>>> Merge(const Context& ctx,
                                                                         const std::string& plan_id) = 0;
  // The user's answer to a blocked plan: one of its options and, for
  // "answer", the text.
  virtual Result<store::Plan> Decide(const Context& ctx, const std::string& plan_id, const std::string& option,
                                     const std::string& answer) = 0;
  virtual Result<store::Plan> Followup(const Context& ctx, const std::string& plan_id, const FollowupBody& req) = 0;
  // A user's note to the plan's lead, reviewer or a worker; the stored note.
  virtual Result<store::PlanMessage> Message(const Context& ctx, const std::string& plan_id, const std::string& to,
                                             const std::string& text, const std::vector<std::string>& attachments) = 0;
};

// The plan service as the routes see it.
template <class S>
class PlanServiceOf final : public PlanService {
 public:
  explicit PlanServiceOf(S& s) : s_(s) {}
  Result<store::Plan> Cancel(const Context& ctx, const std::string& id) override { return s_.Cancel(ctx, id); }
  Result<store::Plan> ChangeLead(const Context& ctx, const std::string& id, const plans::LeadChange& c) override {
    return s_.ChangeLead(ctx, id, c);
  }
  Result<store::Plan> Create(const Context& ctx, const std::string& thread, const plans::CreateRequest& r) override {
    return s_.Create(ctx, thread, r);
  }
  Result<store::Plan> Decisions(const Context& ctx, const std::string& id,
                                const std::vector<plans::Answer>& answers) override {
    return s_.Decisions(ctx, id, answers);
  }
  Result<store::Plan> EditBrief(const Context& ctx, const std::string& id, std::string_view raw) override {
    return s_.EditBrief(ctx, id, raw);
  }
  Result<store::Plan> Explore(const Context& ctx, const std::string& id) override { return s_.Explore(ctx, id); }
  Result<std::vector<store::Plan>> List(const Context& ctx, const std::string& thread) override {
    return s_.List(ctx, thread);
  }
  Result<store::Plan> Revise(const Context& ctx, const std::string& id, const std::string& note) override {
    return s_.Revise(ctx, id, note);
  }
  Result<plans::Sent> SendToAgent(const Context& ctx, const std::string& chat, const plans::SendRequest& r) override {
    return s_.SendToAgent(ctx, chat, r);
  }
  Result<store::Plan> Start(const Context& ctx, const std::string& id) override { return s_.Start(ctx, id); }
  Result<store::Plan> Dequeue(const Context& ctx, const std::string& id) override { return s_.Dequeue(ctx, id); }
  Result<store::Plan> Automation(const Context& ctx, const std::string& id,
                                 const store::AutomationPatch& patch) override {
    return s_.Automation(ctx, id, patch);
  }
  Result<work::gitops::MergeCheck> MergeCheck(const Context& ctx, const std::string& id) override {
    return s_.MergeCheck(ctx, id);
  }
  Result<std::pair<store::Plan, std::vector<std::string>>> Merge(const Context& ctx, const std::string& id) override {
    auto r = s_.Merge(ctx, id);
    if (!r) return fail(r.error());
    return std::pair{std::move(r->plan), std::move(r->cleanup)};
  }
  Result<store::Plan> Decide(const Context& ctx, const std::string& id, const std::string& option,
                             const std::string& answer) override {
    return s_.Decide(ctx, id, {option, answer});
  }
  Result<store::Plan> Followup(const Context& ctx, const std::string& id, const FollowupBody& r) override {
    return s_.Followup(ctx, id, {r.To, r.Attachments, r.Note, r.Assignee});
  }
  Result<store::PlanMessage> Message(const Context& ctx, const std::string& id, const std::string& to,
                                     const std::string& text, const std::vector<std::string>& attachments) override {
    return s_.Message(ctx, id, {to, text, attachments});
  }

 private:
  S& s_;
};

struct Deps {
  // The plan operations; without it their routes are not served.
  std::shared_ptr<PlanService> Service;
  // Whether a lead may name this provider.
  std::function<bool(std::string_view provider)> KnownProvider;
  std::shared_ptr<AgentSettingsService> AgentSettings;
  // Without it GET /v1/capacity is not served.
  std::shared_ptr<CapacityService> Capacity;
  std::shared_ptr<UsageStore> Usage;
  std::shared_ptr<BulkPlanStore> Plans;
  officeapi::Deps Office;
};

void Routes(http::Mux& mux, Deps deps);

// The usage query of GET /v1/usage from the request's query string: group
// (default "project"), thread_id (required for "worker"), from and to as
// "YYYY-MM-DD" days in UTC. Only the first value of each parameter counts.
// Refusals are store::ErrUsageQuery.
Result<store::UsageQuery> usageFilter(const http::Request& r);

inline constexpr Sentinel ErrPlanQueryParameter{"invalid plan query parameter"};
inline constexpr Sentinel ErrPlanQueryLimit{"invalid plan query limit"};

// The plan page query of GET /v1/plans from the raw query string. "open"
// (only "true") selects open mode, which allows "since"; page mode requires
// "before" and allows "limit" and "project_id". Every parameter must be one
// its mode allows, given once, with a value.
Result<store::PlanQuery> parsePlanQuery(std::string_view raw_query);

// The plan as JSON with the status, or writePlanError.
void writePlan(http::ResponseWriter& w, int status, const Result<store::Plan>& plan);

// The answer to a plan operation's error, first match wins: an assignment
// error 409 with its reasons, an invalid team 400 "team_invalid", then the
// sentinels of the plan service, the work engine, git and the plan store,
// else the shared run-error reply.
void writePlanError(http::ResponseWriter& w, const Error& err);

// A merge error answers with its own code and detail (500 for
// "merge_failed", else 409); anything else goes to writePlanError.
void writeMergeError(http::ResponseWriter& w, const Error& err);

}  // namespace morvalix::httpapi::planapi
