// The staff routes:
//   GET    /v1/staff/agents?project_id=     → 200 [AgentView]
//   POST   /v1/projects/{project}/staff     agent definition → 201 Agent
//   PUT    /v1/staff/agents/{id}            agent definition → 200 Agent
//   PUT    /v1/staff/agents/{id}/enabled    {"enabled"} → 204
//   DELETE /v1/staff/agents/{id}            → 204
//   GET    /v1/staff/agents/{id}/chat       → 200 {"thread_id"} (made on first use)
//   POST   /v1/staff/agents/{id}/chat       chat message → 202 {"thread_id","run_id"}
//   POST   /v1/staff/agents/{id}/routines   routine definition → 201 Routine
//   POST   /v1/staff/agents/{id}/routines/cards/{call}
//          routine definition → 201 Routine (the same one for the same card)
//   PUT    /v1/staff/routines/{id}          routine definition → 200 Routine
//   PUT    /v1/staff/routines/{id}/enabled  {"enabled"} → 204
//   DELETE /v1/staff/routines/{id}          → 204
//   PUT    /v1/staff/agents/{id}/project    {"project_id"} → 204 ("" is the drafts)
//   POST   /v1/staff/schedule/preview {"schedule","routine_id","agent_id"}
//          → 200 {"next": [time]}, the schedule's next four run times
//   GET    /v1/staff/agents/{id}/files      → 200 Folder {"path","files"}
//   GET    /v1/staff/agents/{id}/files/{name...}  → 200 Content (text or sheets by kind)
//   GET    /v1/staff/agents/{id}/images/{name...} → the image's bytes, sandboxed, with
//          conditional and range requests
//   GET    /v1/staff/integrations           → 200 [IntegrationView]
//   PUT    /v1/staff/integrations/{id}      {"fields": {string: string}} → 200 Status
//   POST   /v1/staff/integrations/{id}/check → 200 Status
//   DELETE /v1/staff/integrations/{id}      → 204
//   POST   /v1/staff/agents/{id}/run        → 202 Run (the agent's first routine)
//   POST   /v1/staff/routines/{id}/run      → 202 Run
//   POST   /v1/staff/runs/{id}/stop         → 204
//   GET    /v1/staff/runs/{id}/report       → 200 {"report"}
//   GET    /v1/staff/runs?project_id=&limit= → 200 [InboxRun]
//   POST   /v1/staff/runs/seen              {"ids"} → 204
//   GET    /v1/staff/background             → 200 {"keep"}
//   GET    /v1/staff/paused                 → 200 {"paused"}
//   PUT    /v1/staff/paused                 {"paused"} → 204 (missing: false)
// Lists are [] when empty, never null.
// Handlers read the request, make one call on the staff service and write
// its answer through the package's reply functions (reply.h); every staff
// rule is the service's.
//
// Handlers run on the HTTP core's handler threads and keep no state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/staff/input.h"
#include "server/internal/staff/message/message.h"
#include "server/internal/staff/schedule/schedule.h"
#include "server/internal/staff/service.h"

