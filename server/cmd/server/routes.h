// The server's routing: the API routes behind the update gate, the root table
// with the request guard in front of them, and the mobile listener's handler.
// Holds every route-level service for as long as the server serves.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/keychain/keychain.h"
#include "common/threads/workers.h"
#include "server/cmd/server/loop_periods.h"
#include "server/internal/httpapi/http/http.h"

// The wiring holds its services by pointer, so that each routes*.cpp file
// includes the headers of what it builds and not those of the whole server;
// routes_members.h has them all.
namespace morvalix {
namespace buildinfo {
struct Info;
}
namespace contract {
struct Provider;
struct UserMcpServer;
struct UserSkill;
}  // namespace contract
namespace auth {
struct Connection;
}
namespace httpserver {
class Network;
}
namespace updateapi {
class Gate;
class WorkGate;
}  // namespace updateapi
namespace store {
namespace stores {
class Stores;
}
namespace db {
class DB;
}
namespace threadstore {
class Store;
class AttachmentAdapter;
}  // namespace threadstore
namespace projectstore {
class Store;
}
namespace memorystore {
class Store;
}
namespace consolidation {
class Store;
}
}  // namespace store
namespace replay {
class StoreLog;
class Buffer;
}  // namespace replay
namespace relay {
class Hub;
}
namespace memory {
class Builder;
namespace suggest {
class Suggester;
}
namespace teammemory {
class Service;
}
namespace consolidate {
class Service;
}
}  // namespace memory
namespace memorytransfer {
class Service;
}
namespace notes::merge {
class Checker;
}
namespace providerstatus {
class Tracker;
}
namespace projects::facts {
class Cache;
}
namespace userselect {
template <class Item>
class Service;
}
namespace runs {
class Service;
class UserSelection;
struct Scope;
}  // namespace runs
namespace attachments {
class Service;
}
namespace activity {
class Service;
}
namespace uicmd {
class Service;
}
namespace chromium::chrome {
class Installation;
class Pool;
}  // namespace chromium::chrome
namespace browser {
class Service;
namespace sessions {
class Service;
}
namespace nativehost {
class Service;
}
}  // namespace browser
namespace terminals {
template <class P, class M>
class StoresOf;
class Service;
}  // namespace terminals
namespace terminalmemory {
class Service;
}
namespace httpapi::terminalapi::hook {
template <class S>
class SessionsOf;
class Quota;
}  // namespace httpapi::terminalapi::hook
namespace staff {
class Service;
namespace agentbuilder {
class StaffOf;
class Catalog;
class Service;
}  // namespace agentbuilder
}  // namespace staff
namespace teamsuggest::wiring {
class Wired;
}
namespace device::wiring {
class Wired;
}
namespace clips::wiring {
class Wired;
}
namespace plans {
class Service;
}
namespace work {
class RecordStores;
class Service;
}  // namespace work
namespace stt {
class Client;
class Service;
}  // namespace stt
namespace apitool {
namespace history {
class Store;
}
namespace run {
class Service;
}
}  // namespace apitool
namespace flows {
namespace history {
class Store;
}
namespace service {
class Service;
}
}  // namespace flows
namespace vault {
class Vault;
namespace proxy {
class Proxy;
}
}  // namespace vault
namespace dbtool {
class Service;
}
namespace plugins {
class Service;
class Relay;
}  // namespace plugins
namespace mobile {
namespace devices {
class Store;
}
namespace pairing {
class Creator;
class Service;
}  // namespace pairing
namespace gate {
class DeviceStore;
class ThreadStore;
class TerminalRelay;
class AttentionReader;
}  // namespace gate
namespace feed {
class Store;
}
namespace postmedia {
class PostStore;
class MediaFiles;
}  // namespace postmedia
namespace termattention {
struct Item;
}
namespace push {
class TargetReader;
class PlanReader;
class PendingReader;
class Reader;
class PushStore;
class ProjectReader;
class Expo;
class CursorReader;
class Subscriber;
class Notifier;
}  // namespace push
namespace tailscale {
class Runner;
class Service;
}  // namespace tailscale
namespace termrelay {
class Relay;
}
}  // namespace mobile
namespace httpapi::mobileapi {
class DeviceList;
class AccessSwitch;
}

namespace server {
struct config;
// The adapters the composition root puts between the services.
class runnerServices;
class CaptureStore;
class CaptureRunner;
class CaptureService;
class TeamNotes;
class ConsolidationJobs;
class CatalogProviders;
class MemoryStores;
class RunsMemory;
class RoleMemory;
class ThreadRunStore;
class BusPublisher;
class PlanSessions;
class SuggestionProfiles;
class HubDispatcher;
class RunsWorkGate;
class RunBrowserSessions;
class TerminalBrowser;
class TerminalTranscripts;
class HookTranscripts;
class HookRecall;
class StaffRuns;
class StaffQuotas;
class StaffMemory;
class StaffEvents;
class StaffActions;
class BuilderPlugins;
class PlanStore;
class PlanRuns;
class PlanDispatcher;
class PlanEvents;
class WorkRuns;
class WorkDispatcher;
class WorkEvents;
class WorkEventStore;
class WorkPermissions;
class EngineSettings;
class PluginRuns;
}  // namespace server
}  // namespace morvalix

