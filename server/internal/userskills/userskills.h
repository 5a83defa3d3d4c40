// The user's own skills switched off per provider: the selection service
// over the runner's "user_skills" catalogs, stored under the settings key
// "user_skills_disabled". No name is reserved, so only the empty name is
// refused outright. Locking and callers as in userselect.
#pragma once

#include <memory>
#include <vector>

#include "common/contract/provider.h"
#include "server/internal/store/planstore/store.h"
#include "server/internal/userselect/userselect.h"

namespace morvalix::userskills {

inline constexpr const Sentinel& ErrInvalid = userselect::ErrInvalid;

using Item = contract::UserSkill;
using Service = userselect::Service<Item>;
using Settings = userselect::Settings<Item>;

// Each provider's skills catalog; when the runner lists an id twice the
// later entry wins.
userselect::Catalogs<Item> Catalog(const std::vector<contract::Provider>& providers);

// The store and the provider source must outlive the service.
std::shared_ptr<Service> New(store::planstore::Store& settings, userselect::ProviderSource providers);

}  // namespace morvalix::userskills
