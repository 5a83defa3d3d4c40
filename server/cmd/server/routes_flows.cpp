// The UI test flows: history, service, routes.
#include "server/cmd/server/routes.h"

#include "common/ids/ids.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "server/cmd/server/browser_adapters.h"
#include "server/cmd/server/mcp_adapters.h"
#include "server/internal/flows/history/history.h"
#include "server/internal/flows/service/service.h"
#include "server/internal/flows/web/browser_agent.h"
#include "server/internal/httpapi/flowapi/flowapi.h"
#include "server/internal/mcp/browser/context.h"
#include "server/internal/replay/buffer.h"
#include "server/internal/runs/service.h"

namespace morvalix::server {
namespace {

// Gives the server its UI test flows: a run history on disk and in the database, one service that
// executes and judges flows, and the HTTP routes and agent tools that both call that service.
// Wiring::flowRoutes builds them in that order. A run gets its page access from a driver made for
// its scope, and its changes come back through the Emit callback, which wraps the run in an
// envelope with a fresh event id and appends it to the bus.
contract::Envelope flowRunChanged(const flows::history::Run& run) {
  contract::Envelope e;
  e.schema_version = 1;
  e.event_id = "flows:" + ids::newID();
  e.type = "flows.run_changed";
  e.project_id = run.project_id;
  e.occurred_at = contract::server_time(timefmt::now());
  e.payload = flows::history::encode(run);
  return e;
}

// Adapts the shared service to the agents' tool interface. Runs and Get read the history directly,
// while the other calls go through the service itself.
class MCPFlows final : public mcp::tool::Flows {
 public:
  explicit MCPFlows(std::shared_ptr<flows::service::Service> s) : s_(std::move(s)) {}
  std::vector<flows::flowfile::Error> Validate(const Context& ctx, const runs::Scope& scope,
                                               const flows::source::Input& input) override {
    return s_->Validate(ctx, scope, input);
  }
  std::pair<flows::history::Run, Result<void>> Run(const Context& ctx, const runs::Scope& scope,
                                                   const flows::source::Input& input) override {
    return s_->Run(ctx, scope, input);
  }
  Result<flows::history::Run> Judge(const Context& ctx, const runs::Scope& scope,
                                    const flows::history::Decision& d) override {
    return s_->Judge(ctx, scope, d);
  }
  Result<std::string> Screenshot(const Context& ctx, const std::string& run_id, const std::string& ref) override {
    return s_->Screenshot(ctx, run_id, ref);
  }
  Result<flows::service::Listing> Listing(const Context& ctx, const std::string& project) override {
    return s_->Flows(ctx, project);
  }
  Result<std::vector<flows::history::Run>> Runs(const Context& ctx, const flows::history::Filter& f) override {
    return s_->History().List(ctx, f);
  }
  Result<flows::history::Run> Get(const Context& ctx, const std::string& run_id) override {
    return s_->History().Get(ctx, run_id);
  }

 private:
  std::shared_ptr<flows::service::Service> s_;
};

}  // namespace

// A null service gives null tools, so the adapter can dereference its pointer without checking.
std::shared_ptr<mcp::tool::Flows> flowTools(std::shared_ptr<flows::service::Service> flows) {
  if (!flows) return nullptr;
  return std::make_shared<MCPFlows>(std::move(flows));
}

Result<void> Wiring::flowRoutes(const Context& ctx, const config& cfg) {
  flowHistory_ = std::make_unique<flows::history::Store>(db_, std::filesystem::path(cfg.Instance.DataDir) / "flows");
  // Runs before the service exists, so no run it started can be among those recovered. A failure
  // ends the setup with no routes registered.
  if (auto r = flowHistory_->Recover(ctx); !r) return fail(r.error().wrap("recover runs"));

  flows::service::Options o;
  o.DB = &db_;
  o.History = flowHistory_.get();
  // Without both the tabs and the pool the Driver stays unset, yet the history, service and routes
  // are still built.
  if (browserTabs_ && browserPool_) {
    // The pool is captured as a raw pointer, so it must outlive the service. The permissions
    // object is made once here, shared by every driver, and needs runs_ to be built already.
    o.Driver = [tabs = browserTabs_, pool = browserPool_.get(),
                permissions = std::make_shared<MCPActions>(*runs_)](const Context& c, const runs::Scope& scope) {
      browser::Agent agent = tabs->ForAgentUsing(browserActor(scope), browser::PoolOpener(*pool));
      // The flow's page work asks what the caller's own browser tools would.
      auto call = std::make_shared<mcp::tool::Call>();
      // Must come before the agent is moved into the web driver below.
      call->Browser = std::make_shared<MCPBrowser>(agent);
      call->Scope = scope;
      call->Permissions = permissions;
      // Holding the call by shared pointer keeps its scope and permissions alive as long as the
      // policy.
      flows::web::Policy policy = [call](const Context& pc, const std::string& tab, const std::string& action) {
        return mcp::browser::Context(pc, *call, tab, action);
      };
      auto driver_agent = std::make_shared<flows::web::BrowserAgent>(std::move(agent));
      return flows::service::FromWeb(flows::web::Open(c, flows::web::Options{driver_agent, std::move(policy)}));
    };
  }
  // A failed append is only logged; the callback reports nothing back to the service.
  o.Emit = [bus = bus_](const flows::history::Run& run) {
    if (auto r = bus->AppendOnce(flowRunChanged(run)); !r) {
      log::warn("flow run event not stored",
                {{"run", run.id}, {"type", "flows.run_changed"}, {"err", r.error().message()}});
    }
  };
  auto made = flows::service::Service::New(std::move(o));
  if (!made) return fail(made.error());
  flows_ = std::shared_ptr<flows::service::Service>(std::move(*made));

  httpapi::flowapi::Deps d;
  d.Service = flows_;
  // Needs flows_, which is set above, and this Wiring to outlive the handlers.
  d.Scope = [this](const Context& c, const std::string& project, const std::string& thread) {
    return userFlowScope(c, project, thread);
  };
  httpapi::flowapi::Routes(api_, std::move(d));
  return {};
}

Result<runs::Scope> Wiring::userFlowScope(const Context& ctx, const std::string& project,
                                          const std::string& thread) {
  // Dereferences flows_, so it is callable only once flowRoutes has stored the service.
  return httpapi::flowapi::UserScope(ctx, db_, *flows_, project, thread);
}

}  // namespace morvalix::server