namespace morvalix::server {

// The update gate over the run registry and the work engine: armed when the
// stable instance starts with MORVALIX_UPDATE_REQUIRED=1.
std::unique_ptr<updateapi::Gate> updateGate(updateapi::WorkGate* runs, updateapi::WorkGate* work, const config& cfg);


// The root table on the API listener: "/dev/account/" answers 404, and
// everything else reaches the API behind the guard, which also checks each
// head before `api_head` gives the route's body limit.
// The DevTools proxy's route sits beside the guard: it checks its own
// session tokens and refuses every Origin. So does the native browser host's
// route, when there is a host: its guard refuses every Origin and wants the
// bearer token, on the head, before the upgrade.
void protectAPI(http::Mux& root, http::Handler api, http::HeadCheck api_head, const auth::Connection& conn,
                const config& cfg, http::Handler devtools = nullptr, http::Handler native = nullptr);

// The native host route's guard: any Origin is refused (403
// {"code":"origin_forbidden"}), OPTIONS answered 204, and only "Bearer "
// followed by exactly the token passes (else 401 {"code":"auth_missing"});
// a request that passes is marked authorized and takes no body.
http::HeadCheck nativeHostGuard(std::string token);

// Every route of the root table sits outside the guard but "/", which runs
// it on the head: so each must be registered with a head check of its own
// (a credential check that sets Request::authorized, or http::max_body(0)
// for a route that reads no body), and a route registered without one
// fails the start, named. The head check is the third argument of
// Mux::handle.
Result<void> checkRootTable(const http::Mux& root);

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

// Threads the periodic loops share: one waits for the next tick's time, the
// others let a long tick (a consolidation pass) hold back no other loop.
inline constexpr std::size_t kTickThreads = 3;

// Every service of the server, built in order over the open database, and
// the routes that serve them. Close() stops them in reverse order.
class Wiring {
 public:
  static Result<std::unique_ptr<Wiring>> New(const Context& ctx, store::stores::Stores& stores, const config& cfg,
                                             const std::string& bound, const std::string& token);
  ~Wiring();
  http::Handler api_handler() const { return root_.handler(); }
  http::HeadCheck api_head_check() const { return root_.head_check(); }
  // The mobile gate: it checks every path itself, so no table redirects
  // or answers in front of it.
  http::Handler mobile_handler() const { return mobile_; }
  http::HeadCheck mobile_head_check() const;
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
  // The UI test flows: their history (runs a crash left running closed
  // first), the service running them in the project's browser, its routes.
  Result<void> flowRoutes(const Context& ctx, const config& cfg);
  // A user's own scope for a flow run or judgement of a project, on the
  // thread named (of that project) or on one of its own.
  Result<runs::Scope> userFlowScope(const Context& ctx, const std::string& project, const std::string& thread);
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
  // With the DevTools proxy sessions, whose address is `bound`; `temp` is
  // the instance's private temporary folder, where their throwaway
  // profiles go and their uploads may come from.
  void wireBrowser(const Context& ctx, const config& cfg, const std::string& bound, const std::string& temp);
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
  // The paired phones, pairing, the desktop's pairing routes, push notices,
  // the phone access switch, the phone's inbox and post previews, and the
  // mobile gate over the update-guarded API table; after every API route.
  void wireMobile(const config& cfg);

