// The server's routing: the API routes behind the update gate, the root table
// with the request guard in front of them, and the mobile listener's handler.
// Holds every route-level service for as long as the server serves.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/buildinfo/buildinfo.h"
#include "common/context/context.h"
#include "common/keychain/keychain.h"
#include "server/cmd/server/config.h"
#include "server/cmd/server/capture_adapters.h"
#include "server/cmd/server/mcp_adapters.h"
#include "server/cmd/server/memory_adapters.h"
#include "server/cmd/server/plan_adapters.h"
#include "server/cmd/server/runner_services.h"
#include "server/cmd/server/runs_adapters.h"
#include "server/cmd/server/staff_adapters.h"
#include "server/cmd/server/worktool_adapters.h"
#include "server/cmd/server/terminal_adapters.h"
#include "server/internal/activity/activity.h"
#include "server/internal/apitool/history/history.h"
#include "server/internal/apitool/run/service.h"
#include "server/internal/attachments/attachments.h"
#include "server/internal/dbtool/dbtool.h"
#include "server/cmd/server/browser_adapters.h"
#include "server/internal/browser/browser.h"
#include "server/internal/browser/chrome/chrome.h"
#include "server/internal/projects/facts/facts.h"
#include "server/internal/providerstatus/providerstatus.h"
#include "server/internal/runs/service.h"
#include "server/internal/plugins/plugins.h"
#include "server/internal/plugins/relay.h"
#include "server/cmd/server/plugin_adapters.h"
#include "server/internal/stt/stt.h"
#include "server/internal/staff/service.h"
#include "server/internal/staff/agentbuilder/agentbuilder.h"
#include "server/internal/usermcp/usermcp.h"
#include "server/internal/userskills/userskills.h"
#include "server/internal/notes/merge/merge.h"
#include "server/internal/work/service.h"
#include "server/internal/work/stores.h"
#include "server/internal/store/threadstore/attachment_adapter.h"
#include "server/internal/relay/hub.h"
#include "server/internal/replay/buffer.h"
#include "server/internal/replay/log.h"
#include "server/internal/vault/proxy/serve.h"
#include "server/internal/vault/vault.h"
#include "server/internal/memorytransfer/memorytransfer.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/stores/stores.h"
#include "server/internal/teamsuggest/wiring/wiring.h"
#include "server/internal/clips/wiring/wiring.h"
#include "server/internal/store/eventstore/store.h"
#include "server/internal/store/memorystore/store.h"
#include "server/internal/store/projectstore/store.h"
#include "server/internal/terminals/terminals.h"
#include "server/internal/store/threadstore/store.h"
#include "server/internal/auth/token.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/httpapi/updateapi/gate.h"

namespace morvalix::server {

// The update gate over the run registry and the work engine: armed when the
// stable instance starts with MORVALIX_UPDATE_REQUIRED=1.
std::unique_ptr<updateapi::Gate> updateGate(updateapi::WorkGate* runs, updateapi::WorkGate* work, const config& cfg);


// The root table on the API listener: "/dev/account/" answers 404, and
// everything else reaches the API behind the guard, which also checks each
// head before `api_head` gives the route's body limit.
// The DevTools proxy's route sits beside the guard: it checks its own
// session tokens and refuses every Origin.
void protectAPI(http::Mux& root, http::Handler api, http::HeadCheck api_head, const auth::Connection& conn,
                const config& cfg, http::Handler devtools = nullptr);

// GET /v1/health (and the backup routes once they exist); the runner member
// comes from the runner link.
void systemRoutes(http::Mux& api, const config& cfg, std::function<std::optional<buildinfo::Info>()> runner);

// Whether runs may name this provider: the two built-in agent tools always,
// any other only while the runner's current provider list holds it.
bool knownProvider(const std::vector<contract::Provider>& reported, std::string_view id);

// One keychain per area that keeps credentials, each under the service name
// of its area and this instance, all over one secret store.
struct AreaKeychains {
  keychain::Keychain plugins, vault, social, gen, staff, store, stt;
};
AreaKeychains areaKeychains(std::string_view instance, std::shared_ptr<keychain::SecretBackend> secrets);

// Every service of the server, built in order over the open database, and
// the routes that serve them. Close() stops them in reverse order.
class Wiring {
 public:
  static Result<std::unique_ptr<Wiring>> New(const Context& ctx, store::stores::Stores& stores, const config& cfg,
                                             const std::string& bound, const std::string& token);
  ~Wiring();
  http::Handler api_handler() const { return root_.handler(); }
  http::HeadCheck api_head_check() const { return root_.head_check(); }
  http::Handler mobile_handler() const { return mobile_.handler(); }
  http::HeadCheck mobile_head_check() const { return mobile_.head_check(); }
  // Closes the services (the runner link first); the listeners have drained.
  void Close();

