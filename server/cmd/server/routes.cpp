#include "server/cmd/server/routes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/buildinfo/buildinfo.h"
#include "common/ids/ids.h"
#include "common/keychain/secret_service.h"
#include "common/log/log.h"
#include "server/internal/auth/middleware.h"
#include "server/internal/auth/proof.h"
#include "server/internal/activity/wire/wire.h"
#include "server/internal/httpapi/eventsapi/eventsapi.h"
#include "server/cmd/server/activity_adapters.h"
#include "server/cmd/server/plan_adapters.h"
#include "server/cmd/server/ui.h"
#include "server/internal/httpapi/consolidationapi/consolidationapi.h"
#include "server/internal/httpapi/transferapi/transferapi.h"
#include "server/internal/httpapi/memoryapi/memoryapi.h"
#include "server/internal/httpapi/projectapi/projectapi.h"
#include "server/internal/httpapi/repoapi/repoapi.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/runs/roles/roles.h"
#include "server/internal/work/gitops/gitops.h"
#include "server/internal/httpapi/settingsapi/settings.h"
#include "server/internal/httpapi/apiapi/apiapi.h"
#include "server/internal/httpapi/dbapi/dbapi.h"
#include "server/internal/httpapi/sttapi/sttapi.h"
#include "server/internal/httpapi/pluginapi/pluginapi.h"
#include "server/internal/mcp/tool/plugins.h"
#include "server/internal/clips/wiring/wiring.h"
#include "server/internal/httpapi/staffapi/staffapi.h"
#include "server/internal/httpapi/staffapi/templates.h"
#include "server/internal/httpapi/staffapi/builder.h"
#include "server/internal/httpapi/suggestionapi/suggestionapi.h"
#include "server/internal/staff/integration/app/app.h"
#include "server/internal/staff/integration/telegram/telegram.h"
#include "server/internal/staff/integration/xlsx/xlsx.h"
#include "server/internal/httpapi/terminalapi/terminalapi.h"
#include "server/internal/httpapi/threadapi/threadapi.h"
#include "server/internal/httpapi/systemapi/health.h"

namespace morvalix::server {

namespace {

// The mobile listener serves no routes yet: nothing it answers needs more.
constexpr std::size_t kMobileMaxBody = 16u << 10;

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}
}  // namespace

std::unique_ptr<updateapi::Gate> updateGate(updateapi::WorkGate* runs, updateapi::WorkGate* work, const config& cfg) {
  const bool armed = cfg.Instance.Name == "stable" && env_is_one("MORVALIX_UPDATE_REQUIRED");
  return std::make_unique<updateapi::Gate>(runs, work, armed);
}

void systemRoutes(http::Mux& api, const config& cfg, std::function<std::optional<buildinfo::Info>()> runner) {
  systemapi::Routes(api, [name = cfg.Instance.Name, runner = std::move(runner)] {
    systemapi::Health h;
    h.instance = name;
    // Read at every request: the desktop sets it when it manages the server.
    h.server = buildinfo::Current(env_is_one("MORVALIX_MANAGED"));
    h.runner = runner();
    return h;
  }, cfg.Backups ? systemapi::ServiceBackups(cfg.Backups) : nullptr);
}

bool knownProvider(const std::vector<contract::Provider>& reported, std::string_view id) {
  if (id == "claude" || id == "codex") return true;
  return std::any_of(reported.begin(), reported.end(), [id](const contract::Provider& p) { return p.id == id; });
}

void protectAPI(http::Mux& root, http::Handler api, http::HeadCheck api_head, const auth::Connection& conn,
                const config& cfg, http::Handler devtools) {
  root.handle(
      "/dev/account/", [](http::ResponseWriter& w, http::Request&) { http::error_text(w, "404 page not found", 404); },
      http::max_body(0));
  if (devtools) root.handle("GET /v1/browser/cdp/{session}", std::move(devtools), http::max_body(0));
  // The runner's check of this server before it sends the token; no bearer.
  root.handle("GET /v1/runner/proof", auth::RunnerProof(conn.Token));
  // The guard runs twice: on the head, so a refused request's body is never
  // read, and again in front of the handler.
  root.handle("/", auth::Require(cfg.Origins, conn.Token, std::move(api)),
              auth::RequireHead(cfg.Origins, conn.Token, std::move(api_head)));
}

AreaKeychains areaKeychains(std::string_view instance, std::shared_ptr<keychain::SecretBackend> secrets) {
  // The vault keeps whole database addresses and the store listing service
  // its signing material: both outgrow the default limit.
  constexpr std::size_t kLongValues = 2048;
  auto area = [&](std::string_view name, std::size_t limit) {
    return keychain::Keychain{.Service = keychain::ServiceName(name, instance), .Limit = limit, .Backend = secrets};
  };
  return AreaKeychains{.plugins = area("plugins", 0),
                       .vault = area("vault", kLongValues),
                       .social = area("social", 0),
                       .gen = area("gen", 0),
                       .staff = area("staff", 0),
                       .store = area("store", kLongValues),
                       .stt = area("stt", 0)};
}

Result<std::unique_ptr<Wiring>> Wiring::New(const Context& ctx, store::stores::Stores& stores, const config& cfg,
                                             const std::string& bound, const std::string& token,
                                             httpserver::Network& net) {
  std::unique_ptr<Wiring> w(new Wiring(ctx, stores));
  w->net_ = &net;
  if (auto r = w->wire(ctx, cfg, bound, token); !r) return fail(r.error());
  return w;
}

