// The plugin routes:
//   GET    /v1/plugins                             → 200 the plugin view
//   GET    /v1/projects/{project}/plugins/servers  ?role= → 200 [Server]
//   PUT    /v1/plugins/context7                    {"on"} → 204
//   POST   /v1/plugins/accounts                    {"service","name","token"} → 201 Account
//   PATCH  /v1/plugins/accounts/{id}               {"name"?,"token"?} → 200 Account
//   DELETE /v1/plugins/accounts/{id}               → 204
//   GET    /v1/plugins/accounts/{id}/resources     → 200 [Resource]
//   POST   /v1/plugins/bindings                    BindingInput → 201 Binding
//   PATCH  /v1/plugins/bindings/{id}               {"label"?,"write"?} → 200 Binding
//   DELETE /v1/plugins/bindings/{id}               → 204
// Failures answer {"code"}: 400 "invalid_request", 404 "plugin_not_found",
// 409 "plugin_binding_exists", 422 "plugin_token_rejected", 502
// "plugin_service_unavailable", 500 "plugin_secret_unavailable", else the
// shared store mapping. No answer ever holds a token. Unlike the agent's
// tool, these routes act at once: the user is the caller.
//
// Handlers run on the handler threads, keep no state and take no lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/plugins/plugins.h"

namespace morvalix::httpapi::pluginapi {

// What the routes call on the plugin service.
class Service {
 public:
  virtual ~Service() = default;
  virtual Result<plugins::View> View(const Context& ctx) = 0;
  virtual Result<std::vector<plugins::Server>> Servers(const Context& ctx, const std::string& project_id,
                                                       const std::string& role) = 0;
  virtual Result<void> SetContext7(const Context& ctx, bool on) = 0;
  virtual Result<plugins::Account> AddAccount(const Context& ctx, const plugins::AccountInput& in) = 0;
  virtual Result<plugins::Account> UpdateAccount(const Context& ctx, const std::string& id,
                                                 const plugins::AccountInput& in) = 0;
  virtual Result<void> RemoveAccount(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<plugins::catalog::Resource>> Resources(const Context& ctx, const std::string& id) = 0;
  virtual Result<plugins::Binding> Bind(const Context& ctx, const plugins::BindingInput& in) = 0;
  virtual Result<plugins::Binding> UpdateBinding(const Context& ctx, const std::string& id,
                                                 const plugins::BindingInput& in) = 0;
  virtual Result<void> Unbind(const Context& ctx, const std::string& id) = 0;
};

// The plugin service itself.
class ServiceOf final : public Service {
 public:
  explicit ServiceOf(std::shared_ptr<plugins::Service> s) : s_(std::move(s)) {}
  Result<plugins::View> View(const Context& ctx) override { return s_->View(ctx); }
  Result<std::vector<plugins::Server>> Servers(const Context& ctx, const std::string& project_id,
                                               const std::string& role) override {
    return s_->Servers(ctx, project_id, role);
  }
  Result<void> SetContext7(const Context& ctx, bool on) override { return s_->SetContext7(ctx, on); }
  Result<plugins::Account> AddAccount(const Context& ctx, const plugins::AccountInput& in) override {
    return s_->AddAccount(ctx, in);
  }
  Result<plugins::Account> UpdateAccount(const Context& ctx, const std::string& id,
                                         const plugins::AccountInput& in) override {
    return s_->UpdateAccount(ctx, id, in);
  }
  Result<void> RemoveAccount(const Context& ctx, const std::string& id) override { return s_->RemoveAccount(ctx, id); }
  Result<std::vector<plugins::catalog::Resource>> Resources(const Context& ctx, const std::string& id) override {
    return s_->Resources(ctx, id);
  }
  Result<plugins::Binding> Bind(const Context& ctx, const plugins::BindingInput& in) override {
    return s_->Bind(ctx, in);
  }
  Result<plugins::Binding> UpdateBinding(const Context& ctx, const std::string& id,
                                         const plugins::BindingInput& in) override {
    return s_->UpdateBinding(ctx, id, in);
  }
  Result<void> Unbind(const Context& ctx, const std::string& id) override { return s_->Unbind(ctx, id); }

 private:
  std::shared_ptr<plugins::Service> s_;
};

void Routes(http::Mux& mux, std::shared_ptr<Service> service);

// The status and code of a plugin service error.
struct Mapped {
  int status;
  std::string code;
};
Mapped Map(const Error& err);

}  // namespace morvalix::httpapi::pluginapi