  store::stores::Stores& stores_;
  store::db::DB& db_;
  bool closed_ = false;
  // The background loops' context: the server's, cancelled by Close().
  Context loopCtx_;
  std::function<void()> stopLoops_;
  // The event path: every envelope is stored, then fanned out.
  std::unique_ptr<replay::StoreLog> log_;
  std::shared_ptr<replay::Buffer> bus_;
  store::threadstore::Store& threads_;
  std::unique_ptr<runnerServices> services_;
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
  // The periodic loops that only tick (plan notes, key backfill,
  // consolidation) share these few threads instead of sleeping each on one
  // of its own; gone right after the loops' context ends, before the
  // services they call.
  std::unique_ptr<threads::Workers> ticks_ = std::make_unique<threads::Workers>("loop-ticks", kTickThreads, false);
  // Marks plan notes merged once their commit reached the base branch.
  std::unique_ptr<notes::merge::Checker> notesChecker_;
  LoopPeriods periods_;
  std::shared_ptr<providerstatus::Tracker> tracker_;
  std::unique_ptr<CatalogProviders> providers_;
  // Project facts read from the folders, kept 5 s.
  std::shared_ptr<projects::facts::Cache> facts_;
  std::shared_ptr<userselect::Service<contract::UserMcpServer>> userMCP_;
  std::shared_ptr<userselect::Service<contract::UserSkill>> userSkills_;
  std::unique_ptr<runs::UserSelection> runsMCP_;
  std::unique_ptr<runs::UserSelection> runsSkills_;
  // The memory context builder over the stores, one for every caller.
  std::unique_ptr<MemoryStores> memoryStores_;
  std::unique_ptr<memory::Builder> memoryBuilder_;
  std::unique_ptr<RunsMemory> runsMemory_;
  std::unique_ptr<RoleMemory> roleMemory_;
  // The run registry and what it calls.
  std::unique_ptr<ThreadRunStore> runStore_;
  std::unique_ptr<BusPublisher> publisher_;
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
  std::unique_ptr<chromium::chrome::Installation> browserInstall_;
  std::unique_ptr<chromium::chrome::Pool> browserPool_;
  // The tabs agents drive, each in its project's pooled Chrome.
  std::shared_ptr<browser::Service> browserTabs_;
  // The browsers of runs, verification jobs and terminals' agent CLIs, each
  // a throwaway Chrome behind the DevTools proxy.
  std::shared_ptr<browser::sessions::Service> browserSessions_;
  // The desktop's guest pages, over its one link; closed after the pool.
  std::shared_ptr<browser::nativehost::Service> browserNative_;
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
  // The virtual devices: the helper client, the device service and its routes.
  std::unique_ptr<device::wiring::Wired> devices_;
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
  std::unique_ptr<flows::history::Store> flowHistory_;
  // Kept for the agents' test tools as well as the routes.
  std::shared_ptr<flows::service::Service> flows_;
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
  std::unique_ptr<mobile::devices::Store> mobileDevices_;
  std::unique_ptr<mobile::pairing::Creator> mobileCreator_;
  std::unique_ptr<mobile::pairing::Service> pairing_;
  std::unique_ptr<httpapi::mobileapi::DeviceList> mobileDeviceList_;
  std::unique_ptr<mobile::gate::DeviceStore> gateDevices_;
  std::unique_ptr<mobile::gate::ThreadStore> gateThreads_;
  std::unique_ptr<mobile::feed::Store> feedStore_;
  std::unique_ptr<mobile::postmedia::PostStore> postStore_;
  std::unique_ptr<mobile::postmedia::MediaFiles> mediaFiles_;
  // Push notices: the classifier's sources, the Expo sender and the notifier
  // whose loop runs among loops_.
  std::unique_ptr<mobile::push::TargetReader> pushTargets_;
  std::unique_ptr<mobile::push::PlanReader> pushPlans_;
  std::unique_ptr<mobile::push::PendingReader> pushPending_;
  std::unique_ptr<mobile::push::Reader> pushReader_;
  std::unique_ptr<mobile::push::PushStore> pushDevices_;
  std::unique_ptr<mobile::push::ProjectReader> pushProjects_;
  std::unique_ptr<mobile::push::Expo> expo_;
  std::unique_ptr<mobile::push::CursorReader> pushCursors_;
  std::unique_ptr<mobile::push::Subscriber> pushEvents_;
  std::unique_ptr<mobile::push::Notifier> notifier_;
  // What the terminal relay's attention callback is bound to.
  std::function<void(const mobile::termattention::Item&)> terminalNotice_;
  std::unique_ptr<mobile::tailscale::Runner> tailscaleRunner_;
  std::unique_ptr<mobile::tailscale::Service> tailscale_;
  std::unique_ptr<httpapi::mobileapi::AccessSwitch> mobileAccess_;
  std::unique_ptr<mobile::termrelay::Relay> termRelay_;
  std::unique_ptr<mobile::gate::TerminalRelay> gateTerminals_;
  std::unique_ptr<mobile::gate::AttentionReader> gateAttention_;
  http::Handler mobile_;
};

// The computer's name phones show: the preferred source's text trimmed,
// else (empty or unreadable) the fallback's, untrimmed.
std::string resolveComputerName(const std::function<Result<std::string>()>& preferred,
                                const std::function<Result<std::string>()>& fallback);
// PRETTY_HOSTNAME of the machine-info file at that path, else the host name.
std::string computerName(const std::string& machine_info);

}  // namespace morvalix::server
