// Memory capture with its loops and routes, and the tools beside it:
// speech-to-text, the HTTP request tool, the database screen with its vault,
// and the plugin service.
#include "server/cmd/server/routes.h"

#include "common/ids/ids.h"
#include "common/log/log.h"
#include "server/cmd/server/capture_adapters.h"
#include "server/cmd/server/config.h"
#include "server/cmd/server/plan_adapters.h"
#include "server/cmd/server/plugin_adapters.h"
#include "server/cmd/server/runner_services.h"
#include "server/internal/httpapi/apiapi/apiapi.h"
#include "server/internal/httpapi/consolidationapi/consolidationapi.h"
#include "server/internal/httpapi/dbapi/dbapi.h"
#include "server/internal/httpapi/memoryapi/memoryapi.h"
#include "server/internal/httpapi/sttapi/sttapi.h"
#include "server/internal/httpapi/transferapi/transferapi.h"
#include "server/internal/apitool/history/history.h"
#include "server/internal/apitool/run/service.h"
#include "server/internal/dbtool/dbtool.h"
#include "server/internal/memory/backfill/backfill.h"
#include "server/internal/memory/consolidate/consolidate.h"
#include "server/internal/memory/suggest/backlog/backlog.h"
#include "server/internal/memory/suggest/suggester.h"
#include "server/internal/memory/teammemory/teammemory.h"
#include "server/internal/memorytransfer/memorytransfer.h"
#include "server/internal/plugins/plugins.h"
#include "server/internal/plugins/relay.h"
#include "server/internal/runs/service.h"
#include "server/internal/store/consolidation/store.h"
#include "server/internal/store/stores/stores.h"
#include "server/internal/stt/stt.h"
#include "server/internal/vault/proxy/serve.h"
#include "server/internal/vault/vault.h"

namespace morvalix::server {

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
  services_->bindConsolidation(consolidation_.get());
  services_->bindCapture(suggester_.get(), [this] { startCaptureLoops(); });
}

void Wiring::startCaptureLoops() {
  // Each loop logs its own failures and carries on; it returns when the
  // server stops.
  loops_.emplace_back([this] {
    threads::name_this_thread("capture-backlog");
    memory::suggest::backlog::Sweep(loopCtx_, *captureStore_, *captureService_);
  });
  loops_.emplace_back([this] {
    threads::name_this_thread("team-memory");
    teamMemory_->Run(loopCtx_);
  });
  ticks_->every(periods_.key_backfill, [this] {
    if (loopCtx_.done()) return false;
    (void)memory::backfill::Tick(loopCtx_, *captureStore_, *captureService_, timefmt::now());
    return true;
  });
  // Consolidation starts on its own: nothing it needs waits for the team
  // suggestion service.
  ticks_->every(periods_.consolidation, [this] { return consolidation_->Step(loopCtx_); });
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
  apiHistory_ = std::make_shared<apitool::history::Store>(db_, apitool::history::Announcement);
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
  dbTool_ = std::make_shared<const dbtool::Service>(dbtool::Limits{}, std::move(tools),
                                                    std::vector<std::string>{cfg.Instance.DataDir, cfg.DatabasePath});
  d.DB = dbTool_;
  httpapi::dbapi::Routes(api_, std::move(d));
}

// Vault lines point at this address; without it the server still serves
// everything else, so a taken port is only a warning.
void Wiring::startVault(const config& cfg) {
  auto p = vault::proxy::Serve(loopCtx_, cfg.VaultAddr, std::make_shared<vault::proxy::VaultOf>(vault_));
  if (!p) {
    log::warn("vault proxy not listening", {{"addr", cfg.VaultAddr}, {"err", p.error()}});
    return;
  }
  // Lines name the port actually bound (a configured port 0 picks one).
  vault_->SetProxyAddr((*p)->address());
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

}  // namespace morvalix::server
