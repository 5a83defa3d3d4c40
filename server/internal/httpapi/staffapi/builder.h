// The Agent builder routes:
//   GET  /v1/projects/{project}/staff/builder → 200 {"thread_id","created"}
//        (the thread made on first use)
//   POST /v1/projects/{project}/staff/builder  builder message → 202 {"thread_id","run_id"}
//   POST /v1/projects/{project}/staff/builder/drafts/{call}
//        agent definition → 201 Agent (the same one for the same card while it exists)
// Errors as the staff routes answer them (reply.h). Handlers keep no state.
#pragma once

#include <memory>
#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/staff/agentbuilder/agentbuilder.h"

namespace morvalix::httpapi::staffapi {

class Builder {
 public:
  virtual ~Builder() = default;
  virtual Result<staff::agentbuilder::View> Open(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<staff::ChatTurn> Send(const Context& ctx, const std::string& project_id,
                                       const staff::message::Message& m) = 0;
  virtual Result<store::staffstore::Agent> CreateFromDraft(const Context& ctx, const std::string& project_id,
                                                           const std::string& card_id, staff::AgentInput in) = 0;
};

template <class B>
class BuilderOf final : public Builder {
 public:
  explicit BuilderOf(B& b) : b_(b) {}
  Result<staff::agentbuilder::View> Open(const Context& ctx, const std::string& project_id) override {
    return b_.Open(ctx, project_id);
  }
  Result<staff::ChatTurn> Send(const Context& ctx, const std::string& project_id,
                               const staff::message::Message& m) override {
    return b_.Send(ctx, project_id, m);
  }
  Result<store::staffstore::Agent> CreateFromDraft(const Context& ctx, const std::string& project_id,
                                                   const std::string& card_id, staff::AgentInput in) override {
    return b_.CreateFromDraft(ctx, project_id, card_id, std::move(in));
  }

 private:
  B& b_;
};

void BuilderRoutes(http::Mux& mux, std::shared_ptr<Builder> builder);

}  // namespace morvalix::httpapi::staffapi