Wiring::Wiring(const Context& ctx, store::stores::Stores& stores)
    : stores_(stores),
      db_(stores.DB()),
      log_(stores.EventStore()),
      bus_(std::make_shared<replay::Buffer>(log_)),
      threads_(stores.ThreadStore()),
      services_(ctx, bus_),
      memoryStores_(stores.MemoryStore(), stores.ThreadStore()),
      memoryBuilder_(memoryStores_),
      runsMemory_(memoryBuilder_),
      roleMemory_(memoryBuilder_),
      runStore_(threads_, &stores_.MemoryStore()),
      publisher_(bus_, stores.DB(), stores.EventStore()) {
  auto [loops, stop] = ctx.with_cancel();
  loopCtx_ = loops;
  stopLoops_ = stop;
}

Result<void> Wiring::wire(const Context& ctx, const config& cfg, const std::string& bound, const std::string& token) {
  // Change events written by database triggers reach subscribers through the bus.
  db_.SetMemoryWriter(bus_);

  // The runner link: its hooks reach the run registry through the runner
  // services record, filled by activation below before anything is served.
  hub_ = services_.hub({});
  periods_ = cfg.Loops;
  captureService();

  facts_ = std::make_shared<projects::facts::Cache>(projects::facts::DefaultOptions());

  // One provider status table shared by every provider catalog.
  tracker_ = providerstatus::New();
  providers_ = std::make_unique<CatalogProviders>(
      providerstatus::Catalog(std::make_shared<HubProviderSource>(*hub_), tracker_));

  // The user's MCP servers and skills switched off per provider; the
  // catalogs are the runner's current provider list.
  userselect::ProviderSource source = [hub = hub_.get()] { return hub->Providers(); };
  userSkills_ = userskills::New(stores_.PlanStore(), source);
  userMCP_ = usermcp::New(stores_.PlanStore(), source);
  runsSkills_ = std::make_unique<DisabledSelection<userskills::Service>>(userSkills_);
  runsMCP_ = std::make_unique<DisabledSelection<usermcp::Service>>(userMCP_);

  // Team suggestions: the jobs an earlier process left running fail before
  // any route is served; the runner's answers reach the service from here on.
  teamsuggest::wiring::Options so;
  so.DB = &stores_;
  so.Runner = hub_.get();
  so.Events = bus_.get();
  so.MCP = [m = userMCP_](const Context& c, const std::string& id) { return m->Disabled(c, id); };
  so.Skills = [s = userSkills_](const Context& c, const std::string& id) { return s->Disabled(c, id); };
  auto suggestions = teamsuggest::wiring::Start(loopCtx_, so);
  if (!suggestions) return fail(suggestions.error().wrap("team suggestions"));
  suggestions_ = std::move(*suggestions);
  services_.bindSuggestions(&suggestions_->service());

  attachmentStore_ = std::make_unique<store::threadstore::AttachmentAdapter>(threads_);
  attachments_ = std::make_unique<attachments::Service>(cfg.AttachmentsDir, *attachmentStore_, ids::newID);

  wireBrowser(ctx, cfg, bound);

  // Connects to the session bus at the first use of a credential, so a
  // server without a Secret Service starts and serves everything else.
  secrets_ = std::make_shared<keychain::SecretServiceBackend>();
  keychains_ = areaKeychains(cfg.Instance.Name, secrets_);
  if (auto p = wirePlugins(cfg, bound); !p) return fail(p.error());

  dispatcher_ = std::make_unique<HubDispatcher>(*hub_);
  runs::Options ro;
  ro.Publisher = &publisher_;
  ro.Dispatcher = dispatcher_.get();
  ro.Store = &runStore_;
  ro.Texts = &runStore_;
  ro.Providers = providers_.get();
  ro.NewID = ids::newID;
  ro.DraftsDir = cfg.DraftsDir;
  ro.Memory = &runsMemory_;
  ro.AfterRun = [s = suggester_.get()](const std::string& thread) { s->AfterRun(thread); };
  // Every run is pointed at this listener's MCP endpoint with its token.
  ro.MCPURL = "http://" + bound + "/mcp";
  ro.Browser = runBrowser_.get();
  ro.UserSkills = runsSkills_.get();
  ro.UserMCP = runsMCP_.get();
  ro.Plugins = pluginRuns_.get();
  ro.PluginRelay = [relay = pluginRelay_](const std::string& run_token, std::vector<contract::RunPlugin> list) {
    return relay->Wrap(run_token, list);
  };
  roleSessions_ = std::make_unique<PlanSessions>(stores_.PlanStore());
  ro.Roles = roleSessions_.get();
  // A worker's role runs carry the profile an applied suggestion gave it.
  roleProfiles_ = std::make_unique<SuggestionProfiles>(stores_.DB());
  ro.Profiles = roleProfiles_.get();
  // The staff service takes the ends of its own runs; every other one goes
  // to the work engine, which offers it to the plan service's lead handling
  // after its own; before the engine exists, straight to the plan service.
  ro.RoleEnded = [this](const runs::RoleEnd& end) {
    if (auto* s = staffCell_.load(); s && s->Ended(end)) return;
    if (auto* w = workCell_.load()) return w->RoleEnded(end);
    if (auto* p = planCell_.load()) p->LeadEnded(end);
  };
  // Permission requests the registry makes itself reach the engine like
  // runner events; a freed slot or a started role run wakes its dispatcher
  // (a send that never waits).
  ro.PermissionEvent = [this](const contract::Envelope& e) {
    if (auto* w = workCell_.load()) w->ObserveAsync(e);
  };
  ro.RunReleased = [this] {
    if (auto* w = workCell_.load()) w->RunReleased();
  };
  ro.RoleStarted = [this] {
    if (auto* w = workCell_.load()) w->RunReleased();
  };
  auto registry = runs::Service::New(std::move(ro));
  if (!registry) return fail(registry.error());
  runs_ = std::move(*registry);

  // The plan service, built after the registry it starts lead runs with.
  planStore_ = std::make_unique<PlanStore>(stores_, *attachmentStore_);
  planRuns_ = std::make_unique<PlanRuns>(*runs_);
  planDispatcher_ = std::make_unique<PlanDispatcher>(*hub_);
  planEvents_ = std::make_unique<PlanEvents>(bus_);
  plans::Options po;
  po.ActiveRun = [reg = runs_.get()](const std::string& run) { return reg->IsActive(run); };
  po.Dev = cfg.Instance.Name == "dev";
  po.Store = planStore_.get();
  po.Runs = planRuns_.get();
  po.Runner = planDispatcher_.get();
  po.Publisher = planEvents_.get();
  po.NewID = ids::newID;
  po.Memory = &roleMemory_;
  // A plan that became ready or brief_ready may go on without a click.
  po.Ready = [this](const std::string& plan_id) {
    if (auto* w = workCell_.load()) w->Ready(plan_id);
  };
  // A plan the plan service failed or cancelled gets the engine's end: work
  // status, clean-up and, for pipeline 2, the closing summary.
  po.Terminal = [this](const std::string& plan_id) {
    if (auto* w = workCell_.load()) w->Terminal(plan_id);
  };
  plans_ = std::make_unique<plans::Service>(std::move(po));
  planCell_.store(plans_.get());
  services_.bindPlans(plans_.get());

  // The work engine, right after the plan service it embeds; building it
  // starts its dispatcher.
  workStore_ = std::make_unique<work::RecordStores>(threads_, stores_.PlanStore(), stores_.ProjectStore(),
                                                    stores_.PlanThreadStore());
  workRuns_ = std::make_unique<WorkRuns>(*runs_);
  workDispatcher_ = std::make_unique<WorkDispatcher>(*hub_);
  workEvents_ = std::make_unique<WorkEvents>(bus_);
  workEventStore_ = std::make_unique<WorkEventStore>(stores_.EventStore());
  workPermissions_ = std::make_unique<WorkPermissions>(*runs_);
  work::Options wo;
  wo.Available = [hub = hub_.get()] { return hub->Available(); };
  wo.Dev = cfg.Instance.Name == "dev";
  wo.Permissions = workPermissions_.get();
  wo.Plans = plans_.get();
  wo.Store = workStore_.get();
  wo.Runs = workRuns_.get();
  wo.Runner = workDispatcher_.get();
  wo.Publisher = workEvents_.get();
  wo.NewID = ids::newID;
  wo.WorktreesDir = cfg.WorktreesDir;
  wo.Browser = runBrowser_.get();
  wo.Memory = &roleMemory_;
  // A preparation may turn the folder into a repository: what was known of
  // it no longer holds.
  wo.Prepare = [facts = facts_](const Context& c, const std::string& dir, const std::string& message) {
    auto r = work::gitops::Prepare(c, dir, message);
    facts->Invalidate(dir);
    return r;
  };
  // The check reads and the merge moves the user's checkout: the cached
  // facts of the folder are dropped after every call, whatever came of it.
  wo.CheckMerge = [facts = facts_](const Context& c, const std::string& dir, const store::PlanWork& w) {
    auto r = work::gitops::CheckMerge(c, dir, w);
    facts->Invalidate(dir);
    return r;
  };
  wo.MergeCheckout = [facts = facts_](const Context& c, const std::string& dir, const std::string& branch,
                                      const std::string& message) {
    auto r = work::gitops::MergeCheckout(c, dir, branch, message);
    facts->Invalidate(dir);
    return r;
  };
  wo.Quotas = workEventStore_.get();
  wo.Evidence = workEventStore_.get();
  notesChecker_ = std::make_unique<notes::merge::Checker>(stores_.PlanStore());
  auto checkNotes = [c = notesChecker_.get()](const Context& c2) { return c->Check(c2); };
  wo.CheckNotes = checkNotes;
  services_.bindNotes(checkNotes);
  work_ = std::make_unique<work::Service>(std::move(wo));
  workCell_.store(work_.get());
  services_.bindWork(work_.get());
  engine_ = std::make_shared<EngineSettings>(*work_);

  runsGate_ = std::make_unique<RunsWorkGate>(*runs_);
  gate_ = updateGate(runsGate_.get(), engine_.get(), cfg);
  systemRoutes(api_, cfg, [hub = hub_.get()] { return hub->RunnerInfo(); });
  gate_->Routes(api_);
  httpapi::settingsapi::Refresher refresh = [hub = hub_.get()](const Context& c) -> Result<void> {
    auto r = hub->Refresh(c);
    if (!r) return fail(r.error());
    return {};
  };
  httpapi::settingsapi::Routes(api_, "skills", userSkills_, refresh);
  httpapi::settingsapi::Routes(api_, "mcp", userMCP_, refresh);
  api_.handle("GET /v1/runner", hub_->Handler());
  threadRoutes();
  projectRoutes(cfg);
  planRoutes();
  memoryRoutes();
  sttRoutes(cfg);
  httpapi::pluginapi::Routes(api_, std::make_shared<httpapi::pluginapi::ServiceOf>(plugins_));
  // Clips: the retention loop ends with the loops' context.
  clips_ = clips::wiring::Routes(loopCtx_, api_, cfg.AttachmentsDir, stores_, *bus_);
  apiToolRoutes();
  dbRoutes(cfg);
  startVault(cfg);
  wireTerminals(bound);
  startStaff(cfg);
  if (staff_) {
    httpapi::staffapi::Routes(api_, std::make_shared<httpapi::staffapi::ServiceOf<staff::Service>>(*staff_));
    httpapi::staffapi::TemplateRoutes(api_,
                                      std::make_shared<httpapi::staffapi::TemplatesOf<staff::Service>>(*staff_));
  }
  if (builder_) {
    httpapi::staffapi::BuilderRoutes(
        api_, std::make_shared<httpapi::staffapi::BuilderOf<staff::agentbuilder::Service>>(*builder_));
  }
  httpapi::suggestionapi::Routes(api_, std::make_shared<httpapi::suggestionapi::ServiceOf>(suggestions_->service()));
  api_.handle("GET /v1/team/role-presets", [](http::ResponseWriter& w, http::Request&) {
    httpapi::reply::JSONText(w, 200, runs::roles::EncodePresets());
  });
  httpapi::eventsapi::Routes(api_, *bus_, [this](const Context& c, const std::string& id) {
    return threads_.ThreadExists(c, id);
  });

  // The desktop's screens and terminals, for the agents' UI tools.
  ui_ = ui::Wire(api_, stores_.ProjectStore(), *bus_);

  // Each thread's activity feed; the readers of staff runs, flows, designs
  // and media jobs join as those subsystems are wired.
  activity::wire::ActivityDependencies deps;
  deps.Database = &db_;
  deps.Readers.Plans = std::make_shared<ActivityPlans>(stores_.PlanStore(), threads_);
  deps.Events = bus_.get();
  auto feed = activity::wire::Activity(ctx, api_, deps);
  if (!feed) return fail(feed.error().wrap("activity"));
  activity_ = std::move(*feed);

  http::Handler devtools;
  if (browserSessions_) {
    devtools = [s = browserSessions_](http::ResponseWriter& w, http::Request& r) { s->ServeHTTP(w, r); };
  }
  protectAPI(root_, gate_->Guard(api_.handler()), api_.head_check(), auth::Connection{bound, token}, cfg,
             std::move(devtools));
  mcpRoutes();
  terminalRoutes();
  mobile_.set_max_body(kMobileMaxBody);

  // Last: recover the runs that were open when the server stopped.
  if (auto r = services_.activate(runs_.get(), *hub_); !r) return fail(r.error().wrap("activate runner services"));
  // The plan-note watcher, joined with the other loops at Close.
  loops_.emplace_back([this, check = std::move(checkNotes), period = cfg.Loops.plan_notes] {
    watchPlanNotes(loopCtx_, check, period);
  });
  return {};
}

