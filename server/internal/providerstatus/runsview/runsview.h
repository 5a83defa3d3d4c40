// The provider catalog in the forms its two users take it: the run
// registry's provider list (runs::Providers) that also observes terminal run
// events (runs::ProviderObserver), and a CatalogSource over the runner relay
// hub. The composition root makes one tracker, a catalog for the registry and
// one for the provider routes, both over the hub and sharing the tracker.
#pragma once

#include <memory>

#include "server/internal/providerstatus/providerstatus.h"
#include "server/internal/runs/options.h"

namespace morvalix::providerstatus::runsview {

// Anything with `Providers()` and `Refresh(ctx)` (the relay hub), held by
// reference: it must outlive the source.
template <class Hub>
class HubSource final : public CatalogSource {
 public:
  explicit HubSource(Hub& hub) : hub_(hub) {}
  std::vector<contract::Provider> Providers() override { return hub_.Providers(); }
  Result<std::vector<contract::Provider>> Refresh(const Context& ctx) override { return hub_.Refresh(ctx); }

 private:
  Hub& hub_;
};

class RegistryProviders final : public runs::Providers, public runs::ProviderObserver {
 public:
  explicit RegistryProviders(std::shared_ptr<Catalog> catalog) : catalog_(std::move(catalog)) {}
  std::vector<contract::Provider> List() override { return catalog_->Providers(); }
  void Observe(const std::string& provider, const contract::Envelope& e) override { catalog_->Observe(provider, e); }

 private:
  std::shared_ptr<Catalog> catalog_;
};

}  // namespace morvalix::providerstatus::runsview
