// The user's own MCP servers switched off per provider: the selection
// service over the runner's "user_mcp" catalogs, stored under the settings
// key "user_mcp_disabled". The system's own server can never be switched off.
// Locking and callers as in userselect.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/contract/provider.h"
#include "server/internal/store/planstore/store.h"
#include "server/internal/userselect/userselect.h"

namespace morvalix::usermcp {

inline constexpr const Sentinel& ErrInvalid = userselect::ErrInvalid;

// The system's own MCP server.
inline constexpr std::string_view kReserved = "halvorek";

using Item = contract::UserMcpServer;
using Service = userselect::Service<Item>;
using Settings = userselect::Settings<Item>;

// Each provider's MCP catalog; when the runner lists an id twice the later
// entry wins.
userselect::Catalogs<Item> Catalog(const std::vector<contract::Provider>& providers);

// The store and the provider source must outlive the service.
std::shared_ptr<Service> New(store::planstore::Store& settings, userselect::ProviderSource providers);

}  // namespace morvalix::usermcp
