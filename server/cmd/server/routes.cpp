#include "server/cmd/server/routes.h"

#include "server/cmd/server/routes_members.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/buildinfo/buildinfo.h"
#include "common/ids/ids.h"
#include "common/keychain/secret_service.h"
#include "common/text/text.h"
#include "server/internal/auth/middleware.h"
#include "server/internal/instance/datadir.h"
#include "server/internal/auth/proof.h"
#include "server/internal/activity/wire/wire.h"
#include "server/internal/httpapi/eventsapi/eventsapi.h"
#include "server/cmd/server/activity_adapters.h"
#include "server/cmd/server/plan_adapters.h"
#include "server/cmd/server/ui.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/runs/roles/roles.h"
#include "server/internal/work/gitops/gitops.h"
#include "server/internal/httpapi/settingsapi/settings.h"
#include "server/internal/httpapi/pluginapi/pluginapi.h"
#include "server/internal/clips/wiring/wiring.h"
#include "server/internal/httpapi/staffapi/staffapi.h"
#include "server/internal/httpapi/staffapi/templates.h"
#include "server/internal/httpapi/staffapi/builder.h"
#include "server/internal/httpapi/suggestionapi/suggestionapi.h"
#include "server/internal/httpapi/systemapi/health.h"

namespace morvalix::server {

namespace {

// What the phone's JSON routes and the forwarded API routes read at most.
constexpr std::size_t kMobileMaxBody = 1u << 20;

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

http::HeadCheck nativeHostGuard(std::string token) {
  return [token = std::move(token)](http::ResponseWriter& w, http::Request& r) -> std::optional<std::size_t> {
    // Only the desktop dials this route; no web page may, whatever its origin.
    if (r.headers.has("Origin")) {
      http::error_text(w, R"({"code":"origin_forbidden"})", 403);
      return std::nullopt;
    }
    if (r.method == "OPTIONS") {
      w.write_header(204);
      return std::nullopt;
    }
    if (!auth::validBearer(r.headers.get("Authorization").value_or(""), token)) {
      http::error_text(w, R"({"code":"auth_missing"})", 401);
      return std::nullopt;
    }
    r.authorized = true;
    return 0;
  };
}

void protectAPI(http::Mux& root, http::Handler api, http::HeadCheck api_head, const auth::Connection& conn,
                const config& cfg, http::Handler devtools, http::Handler native) {
  root.handle(
      "/dev/account/", [](http::ResponseWriter& w, http::Request&) { http::error_text(w, "404 page not found", 404); },
      http::max_body(0));
  if (devtools) root.handle("GET /v1/browser/cdp/{session}", std::move(devtools), http::max_body(0));
  if (native) {
    // The head check is the guard: a refused request never reaches the
    // handler, and the preflight is answered there too.
    const std::string path = "/v1/browser/native-host";
    auto guard = nativeHostGuard(conn.Token);
    root.handle("GET " + path, std::move(native), guard);
    root.handle("OPTIONS " + path, [](http::ResponseWriter& w, http::Request&) { w.write_header(204); }, guard);
  }
  // The runner's check of this server before it sends the token; no bearer,
  // and no body to read from a caller nobody knows.
  root.handle("GET /v1/runner/proof", auth::RunnerProof(conn.Token), http::max_body(0));
  // The guard runs twice: on the head, so a refused request's body is never
  // read, and again in front of the handler.
  root.handle("/", auth::Require(cfg.Origins, conn.Token, std::move(api)),
              auth::RequireHead(cfg.Origins, conn.Token, std::move(api_head)));
}

Result<void> checkRootTable(const http::Mux& root) {
  const auto missing = root.without_head_check();
  if (missing.empty()) return {};
  std::string names;
  for (const auto& pattern : missing) names += (names.empty() ? "" : ", ") + text::quote(pattern);
  return fail("root routes without a head check: " + names);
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

http::HeadCheck Wiring::mobile_head_check() const { return http::max_body(kMobileMaxBody); }

Result<std::unique_ptr<Wiring>> Wiring::New(const Context& ctx, store::stores::Stores& stores, const config& cfg,
                                             const std::string& bound, const std::string& token) {
  std::unique_ptr<Wiring> w(new Wiring(ctx, stores));
  if (auto r = w->wire(ctx, cfg, bound, token); !r) return fail(r.error());
  return w;
}

Result<void> Wiring::wire(const Context& ctx, const config& cfg, const std::string& bound, const std::string& token) {
  // Change events written by database triggers reach subscribers through the bus.
  db_.SetMemoryWriter(bus_);

  // The runner link: its hooks reach the run registry through the runner
  // services record, filled by activation below before anything is served.
  hub_ = services_->hub({});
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
  so.Ticks = ticks_.get();
  auto suggestions = teamsuggest::wiring::Start(loopCtx_, so);
  if (!suggestions) return fail(suggestions.error().wrap("team suggestions"));
  suggestions_ = std::move(*suggestions);
  services_->bindSuggestions(&suggestions_->service());

  attachmentStore_ = std::make_unique<store::threadstore::AttachmentAdapter>(threads_);
  attachments_ = std::make_unique<attachments::Service>(cfg.AttachmentsDir, *attachmentStore_, ids::newID);

  auto temp = instance::PrepareTempDir(cfg.Instance.DataDir);
  if (!temp) return fail(temp.error());
  wireBrowser(ctx, cfg, bound, *temp);

  // Connects to the session bus at the first use of a credential, so a
  // server without a Secret Service starts and serves everything else.
  secrets_ = std::make_shared<keychain::SecretServiceBackend>();
  keychains_ = areaKeychains(cfg.Instance.Name, secrets_);
  if (auto p = wirePlugins(cfg, bound); !p) return fail(p.error());

  dispatcher_ = std::make_unique<HubDispatcher>(*hub_);
  runs::Options ro;
  ro.Publisher = publisher_.get();
  ro.Dispatcher = dispatcher_.get();
  ro.Store = runStore_.get();
  ro.Texts = runStore_.get();
  ro.Providers = providers_.get();
  ro.NewID = ids::newID;
  ro.DraftsDir = cfg.DraftsDir;
  ro.Memory = runsMemory_.get();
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
  po.Memory = roleMemory_.get();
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
  services_->bindPlans(plans_.get());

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
  wo.Memory = roleMemory_.get();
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
  services_->bindNotes(checkNotes);
  work_ = std::make_unique<work::Service>(std::move(wo));
  workCell_.store(work_.get());
  services_->bindWork(work_.get());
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
  clips_ = clips::wiring::Routes(loopCtx_, api_, cfg.AttachmentsDir, stores_, *bus_, *ticks_);
  apiToolRoutes();
  dbRoutes(cfg);
  devices_ = device::wiring::New(loopCtx_, db_, *bus_);
  httpapi::deviceapi::Routes(api_, devices_->API());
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

  // Each thread's activity feed; the readers of flows, designs and media
  // jobs join as those subsystems are wired.
  if (auto f = flowRoutes(ctx, cfg); !f) return fail(f.error().wrap("flows"));
  activity::wire::ActivityDependencies deps;
  deps.Database = &db_;
  deps.Readers.Tests = std::make_shared<ActivityTests>(*flowHistory_);
  deps.Readers.Plans = std::make_shared<ActivityPlans>(stores_.PlanStore(), threads_);
  deps.Readers.StaffRuns = std::make_shared<ActivityStaffRuns>(stores_.StaffStore());
  deps.Events = bus_.get();
  auto feed = activity::wire::Activity(ctx, api_, deps);
  if (!feed) return fail(feed.error().wrap("activity"));
  activity_ = std::move(*feed);

  http::Handler devtools;
  if (browserSessions_) {
    devtools = [s = browserSessions_](http::ResponseWriter& w, http::Request& r) { s->ServeHTTP(w, r); };
  }
  http::Handler native;
  if (browserNative_) {
    native = [n = browserNative_](http::ResponseWriter& w, http::Request& r) { n->ServeHTTP(w, r); };
  }
  wireMobile(cfg);

  protectAPI(root_, gate_->Guard(api_.handler()), api_.head_check(), auth::Connection{bound, token}, cfg,
             std::move(devtools), std::move(native));
  mcpRoutes();
  terminalRoutes();
  // Last of the root routes: none may take a stranger's body.
  if (auto r = checkRootTable(root_); !r) return fail(r.error());

  // Last: recover the runs that were open when the server stopped.
  if (auto r = services_->activate(runs_.get(), *hub_); !r) return fail(r.error().wrap("activate runner services"));
  // The plan-note watcher, joined with the other loops at Close.
  watchPlanNotes(*ticks_, loopCtx_, std::move(checkNotes), cfg.Loops.plan_notes);
  return {};
}

}  // namespace morvalix::server