void Wiring::threadRoutes() {
  namespace ta = httpapi::threadapi;
  runs::Service* reg = runs_.get();
  ta::Deps d;
  d.Runs.Start = [reg](const Context& c, const runs::StartRequest& req) {
    auto out = reg->Start(c, req);
    return ta::Started{std::move(out.RunID), std::move(out.Err)};
  };
  d.Runs.Cancel = [reg](const Context& c, const std::string& run) { return reg->Cancel(c, run); };
  d.Runs.Respond = [reg](const Context& c, const std::string& run, const std::string& request,
                         const std::string& decision) { return reg->Respond(c, run, request, decision); };
  d.Runs.RespondWithValues = [reg](const Context& c, const std::string& run, const std::string& request,
                                   const ta::PermissionAnswer& answer) -> Result<void> {
    runs::Response resp;
    resp.Decision = answer.Decision;
    if (answer.Values) {
      auto v = json::Ordered::parse(*answer.Values, nullptr, false);
      if (!v.is_object()) return fail(Error(runs::approval::ErrValuesInvalid));
      for (auto& [k, val] : v.items()) resp.Values[k] = val;
    }
    return reg->RespondWithValues(c, run, request, resp);
  };
  d.Runs.Move = [reg](const Context& c, const std::string& thread, const std::string& project) {
    return reg->Move(c, thread, project);
  };
  d.Runs.ThreadBusy = [reg](const std::string& thread) { return reg->ThreadBusy(thread); };
  d.Threads = std::make_shared<ta::ThreadsOf<store::threadstore::Store>>(threads_);
  d.Providers = std::make_shared<ta::ProvidersOf<providerstatus::Catalog>>(providers_->catalog());
  d.Files = std::make_shared<ta::FilesOf<attachments::Service>>(*attachments_);
  d.Texts = std::make_shared<ta::RunTextsOf<store::eventstore::Store>>(stores_.EventStore());
  ta::Routes(api_, std::move(d));
}

