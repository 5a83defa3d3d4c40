/*
 * Connects the generic selection service to the settings store and the runner's provider list. The
 * callbacks set here run again on each service call, so the provider list is converted to catalogs
 * afresh each time.
 */
#include "server/internal/usermcp/usermcp.h"

namespace morvalix::usermcp {

userselect::Catalogs<Item> Catalog(const std::vector<contract::Provider>& providers) {
  userselect::Catalogs<Item> out;
  for (const auto& p : providers) {
    out[p.id] = {p.user_mcp.available.value_or(std::vector<Item>{}), p.user_mcp.error};
  }
  return out;
}

std::shared_ptr<Service> New(store::planstore::Store& settings, userselect::ProviderSource providers) {
  userselect::Options<Item> o;
  o.Read = [&settings](const Context& ctx) { return settings.UserMCP(ctx); };
  o.Write = [&settings](const Context& ctx, const userselect::Selection& s) { return settings.PutUserMCP(ctx, s); };
  o.Catalog = [providers = std::move(providers)] {
    // An empty source yields no catalogs, which the service reports as provider_unavailable for
    // both providers.
    return providers ? Catalog(providers()) : userselect::Catalogs<Item>{};
  };
  o.Reserved = std::string(kReserved);
  return std::make_shared<Service>(std::move(o));
}

}  // namespace morvalix::usermcp
