// The wiring's own lifetime: the members built before wire() runs, and the
// services closed in reverse order of construction.
#include "server/cmd/server/routes.h"

#include "server/cmd/server/routes_members.h"

namespace morvalix::server {

Wiring::Wiring(const Context& ctx, store::stores::Stores& stores)
    : stores_(stores),
      db_(stores.DB()),
      log_(std::make_unique<replay::StoreLog>(stores.EventStore())),
      bus_(std::make_shared<replay::Buffer>(*log_)),
      threads_(stores.ThreadStore()),
      services_(std::make_unique<runnerServices>(ctx, bus_)),
      memoryStores_(std::make_unique<MemoryStores>(stores.MemoryStore(), stores.ThreadStore())),
      memoryBuilder_(std::make_unique<memory::Builder>(*memoryStores_)),
      runsMemory_(std::make_unique<RunsMemory>(*memoryBuilder_)),
      roleMemory_(std::make_unique<RoleMemory>(*memoryBuilder_)),
      runStore_(std::make_unique<ThreadRunStore>(threads_, &stores_.MemoryStore())),
      publisher_(std::make_unique<BusPublisher>(bus_, stores.DB(), stores.EventStore())) {
  auto [loops, stop] = ctx.with_cancel();
  loopCtx_ = loops;
  stopLoops_ = stop;
}

Wiring::~Wiring() { Close(); }

void Wiring::Close() {
  if (std::exchange(closed_, true)) return;
  // Reverse order of construction: the runner link, the feed, then the bus
  // stops receiving the database's change events.
  if (hub_) hub_->Close();
  // No new vault proxy sessions; open ones, spliced or not, are cut and
  // waited for, since they read the vault and the pool that go below.
  if (vaultProxy_) vaultProxy_->close();
  // Phone terminal links end while the network that runs them still does.
  if (termRelay_) termRelay_->Close();
  // Terminal tokens stop resolving and tool calls holding their scopes see
  // the end before the services they call go.
  if (terminals_) terminals_->Close();
  // The capture loops end before the services they call.
  if (stopLoops_) stopLoops_();
  ticks_.reset();
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  // No runner answer reaches the suggestion service any more; its expiry
  // loop ends with the loops' context.
  services_->bindSuggestions(nullptr);
  suggestions_.reset();
  clips_.reset();
  // The helper ends with its client.
  devices_.reset();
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
  // Last of the browser services: the desktop's guests end with the link.
  if (browserNative_) browserNative_->Close();
  // Capture starts and retries under way finish; later ones are refused.
  if (suggester_) suggester_->Close();
  // Lead ends and plan hooks under way finish before the stores close.
  if (plans_) plans_->Close();
  planCell_.store(nullptr);
  if (activity_) activity_->Stop();
  db_.SetMemoryWriter(nullptr);
}

}  // namespace morvalix::server