void Wiring::projectRoutes(const config& cfg) {
  namespace pa = httpapi::projectapi;
  auto stores = std::make_shared<pa::StoreOf<store::projectstore::Store>>(stores_.ProjectStore());
  pa::Deps d;
  d.Facts = facts_;
  // The project's trees of finished plans go with it, then its cached tool data.
  d.RemoveCache = [this, cfg](const std::string& id) {
    if (work_) work_->ForgetProject(id);
    return removeProjectCache(cfg, id);
  };
  d.Dev = cfg.Instance.Name == "dev";
  d.Projects = stores;
  d.Templates = stores;
  d.Teams = stores;
  d.ProjectBusy = [reg = runs_.get()](const std::string& id) { return reg->ProjectBusy(id); };
  d.KnownProvider = [hub = hub_.get()](std::string_view id) { return knownProvider(hub->Providers(), id); };
  pa::Routes(api_, std::move(d));

  namespace ra = httpapi::repoapi;
  ra::Deps rd;
  rd.InvalidateFacts = [facts = facts_](const std::string& folder) { facts->Invalidate(folder); };
  rd.Projects = std::make_shared<ra::ProjectStoreOf<store::projectstore::Store>>(stores_.ProjectStore());
  rd.ProjectBusy = [reg = runs_.get()](const std::string& id) { return reg->ProjectBusy(id); };
  ra::Routes(api_, std::move(rd));
}

