// The team suggestion routes:
//   GET  /v1/projects/{id}/team/suggestion/estimate   → 200 Preview
//   GET  /v1/team/suggestion/estimate?path=<folder>   → 200 Preview (a folder not yet a project)
//   POST /v1/projects/{id}/team/suggest {"confirm_cost","fingerprint"} → 200 Job
//   POST /v1/projects/{id}/team/suggestion/{job}/stop → 200 Job
//   GET  /v1/projects/{id}/team/suggestion             → 200 View
//   POST /v1/projects/{id}/team/suggestion/apply       (Apply) → 200 Applied
//   POST /v1/projects/{id}/team/suggestion/template    (Apply) → 201 {"template_id"}
//   POST /v1/projects/{id}/team/suggestion/{job}/undo  → 200 Applied
//   GET  /v1/projects/{id}/team/workers/{worker}/profiles → 200 [profiles]
//   POST /v1/projects/{id}/team/suggestion/dismiss, .../snooze {"fingerprint"} → 204
// Handlers read the request, make one call on the suggestion service and
// answer its result or its error through Fail; every rule is the service's.
//
// Handlers run on the HTTP core's handler threads and keep no state.
#pragma once

#include <memory>
#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/teamsuggest/service.h"

namespace morvalix::httpapi::suggestionapi {

// What the routes call on the suggestion service.
class Service {
 public:
  virtual ~Service() = default;
  virtual Result<teamsuggest::Preview> Estimate(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<teamsuggest::Preview> EstimateFolder(const Context& ctx, const std::string& folder) = 0;
  virtual Result<teamsuggest::spec::Job> Start(const Context& ctx, const std::string& project_id,
                                               const teamsuggest::StartRequest& req) = 0;
  virtual Result<teamsuggest::Service::Stopped> Stop(const Context& ctx, const std::string& project_id,
                                                     const std::string& job_id) = 0;
  virtual Result<teamsuggest::View> View(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<teamsuggest::spec::Applied> Apply(const Context& ctx, const std::string& project_id,
                                                   const teamsuggest::ApplyRequest& req) = 0;
  virtual Result<std::string> SaveTemplate(const Context& ctx, const std::string& project_id,
                                           const teamsuggest::ApplyRequest& req) = 0;
  virtual Result<teamsuggest::spec::Applied> Undo(const Context& ctx, const std::string& project_id,
                                                  const std::string& job_id) = 0;
  virtual Result<std::vector<teamprofile::Profile>> History(const Context& ctx, const std::string& project_id,
                                                            const std::string& worker_id) = 0;
  virtual Result<void> Dismiss(const Context& ctx, const std::string& project_id, const std::string& fingerprint) = 0;
  virtual Result<void> Snooze(const Context& ctx, const std::string& project_id, const std::string& fingerprint) = 0;
};

// The suggestion service seen through Service.
class ServiceOf final : public Service {
 public:
  explicit ServiceOf(teamsuggest::Service& s) : s_(s) {}
  Result<teamsuggest::Preview> Estimate(const Context& ctx, const std::string& project_id) override {
    return s_.Estimate(ctx, project_id);
  }
  Result<teamsuggest::Preview> EstimateFolder(const Context& ctx, const std::string& folder) override {
    return s_.EstimateFolder(ctx, folder);
  }
  Result<teamsuggest::spec::Job> Start(const Context& ctx, const std::string& project_id,
                                       const teamsuggest::StartRequest& req) override {
    return s_.Start(ctx, project_id, req);
  }
  Result<teamsuggest::Service::Stopped> Stop(const Context& ctx, const std::string& project_id,
                                             const std::string& job_id) override {
    return s_.Stop(ctx, project_id, job_id);
  }
  Result<teamsuggest::View> View(const Context& ctx, const std::string& project_id) override {
    return s_.View(ctx, project_id);
  }
  Result<teamsuggest::spec::Applied> Apply(const Context& ctx, const std::string& project_id,
                                           const teamsuggest::ApplyRequest& req) override {
    return s_.Apply(ctx, project_id, req);
  }
  Result<std::string> SaveTemplate(const Context& ctx, const std::string& project_id,
                                   const teamsuggest::ApplyRequest& req) override {
    return s_.SaveTemplate(ctx, project_id, req);
  }
  Result<teamsuggest::spec::Applied> Undo(const Context& ctx, const std::string& project_id,
                                          const std::string& job_id) override {
    return s_.Undo(ctx, project_id, job_id);
  }
  Result<std::vector<teamprofile::Profile>> History(const Context& ctx, const std::string& project_id,
                                                    const std::string& worker_id) override {
    return s_.History(ctx, project_id, worker_id);
  }
  Result<void> Dismiss(const Context& ctx, const std::string& project_id, const std::string& fingerprint) override {
    return s_.Dismiss(ctx, project_id, fingerprint);
  }
  Result<void> Snooze(const Context& ctx, const std::string& project_id, const std::string& fingerprint) override {
    return s_.Snooze(ctx, project_id, fingerprint);
  }

 private:
  teamsuggest::Service& s_;
};

// Answers the error: the suggestion codes (409; 400 for a selection), the
// evidence codes (422),
// "no runner connected" (503 "runner_unavailable"), then the shared run and
// store replies (project errors among them).
void Fail(http::ResponseWriter& w, const Error& err);

void Routes(http::Mux& mux, std::shared_ptr<Service> service);

}  // namespace morvalix::httpapi::suggestionapi