namespace morvalix::httpapi::staffapi {

// How many run times a schedule preview asks for.
inline constexpr int kPreviewCount = 4;

namespace sst = store::staffstore;

// What the routes call on the staff service.
class Service {
 public:
  virtual ~Service() = default;
  virtual Result<std::vector<staff::AgentView>> Agents(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<sst::Agent> Create(const Context& ctx, const std::string& project_id, staff::AgentInput in) = 0;
  virtual Result<sst::Agent> Update(const Context& ctx, const std::string& id, staff::AgentInput in) = 0;
  virtual Result<void> SetEnabled(const Context& ctx, const std::string& id, bool enabled) = 0;
  virtual Result<void> Delete(const Context& ctx, const std::string& id) = 0;
  virtual Result<void> SetProject(const Context& ctx, const std::string& id, const std::string& project_id) = 0;
  virtual Result<std::string> ChatThread(const Context& ctx, const std::string& agent_id) = 0;
  virtual Result<staff::ChatTurn> Chat(const Context& ctx, const std::string& agent_id,
                                       const staff::message::Message& m) = 0;
  virtual Result<std::vector<timefmt::Time>> PreviewSchedule(const std::string& routine_id, int count,
                                                             const staff::schedule::Schedule& s) = 0;
  virtual Result<std::vector<staff::IntegrationView>> Integrations(const Context& ctx) = 0;
  virtual Result<staff::integration::Status> Connect(const Context& ctx, const std::string& id,
                                                     const std::map<std::string, std::string>& fields) = 0;
  virtual Result<staff::integration::Status> CheckIntegration(const Context& ctx, const std::string& id) = 0;
  virtual Result<void> Disconnect(const Context& ctx, const std::string& id) = 0;
  virtual Result<sst::Run> RunNow(const Context& ctx, const std::string& agent_id) = 0;
  virtual Result<std::vector<sst::InboxRun>> Inbox(const Context& ctx, const std::string& project_id,
                                                   std::int64_t limit) = 0;
  virtual Result<void> Seen(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual Result<std::vector<sst::Notice>> Notices(const Context& ctx, const std::string& project_id,
                                                   std::int64_t limit) = 0;
  virtual Result<void> SeeNotices(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual Result<staff::folder::Folder> Files(const Context& ctx, const std::string& agent_id) = 0;
  virtual Result<staff::folder::Content> File(const Context& ctx, const std::string& agent_id,
                                              const std::string& name) = 0;
  virtual Result<staff::folder::Image> Image(const Context& ctx, const std::string& agent_id,
                                             const std::string& name) = 0;
  virtual Result<std::string> Report(const Context& ctx, const std::string& run_id) = 0;
  virtual Result<bool> KeepsRunning(const Context& ctx) = 0;
  virtual Result<bool> Paused(const Context& ctx) = 0;
  virtual Result<void> SetPaused(const Context& ctx, bool paused) = 0;

  // The routine operations.
  virtual Result<sst::Routine> CreateRoutine(const Context& ctx, const std::string& agent_id,
                                             staff::RoutineInput in) = 0;
  virtual Result<sst::Routine> AddFromCard(const Context& ctx, const std::string& agent_id,
                                           const std::string& call_id, staff::RoutineInput in) = 0;
  virtual Result<sst::Routine> UpdateRoutine(const Context& ctx, const std::string& id, staff::RoutineInput in) = 0;
  virtual Result<void> SetRoutineEnabled(const Context& ctx, const std::string& id, bool enabled) = 0;
  virtual Result<void> DeleteRoutine(const Context& ctx, const std::string& id) = 0;
  virtual Result<sst::Run> RunRoutine(const Context& ctx, const std::string& id) = 0;
  virtual Result<void> StopRun(const Context& ctx, const std::string& id) = 0;
};

// The staff service seen through Service.
template <class S>
class ServiceOf final : public Service {
 public:
  explicit ServiceOf(S& s) : s_(s) {}
  Result<std::vector<staff::AgentView>> Agents(const Context& ctx, const std::string& project_id) override {
    return s_.Agents(ctx, project_id);
  }
  Result<sst::Agent> Create(const Context& ctx, const std::string& project_id, staff::AgentInput in) override {
    return s_.Create(ctx, project_id, std::move(in));
  }
  Result<sst::Agent> Update(const Context& ctx, const std::string& id, staff::AgentInput in) override {
    return s_.Update(ctx, id, std::move(in));
  }
  Result<void> SetEnabled(const Context& ctx, const std::string& id, bool enabled) override {
    return s_.SetEnabled(ctx, id, enabled);
  }
  Result<void> Delete(const Context& ctx, const std::string& id) override { return s_.Delete(ctx, id); }
  Result<void> SetProject(const Context& ctx, const std::string& id, const std::string& project_id) override {
    return s_.SetProject(ctx, id, project_id);
  }
  Result<std::string> ChatThread(const Context& ctx, const std::string& agent_id) override {
    return s_.ChatThread(ctx, agent_id);
  }
  Result<staff::ChatTurn> Chat(const Context& ctx, const std::string& agent_id,
                               const staff::message::Message& m) override {
    return s_.Chat(ctx, agent_id, m);
  }
  Result<std::vector<timefmt::Time>> PreviewSchedule(const std::string& routine_id, int count,
                                                     const staff::schedule::Schedule& s) override {
    return s_.PreviewSchedule(routine_id, count, s);
  }
  Result<std::vector<staff::IntegrationView>> Integrations(const Context& ctx) override {
    return s_.Integrations(ctx);
  }
  Result<staff::integration::Status> Connect(const Context& ctx, const std::string& id,
                                             const std::map<std::string, std::string>& fields) override {
    return s_.Connect(ctx, id, fields);
  }
  Result<staff::integration::Status> CheckIntegration(const Context& ctx, const std::string& id) override {
    return s_.CheckIntegration(ctx, id);
  }
  Result<void> Disconnect(const Context& ctx, const std::string& id) override { return s_.Disconnect(ctx, id); }
  Result<sst::Run> RunNow(const Context& ctx, const std::string& agent_id) override {
    return s_.RunNow(ctx, agent_id);
  }
  Result<std::vector<sst::InboxRun>> Inbox(const Context& ctx, const std::string& project_id,
                                           std::int64_t limit) override {
    return s_.Inbox(ctx, project_id, limit);
  }
  Result<void> Seen(const Context& ctx, const std::vector<std::string>& ids) override { return s_.Seen(ctx, ids); }
  Result<std::vector<sst::Notice>> Notices(const Context& ctx, const std::string& project_id,
                                           std::int64_t limit) override {
    return s_.Notices(ctx, project_id, limit);
  }
  Result<void> SeeNotices(const Context& ctx, const std::vector<std::string>& ids) override {
    return s_.SeeNotices(ctx, ids);
  }
  Result<staff::folder::Folder> Files(const Context& ctx, const std::string& agent_id) override {
    return s_.Files(ctx, agent_id);
  }
  Result<staff::folder::Content> File(const Context& ctx, const std::string& agent_id,
                                      const std::string& name) override {
    return s_.File(ctx, agent_id, name);
  }
  Result<staff::folder::Image> Image(const Context& ctx, const std::string& agent_id,
                                     const std::string& name) override {
    return s_.Image(ctx, agent_id, name);
  }
  Result<std::string> Report(const Context& ctx, const std::string& run_id) override {
    return s_.Report(ctx, run_id);
  }
  Result<bool> KeepsRunning(const Context& ctx) override { return s_.KeepsRunning(ctx); }
  Result<bool> Paused(const Context& ctx) override { return s_.Paused(ctx); }
  Result<void> SetPaused(const Context& ctx, bool paused) override { return s_.SetPaused(ctx, paused); }
  Result<sst::Run> RunRoutine(const Context& ctx, const std::string& id) override { return s_.RunRoutine(ctx, id); }
  Result<void> StopRun(const Context& ctx, const std::string& id) override { return s_.StopRun(ctx, id); }
  Result<sst::Routine> CreateRoutine(const Context& ctx, const std::string& agent_id,
                                     staff::RoutineInput in) override {
    return s_.CreateRoutine(ctx, agent_id, std::move(in));
  }
  Result<sst::Routine> AddFromCard(const Context& ctx, const std::string& agent_id, const std::string& call_id,
                                   staff::RoutineInput in) override {
    return s_.AddFromCard(ctx, agent_id, call_id, std::move(in));
  }
  Result<sst::Routine> UpdateRoutine(const Context& ctx, const std::string& id, staff::RoutineInput in) override {
    return s_.UpdateRoutine(ctx, id, std::move(in));
  }
  Result<void> SetRoutineEnabled(const Context& ctx, const std::string& id, bool enabled) override {
    return s_.SetRoutineEnabled(ctx, id, enabled);
  }
  Result<void> DeleteRoutine(const Context& ctx, const std::string& id) override { return s_.DeleteRoutine(ctx, id); }

 private:
  S& s_;
};

void Routes(http::Mux& mux, std::shared_ptr<Service> service);

}  // namespace morvalix::httpapi::staffapi