void Wiring::planRoutes() {
  namespace pl = httpapi::planapi;
  store::planstore::Store& plans = stores_.PlanStore();
  pl::Deps d;
  d.AgentSettings = engine_;
  d.Capacity = engine_;
  d.Usage = std::make_shared<UsageReports>(stores_.EventStore(), plans);
  d.Plans = std::make_shared<PlanPages>(plans);
  d.Service = std::make_shared<pl::PlanServiceOf<work::Service>>(*work_);
  d.KnownProvider = [hub = hub_.get()](std::string_view id) { return knownProvider(hub->Providers(), id); };
  d.Office.Store = std::make_shared<OfficeStore>(plans);
  d.Office.Events = std::make_shared<OfficeEvents>(bus_);
  d.Office.NewID = ids::newID;
  d.Office.Now = [] { return contract::server_time(timefmt::now()); };
  pl::Routes(api_, std::move(d));
}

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
  if (staff_) o.Staff = std::make_shared<MCPStaff>(*staff_);
  if (builder_) o.Builder = std::make_shared<MCPBuilder>(*builder_);
  if (browserTabs_) o.Browser = flowBrowser(browserTabs_);
  if (work_) {
    o.Teammates = std::make_shared<MCPTeammates>(*work_);
    auto team = std::make_shared<MCPTeam>(stores_.PlanStore(), threads_, stores_.ProjectStore(),
                                          std::make_shared<httpapi::planapi::PlanServiceOf<work::Service>>(*work_),
                                          engine_);
    o.TeamReader = team;
    o.TeamRoster = team;
    o.TeamWriter = team;
  }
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
  auto endpoint = mcp::Handler(std::make_shared<MCPRuns>(*runs_), memories, std::move(o));
  root_.handle("/mcp", std::move(endpoint.handler), std::move(endpoint.head));
  // Beside "/mcp" and outside the guard: the relay checks the run token itself.
  root_.handle(plugins::kRelayPattern,
               [relay = pluginRelay_](http::ResponseWriter& w, http::Request& r) { relay->ServeHTTP(w, r); },
               http::max_body(plugins::kMaxRelayBody));
}

void Wiring::captureService() {
  captureStore_ = std::make_unique<CaptureStore>(stores_.MemoryStore(), stores_.EventStore());
  captureRunner_ = std::make_unique<CaptureRunner>(*hub_);
  memory::suggest::Options o;
  o.store = captureStore_.get();
  o.runner = captureRunner_.get();
  o.new_id = ids::newID;
  suggester_ = std::make_unique<memory::suggest::Suggester>(std::move(o));
  captureService_ = std::make_unique<CaptureService>(*suggester_);
  teamNotes_ = std::make_unique<TeamNotes>(stores_);
  memory::teammemory::Options to;
  to.store = teamNotes_.get();
  to.suggest = captureService_.get();
  to.first_pass = periods_.team_memory;
  to.pause = periods_.team_memory_pause;
  teamMemory_ = std::make_unique<memory::teammemory::Service>(std::move(to));
  // Consolidation answers reach their service before the capture service
  // sees any frame.
  consolidationStore_ = std::make_unique<store::consolidation::Store>(db_);
  consolidationJobs_ = std::make_unique<ConsolidationJobs>(*consolidationStore_);
  memory::consolidate::Options co;
  co.store = consolidationJobs_.get();
  co.engine = captureStore_.get();
  co.runner = captureRunner_.get();
  co.idle = periods_.consolidation_idle;
  co.period = periods_.consolidation;
  co.new_id = ids::newID;
  consolidation_ = std::make_unique<memory::consolidate::Service>(std::move(co));
  services_.bindConsolidation(consolidation_.get());
  services_.bindCapture(suggester_.get(), [this] { startCaptureLoops(); });
}

