// The MCP endpoint and the plugin relay beside it.
#include "server/cmd/server/routes.h"

#include "server/cmd/server/browser_adapters.h"
#include "server/cmd/server/mcp_adapters.h"
#include "server/cmd/server/plan_adapters.h"
#include "server/cmd/server/staff_adapters.h"
#include "server/cmd/server/worktool_adapters.h"
#include "server/internal/plugins/plugins.h"
#include "server/internal/plugins/relay.h"
#include "server/internal/store/stores/stores.h"
#include "server/internal/usermcp/usermcp.h"
#include "server/internal/userskills/userskills.h"
#include "server/internal/httpapi/dbapi/dbapi.h"
#include "server/internal/mcp/tool/plugins.h"

namespace morvalix::server {

// Builds the options of the MCP endpoint from services that other Wiring methods have made, then
// mounts the endpoint and the plugin relay on root_. Where one adapter answers several options, it
// is made once and shared between them. Services that may be absent are tested first, and a null
// pointer leaves their options at the default. These tests run once, during this call, so a
// service created later does not reach the endpoint. runs_, activity_ and pluginRelay_ are used
// without a test and must be set before it.
void Wiring::mcpRoutes() {
  auto memories = std::make_shared<MCPMemories>(stores_.MemoryStore(), threads_);
  auto actions = std::make_shared<MCPActions>(*runs_);
  mcp::Options o;
  o.Activity = std::make_shared<MCPActivity>(*activity_);
  o.Actions = actions;
  o.UserSaver = memories;
  o.Permissions = actions;
  o.Projects = std::make_shared<MCPProjects>(stores_.ProjectStore());
  o.UI = std::make_shared<MCPUI>(ui_);
  // startStaff sets staff_ and then, through startBuilder, builder_, so it has to run before this
  // point for either group of tools to appear.
  if (staff_) {
    o.Staff = std::make_shared<MCPStaff>(*staff_);
    auto admin = std::make_shared<MCPStaffAdmin>(*staff_);
    o.StaffReader = admin;
    o.StaffWriter = admin;
    o.RoutineWriter = admin;
  }
  if (builder_) {
    o.Builder = std::make_shared<MCPBuilder>(*builder_);
    o.AgentDrafts = std::make_shared<MCPAgentDrafts>(*builder_);
  }
  if (browserTabs_) o.Browser = flowBrowser(browserTabs_);
  o.Flows = flowTools(flows_);
  if (work_) {
    o.Teammates = std::make_shared<MCPTeammates>(*work_);
    auto team = std::make_shared<MCPTeam>(stores_.PlanStore(), threads_, stores_.ProjectStore(),
                                          std::make_shared<httpapi::planapi::PlanServiceOf<work::Service>>(*work_),
                                          engine_);
    o.TeamReader = team;
    o.TeamRoster = team;
    o.TeamWriter = team;
  }
  // apiToolRoutes fills apiTool_ and apiHistory_, and dbRoutes fills dbTool_ and vault_; both must
  // run first, or these adapters are built over empty pointers.
  o.HTTP = std::make_shared<MCPRequests>(apiTool_);
  o.APIHistory = std::make_shared<MCPAPIHistory>(apiHistory_);
  auto databases = std::make_shared<MCPDatabases>(dbTool_);
  o.Databases = databases;
  o.Vault = databases;
  o.VaultResolver = std::make_shared<httpapi::dbapi::VaultOf>(vault_);
  if (terminals_) {
    auto terminals = std::make_shared<MCPTerminals>(*terminals_);
    o.Terminals = terminals;
    o.Saver = terminals;
  }
  auto pluginTools = std::make_shared<mcp::tool::PluginsOf>(plugins_);
  o.PluginReader = pluginTools;
  o.PluginWriter = pluginTools;
  o.MCPSelection = std::make_shared<mcp::tool::SelectionOf<usermcp::Service>>(userMCP_);
  o.SkillSelection = std::make_shared<mcp::tool::SelectionOf<userskills::Service>>(userSkills_);
  // The options are moved away here, so a field set below this line would not reach the handler.
  auto endpoint = mcp::Handler(std::make_shared<MCPRuns>(*runs_), memories, std::move(o));
  root_.handle("/mcp", std::move(endpoint.handler), std::move(endpoint.head));
  // Beside "/mcp" and outside the guard: the relay checks the run token
  // itself, on the head first.
  root_.handle(
      plugins::kRelayPattern,
      [relay = pluginRelay_](http::ResponseWriter& w, http::Request& r) { relay->ServeHTTP(w, r); },
      [relay = pluginRelay_](http::ResponseWriter& w, http::Request& r) { return relay->CheckHead(w, r); });
}

}  // namespace morvalix::server