 private:
  Wiring(const Context& ctx, store::stores::Stores& stores);
  Result<void> wire(const Context& ctx, const config& cfg, const std::string& bound, const std::string& token);
  // Threads, runs, providers and attachments.
  void threadRoutes();
  // Projects, recent folders, team templates, project teams and the
  // repository views of a project's folder.
  void projectRoutes(const config& cfg);
  // Usage, quotas, the agent slot limits, plan pages and the office layout;
  // the plan operations join with the plan service.
  void planRoutes();
  // The history search; the memory routes join with the memory store and
  // the capture service.
  void memoryRoutes();
  // The MCP endpoint at the exact path "/mcp" on the root table, beside the
  // guarded API: it checks its callers itself.
  void mcpRoutes();
  // The capture service over the stores and the runner link, bound to the
  // run registry's end of runs and to the runner's answers.
  void captureService();
  // The capture backlog sweep, the team memory loop, the key backfill and
  // memory consolidation, each on a thread of its own until Close().
  void startCaptureLoops();
  // The speech-to-text settings and transcriptions.
  void sttRoutes(const config& cfg);
  // The HTTP request tool: one run history that announces each saved run,
  // one request service recording into it, and the request screen's routes.
  void apiToolRoutes();
  // The database screen: discovery, browsing and queries, and the vault
  // that moves database addresses out of .env files.
  void dbRoutes(const config& cfg);
  void startVault(const config& cfg);
  // The staff service over the staff store, built once; its routes join
  // only when it exists.
  void startStaff(const config& cfg);
  // The Agent builder over the staff service; only with it.
  void startBuilder(const config& cfg);
  // The Chrome installation (the system's, under the data folder's
  // "browser"), the per-project process pool and the tab service over it.
  // With the DevTools proxy sessions, whose address is `bound`.
  void wireBrowser(const Context& ctx, const config& cfg, const std::string& bound);
  // The sessions of agent CLIs in the desktop's terminals and their routes;
  // `bound` is the API listener's address, where "/mcp" is served.
  void wireTerminals(const std::string& bound);
  // The plugin service over the plugin store and the plugins keychain, and
  // the relay that puts account tokens into runs' plugin requests; before
  // the run registry, which asks both at every run start.
  Result<void> wirePlugins(const config& cfg, const std::string& bound);
  // The coding CLIs' hook and status-line routes on the root table, beside
  // the guard (each checks the terminal session's token), and the terminal
  // memory loop that reads their transcripts, on a thread of its own.
  void terminalRoutes();