void Wiring::startCaptureLoops() {
  // Each loop logs its own failures and carries on; it returns when the
  // server stops.
  loops_.emplace_back([this] {
    memory::suggest::backlog::Sweep(loopCtx_, *captureStore_, *captureService_);
  });
  loops_.emplace_back([this] { teamMemory_->Run(loopCtx_); });
  loops_.emplace_back([this, period = periods_.key_backfill] {
    memory::backfill::Run(loopCtx_, *captureStore_, *captureService_, period);
  });
  // Consolidation starts on its own: nothing it needs waits for the team
  // suggestion service.
  loops_.emplace_back([this] { consolidation_->Run(loopCtx_); });
}

void Wiring::memoryRoutes() {
  httpapi::memoryapi::Deps d;
  d.History = std::make_shared<ThreadHistory>(threads_);
  d.Memories = std::make_shared<httpapi::memoryapi::MemoriesOf<store::memorystore::Store>>(stores_.MemoryStore());
  d.Recalls = std::make_shared<httpapi::memoryapi::RecallsOf<store::memoryrecalls::Store>>(stores_.MemoryRecallStore());
  d.Activity =
      std::make_shared<httpapi::memoryapi::ActivityOf<store::memoryactivity::Store>>(stores_.MemoryActivityStore());
  d.Links = std::make_shared<httpapi::memoryapi::LinksOf<store::memorygraph::Store>>(stores_.MemoryGraphStore());
  d.Suggester = std::make_shared<httpapi::memoryapi::SuggesterOf<memory::suggest::Suggester>>(*suggester_);
  d.Captures = std::make_shared<httpapi::memoryapi::CapturesOf<store::capturerecovery::Store>>(stores_.CaptureStore());
  d.PlanNotes = std::make_shared<httpapi::memoryapi::PlanNotesOf<store::planstore::Store>>(stores_.PlanStore());
  httpapi::memoryapi::Routes(api_, std::move(d));
  httpapi::consolidationapi::Routes(
      api_, std::make_shared<httpapi::consolidationapi::StoreOf<store::consolidation::Store>>(*consolidationStore_));
  transfer_ = std::make_unique<memorytransfer::Service>(db_);
  httpapi::transferapi::Routes(api_,
                               std::make_shared<httpapi::transferapi::TransferOf<memorytransfer::Service>>(*transfer_));
}

void Wiring::sttRoutes(const config& cfg) {
  sttClient_ = std::make_unique<stt::Client>(cfg.OpenRouterURL);
  stt_ = std::make_shared<stt::Service>(stt::Store(cfg.STTFile, keychains_.stt), *sttClient_);
  httpapi::sttapi::Routes(api_, stt_);
}

void Wiring::apiToolRoutes() {
  // The store appends each run's event in the write that stores the run,
  // through the bus's write lane (the database's event writer).
  apiHistory_ = std::make_shared<apitool::history::Store>(db_, [](const apitool::history::Announced& run) {
    contract::Envelope e;
    e.schema_version = 1;
    e.event_id = "api:" + ids::newID();
    e.occurred_at = contract::server_time(timefmt::now());
    e.project_id = run.project_id;
    e.type = "api.run_changed";
    e.payload = run.json;
    return e;
  });
  apiTool_ = std::make_shared<apitool::run::Service>(std::make_shared<apitool::run::Client>(),
                                                      std::make_shared<apitool::run::StoreRecorder>(*apiHistory_));
  httpapi::apiapi::Deps d;
  d.Projects = std::make_shared<httpapi::apiapi::ProjectListOf<store::projectstore::Store>>(stores_.ProjectStore());
  d.API = apiTool_;
  d.History = apiHistory_;
  httpapi::apiapi::Routes(api_, std::move(d));
}

void Wiring::dbRoutes(const config& cfg) {
  dbtool::Tools tools = dbtool::DefaultTools();
  if (!cfg.DockerSearch.empty()) tools = dbtool::Tools{.docker = {"docker"}, .compose = {"docker-compose"},
                                                       .path = cfg.DockerSearch};
  // The one vault of the server: addresses moved out of .env files live in
  // the vault area's keychain, and their lines point at the proxy address.
  vault_ = std::make_shared<vault::Vault>(keychains_.vault, cfg.VaultAddr);
  httpapi::dbapi::Deps d;
  d.Projects = std::make_shared<httpapi::dbapi::ProjectListOf<store::projectstore::Store>>(stores_.ProjectStore());
  d.Vault = std::make_shared<httpapi::dbapi::VaultOf>(vault_);
  dbTool_ = std::make_shared<const dbtool::Service>(dbtool::Limits{}, std::move(tools));
  d.DB = dbTool_;
  httpapi::dbapi::Routes(api_, std::move(d));
}

// Vault lines point at this address; without it the server still serves
// everything else, so a taken port is only a warning.
void Wiring::startVault(const config& cfg) {
  auto p = vault::proxy::Serve(loopCtx_, *net_, cfg.VaultAddr, std::make_shared<vault::proxy::VaultOf>(vault_));
  if (!p) {
    log::warn("vault proxy not listening", {{"addr", cfg.VaultAddr}, {"err", p.error()}});
    return;
  }
  vaultProxy_ = std::move(*p);
}

