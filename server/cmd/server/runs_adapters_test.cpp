#include "server/cmd/server/runs_adapters.h"

#include <gtest/gtest.h>

namespace morvalix::server {
namespace {

struct OneProvider final : providerstatus::CatalogSource {
  std::vector<contract::Provider> Providers() override { return {contract::Provider{.id = "codex"}}; }
  Result<std::vector<contract::Provider>> Refresh(const Context&) override { return fail("runner_unavailable"); }
};

// The registry sees the catalog as its provider list and finds the observer
// beside it; what it observes shows on every catalog sharing the tracker,
// the provider routes' among them.
TEST(CatalogProviders, ObservesThroughTheRegistryInterfaces) {
  auto source = std::make_shared<OneProvider>();
  auto tracker = providerstatus::New();
  providerstatus::Catalog routes(source, tracker);
  std::unique_ptr<runs::Providers> registry_list =
      std::make_unique<CatalogProviders>(providerstatus::Catalog(source, tracker));
  ASSERT_EQ(registry_list->List().size(), 1u);
  auto* observer = dynamic_cast<runs::ProviderObserver*>(registry_list.get());
  ASSERT_NE(observer, nullptr);
  contract::Envelope e;
  e.type = "run.failed";
  e.occurred_at = "2026-12-17T10:00:00Z";
  e.payload = R"({"code":"quota_exceeded","detail":"weekly limit"})";
  observer->Observe("codex", e);
  EXPECT_EQ(routes.Status("codex").first.Detail, "weekly limit");
  EXPECT_FALSE(routes.Refresh(Context::Background()));
}

}  // namespace
}  // namespace morvalix::server