  store::stores::Stores& stores_;
  store::db::DB& db_;
  bool closed_ = false;
  // The background loops' context: the server's, cancelled by Close().
  Context loopCtx_;
  std::function<void()> stopLoops_;
  // The event path: every envelope is stored, then fanned out.
  replay::StoreLog log_;
  std::shared_ptr<replay::Buffer> bus_;
  store::threadstore::Store& threads_;
  runnerServices services_;
  std::unique_ptr<relay::Hub> hub_;
  // Memory capture: built over the runner link, before the registry whose
  // run ends it captures.
  std::unique_ptr<CaptureStore> captureStore_;
  std::unique_ptr<CaptureRunner> captureRunner_;
  std::unique_ptr<memory::suggest::Suggester> suggester_;
  std::unique_ptr<CaptureService> captureService_;
  std::unique_ptr<TeamNotes> teamNotes_;
  std::unique_ptr<memory::teammemory::Service> teamMemory_;
  // Memory consolidation: one job at a time over the consolidation store.
  std::unique_ptr<store::consolidation::Store> consolidationStore_;
  std::unique_ptr<memorytransfer::Service> transfer_;
  std::unique_ptr<ConsolidationJobs> consolidationJobs_;
  std::unique_ptr<memory::consolidate::Service> consolidation_;
  std::vector<std::thread> loops_;
  // Marks plan notes merged once their commit reached the base branch.
  std::unique_ptr<notes::merge::Checker> notesChecker_;
  LoopPeriods periods_;
  std::shared_ptr<providerstatus::Tracker> tracker_;
  std::unique_ptr<CatalogProviders> providers_;
  // Project facts read from the folders, kept 5 s.
  std::shared_ptr<projects::facts::Cache> facts_;
  std::shared_ptr<usermcp::Service> userMCP_;
  std::shared_ptr<userskills::Service> userSkills_;
  std::unique_ptr<runs::UserSelection> runsMCP_;
  std::unique_ptr<runs::UserSelection> runsSkills_;
  // The memory context builder over the stores, one for every caller.
  MemoryStores memoryStores_;
  memory::Builder memoryBuilder_;
  RunsMemory runsMemory_;
  RoleMemory roleMemory_;
  // The run registry and what it calls.
  ThreadRunStore runStore_;
  BusPublisher publisher_;
  std::unique_ptr<PlanSessions> roleSessions_;
  std::unique_ptr<SuggestionProfiles> roleProfiles_;
  std::unique_ptr<HubDispatcher> dispatcher_;
  std::unique_ptr<runs::Service> runs_;
  std::unique_ptr<RunsWorkGate> runsGate_;
  std::unique_ptr<store::threadstore::AttachmentAdapter> attachmentStore_;
  std::unique_ptr<attachments::Service> attachments_;
  std::unique_ptr<activity::Service> activity_;
  std::shared_ptr<uicmd::Service> ui_;
  // The browser runtime; the pool is closed last of the browser services.
  std::unique_ptr<browser::chrome::Installation> browserInstall_;
  std::unique_ptr<browser::chrome::Pool> browserPool_;
  // The tabs agents drive, each in its project's pooled Chrome.
  std::shared_ptr<browser::Service> browserTabs_;
  // The browsers of runs, verification jobs and terminals' agent CLIs, each
  // a throwaway Chrome behind the DevTools proxy.
  std::shared_ptr<browser::sessions::Service> browserSessions_;
  std::unique_ptr<RunBrowserSessions> runBrowser_;
  std::unique_ptr<TerminalBrowser> terminalBrowser_;
  // Terminal sessions: in memory only, closed with the server.
  using TerminalStores = terminals::StoresOf<store::projectstore::Store, store::memorystore::Store>;
  std::unique_ptr<TerminalStores> terminalStores_;
  std::unique_ptr<terminals::Service> terminals_;
  // Terminal memory: the transcripts adapter, the service and what the
  // hook and quota routes call.
  std::unique_ptr<TerminalTranscripts> terminalTranscripts_;
  std::unique_ptr<terminalmemory::Service> terminalMemory_;
  std::unique_ptr<HookTranscripts> hookTranscripts_;
  std::unique_ptr<HookRecall> hookRecall_;
  std::unique_ptr<httpapi::terminalapi::hook::SessionsOf<terminals::Service>> hookSessions_;
  std::shared_ptr<httpapi::terminalapi::hook::Quota> terminalQuota_;
  // The staff service and what it calls; role ends reach it through
  // staffCell_, empty until it exists and after Close().
  std::unique_ptr<StaffRuns> staffRuns_;
  std::unique_ptr<StaffQuotas> staffQuotas_;
  std::unique_ptr<StaffMemory> staffMemory_;
  std::unique_ptr<StaffEvents> staffEvents_;
  std::unique_ptr<StaffActions> staffActions_;
  std::unique_ptr<staff::Service> staff_;
  // The Agent builder over the staff service, made with it.
  std::unique_ptr<staff::agentbuilder::StaffOf> builderStaff_;
  std::unique_ptr<BuilderPlugins> builderPlugins_;
  std::unique_ptr<staff::agentbuilder::Catalog> builderMCP_;
  std::unique_ptr<staff::agentbuilder::Catalog> builderSkills_;
  std::unique_ptr<staff::agentbuilder::Service> builder_;
  // The team suggestion service with its expiry loop.
  std::unique_ptr<teamsuggest::wiring::Wired> suggestions_;
  std::unique_ptr<clips::wiring::Wired> clips_;
  std::atomic<staff::Service*> staffCell_{nullptr};
  // The plan service and what it calls; the registry's role ends reach it
  // through planCell_, which is empty until it exists and after Close().
  std::unique_ptr<PlanStore> planStore_;
  std::unique_ptr<PlanRuns> planRuns_;
  std::unique_ptr<PlanDispatcher> planDispatcher_;
  std::unique_ptr<PlanEvents> planEvents_;
  std::unique_ptr<plans::Service> plans_;
  std::atomic<plans::Service*> planCell_{nullptr};
  // The work engine and what it calls; the registry's hooks, built before
  // it, reach it through workCell_, empty until it exists and after Close().
  std::unique_ptr<work::RecordStores> workStore_;
  std::unique_ptr<WorkRuns> workRuns_;
  std::unique_ptr<WorkDispatcher> workDispatcher_;
  std::unique_ptr<WorkEvents> workEvents_;
  std::unique_ptr<WorkEventStore> workEventStore_;
  std::unique_ptr<WorkPermissions> workPermissions_;
  std::unique_ptr<work::Service> work_;
  std::atomic<work::Service*> workCell_{nullptr};
  std::shared_ptr<EngineSettings> engine_;
  std::unique_ptr<updateapi::Gate> gate_;
  // The session's secret store, reached only through the areas' keychains.
  std::shared_ptr<keychain::SecretBackend> secrets_;
  AreaKeychains keychains_;
  std::unique_ptr<stt::Client> sttClient_;
  std::shared_ptr<stt::Service> stt_;
  std::shared_ptr<apitool::history::Store> apiHistory_;
  // Kept for the agents' request tools as well as the routes.
  std::shared_ptr<apitool::run::Service> apiTool_;
  std::shared_ptr<vault::Vault> vault_;
  // Kept for the agents' database tools as well as the routes.
  std::shared_ptr<const dbtool::Service> dbTool_;
  std::unique_ptr<vault::proxy::Proxy> vaultProxy_;
  std::shared_ptr<plugins::Service> plugins_;
  std::shared_ptr<plugins::Relay> pluginRelay_;
  std::unique_ptr<PluginRuns> pluginRuns_;
  http::Mux api_;
  http::Mux root_;
  http::Mux mobile_;
};

}  // namespace morvalix::server