Result<void> Wiring::wirePlugins(const config& cfg, const std::string& bound) {
  auto endpoints = plugins::catalog::ParseEndpoints(cfg.PluginEndpoints);
  if (!endpoints) return fail(endpoints.error().wrap("MORVALIX_PLUGIN_ENDPOINTS"));
  plugins::Options o;
  o.Store = std::make_shared<plugins::StoreOf>(stores_.PluginStore());
  o.Secrets = std::make_shared<plugins::KeychainSecrets>(keychains_.plugins);
  o.Catalog = std::make_shared<const plugins::catalog::Catalog>(std::move(*endpoints));
  o.NewID = ids::newID;
  o.ValidToken = keychain::ValidToken;
  plugins_ = std::make_shared<plugins::Service>(std::move(o));
  pluginRuns_ = std::make_unique<PluginRuns>(plugins_);
  // The registry exists by the time a run is wrapped or its relay is called.
  pluginRelay_ = std::make_shared<plugins::Relay>("http://" + bound, [this](std::string_view token) {
    return runs_ && runs_->RunScope(token).second;
  });
  return {};
}

void Wiring::wireTerminals(const std::string& bound) {
  terminalStores_ = std::make_unique<TerminalStores>(stores_.ProjectStore(), stores_.MemoryStore());
  terminals::Options o;
  o.store = terminalStores_.get();
  o.browser = terminalBrowser_.get();
  o.mcp_url = "http://" + bound + "/mcp";
  terminals_ = std::make_unique<terminals::Service>(std::move(o));
  httpapi::terminalapi::Routes(api_, *terminals_);
}

void Wiring::terminalRoutes() {
  namespace hook = httpapi::terminalapi::hook;
  terminalTranscripts_ = std::make_unique<TerminalTranscripts>(stores_);
  terminalMemory_ = terminalmemory::New(*terminalTranscripts_, *captureService_,
                                        {periods_.terminal_memory, periods_.terminal_discovery,
                                         periods_.terminal_settle});
  loops_.emplace_back([this] { terminalMemory_->Run(loopCtx_); });
  hookSessions_ = std::make_unique<hook::SessionsOf<terminals::Service>>(*terminals_);
  terminalQuota_ = std::make_shared<hook::Quota>(*hookSessions_, [this](const contract::Envelope& e) {
    return observeRunEvent(*bus_, workCell_.load(), runs_.get(), e);
  });
  root_.handle("POST /v1/terminal-quota",
               [q = terminalQuota_](http::ResponseWriter& w, http::Request& r) { q->ServeHTTP(w, r); },
               hook::BodyLimit());
  hookRecall_ = std::make_unique<HookRecall>(memoryStores_);
  hookTranscripts_ = std::make_unique<HookTranscripts>(*terminalMemory_);
  root_.handle("POST /v1/terminal-hook", hook::Hook(*hookSessions_, *hookTranscripts_, *hookRecall_),
               hook::BodyLimit());
}

void Wiring::startStaff(const config& cfg) {
  if (staff_) return;
  staffEvents_ = std::make_unique<StaffEvents>(bus_);
  stores_.StaffStore().Changed = [events = staffEvents_.get()](const std::string& run_id) { events->Changed(run_id); };
  staffRuns_ = std::make_unique<StaffRuns>(*runs_);
  staffQuotas_ = std::make_unique<StaffQuotas>(stores_.EventStore());
  staffMemory_ = std::make_unique<StaffMemory>(memoryBuilder_);
  staff::Options o;
  o.Store = &stores_.StaffStore();
  o.Runs = staffRuns_.get();
  o.Quotas = staffQuotas_.get();
  o.Memory = staffMemory_.get();
  o.Clock = staff::wallClock();
  o.NewID = ids::newID;
  o.Dir = cfg.Instance.DataDir + "/staff";
  // Registration order is the order the user sees; the in-app channel first.
  auto telegram = std::make_shared<staff::integration::telegram::Telegram>(
      std::make_shared<staff::integration::telegram::Client>(cfg.TelegramURL),
      std::make_shared<StaffSecrets>(keychains_.staff), std::make_shared<StaffState>(stores_.StaffStore()),
      cfg.TelegramLinkHost);
  o.Integrations = std::make_shared<const staff::integration::Registry>(
      std::vector<std::shared_ptr<staff::integration::Integration>>{
          std::make_shared<staff::integration::app::Channel>(
              std::make_shared<staff::integration::app::StoreNotices>(stores_.StaffStore()), ids::newID),
          std::move(telegram),
          std::make_shared<staff::integration::xlsx::Dataset>()});
  o.Message.Files = attachmentStore_.get();
  o.Message.Providers = [reg = runs_.get()] { return reg->Providers(); };
  // API template secrets beside the bot token; writes wait for the run's card.
  o.Keychain = std::make_shared<StaffSecrets>(keychains_.staff);
  staffActions_ = std::make_unique<StaffActions>(*runs_);
  o.Actions = staffActions_.get();
  staff_ = std::make_unique<staff::Service>(std::move(o));
  startBuilder(cfg);
  staffCell_.store(staff_.get());
  // Its own thread until Close(), which ends it before the stores go.
  loops_.emplace_back([this] { staff_->Run(loopCtx_); });
}

void Wiring::startBuilder(const config& cfg) {
  builderStaff_ = std::make_unique<staff::agentbuilder::StaffOf>(*staff_);
  builderPlugins_ = std::make_unique<BuilderPlugins>(plugins_);
  builderMCP_ = std::make_unique<staff::agentbuilder::CatalogOf<usermcp::Service>>(userMCP_);
  builderSkills_ = std::make_unique<staff::agentbuilder::CatalogOf<userskills::Service>>(userSkills_);
  staff::agentbuilder::Options b;
  b.Messages = staff_->options().Message;
  b.Staff = builderStaff_.get();
  b.Store = &stores_.StaffStore();
  b.Runs = staffRuns_.get();
  b.Plugins = plugins_ ? builderPlugins_.get() : nullptr;
  b.MCP = builderMCP_.get();
  b.Skills = builderSkills_.get();
  b.NewID = ids::newID;
  b.Dir = cfg.Instance.DataDir + "/staff/_builder";
  b.Memory = staffMemory_.get();
  builder_ = std::make_unique<staff::agentbuilder::Service>(std::move(b));
}

void Wiring::wireBrowser(const Context& ctx, const config& cfg, const std::string& bound) {
  // Beside the other per-instance files (with the defaults, the data folder).
  browserInstall_ = std::make_unique<browser::chrome::Installation>(
      browser::chrome::NewInstallation(std::filesystem::path(cfg.STTFile).parent_path() / "browser"));
  browserPool_ = browser::chrome::NewPool(ctx, *browserInstall_);

  browser::Options o;
  o.NewID = ids::newID;
  // No desktop host drives pages in this server: tabs live in the project's
  // pooled Chrome.
  o.Open = browser::PoolOpener(*browserPool_);
  o.Emit = [bus = bus_](std::string_view type, const browser::Payload& p) {
    auto r = bus->Append(browserEnvelope(type, p, ids::newID(), timefmt::now()));
    if (!r) log::warn("browser event not stored", {{"type", type}, {"err", r.error().message()}});
  };
  o.Save = BrowserSaver{
      [a = attachments_.get()](const Context& c, const attachments::Upload& u) { return a->Upload(c, u); },
      [t = &threads_](const Context& c, const std::vector<std::string>& ids, const std::string& run) {
        return t->MarkSent(c, ids, run);
      }};
  browserTabs_ = browser::Service::New(std::move(o));

  browser::sessions::Options so;
  so.Addr = bound;
  so.Launch = [install = browserInstall_.get()](const Context& c) { return browser::chrome::Temp(c, install->Find()); };
  so.FileRoots = browserFileRoots(std::getenv("TMPDIR"), cfg.WorktreesDir, cfg.Instance.DataDir);
  so.Tabs = browserTabs_;
  // A failure picture belongs to the thread; no run has been shown it.
  so.Save = [a = attachments_.get()](const Context& c, const std::string& thread, const std::string& jpeg) {
    return a->Upload(c, attachments::Upload{.thread_id = thread,
                                            .name = std::string(browser::sessions::kFailureShotName),
                                            .mime = std::string(browser::sessions::kFailureShotMime),
                                            .data = jpeg});
  };
  browserSessions_ = browser::sessions::Service::New(ctx, std::move(so));
  runBrowser_ = std::make_unique<RunBrowserSessions>(browserSessions_);
  terminalBrowser_ = std::make_unique<TerminalBrowser>(browserSessions_, browserTabs_);
}

Wiring::~Wiring() { Close(); }

void Wiring::Close() {
  if (std::exchange(closed_, true)) return;
  // Reverse order of construction: the runner link, the feed, then the bus
  // stops receiving the database's change events.
  if (hub_) hub_->Close();
  // No new vault proxy sessions; spliced ones run on until a side closes.
  if (vaultProxy_) vaultProxy_->close();
  // Terminal tokens stop resolving and tool calls holding their scopes see
  // the end before the services they call go.
  if (terminals_) terminals_->Close();
  // The capture loops end before the services they call.
  if (stopLoops_) stopLoops_();
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  // No runner answer reaches the suggestion service any more; its expiry
  // loop ends with the loops' context.
  services_.bindSuggestions(nullptr);
  suggestions_.reset();
  clips_.reset();
  // Run ends under way finish before the stores they write go away.
  if (runs_) runs_->Drain();
  // Then no staff run changes any more: the events of the last changes are
  // appended while the bus still takes them.
  staffCell_.store(nullptr);
  if (staffEvents_) {
    stores_.StaffStore().Changed = nullptr;
    staffEvents_->Close();
  }
  // The engine stops taking events, then its queue and dispatcher end.
  workCell_.store(nullptr);
  if (work_) work_->Close();
  // The browser services after the engine whose runs drive them: the
  // sessions' Chromes, the tabs, then the pool, ending every project's Chrome.
  if (browserSessions_) browserSessions_->Close();
  if (browserTabs_) browserTabs_->Close();
  if (browserPool_) browserPool_->Close();
  // Capture starts and retries under way finish; later ones are refused.
  if (suggester_) suggester_->Close();
  // Lead ends and plan hooks under way finish before the stores close.
  if (plans_) plans_->Close();
  planCell_.store(nullptr);
  if (activity_) activity_->Stop();
  db_.SetMemoryWriter(nullptr);
}

}  // namespace morvalix::server
