// The chat activity store as the feed's OriginStore.
#pragma once

#include <memory>

#include "server/internal/activity/activity.h"
#include "server/internal/store/db/db.h"

namespace morvalix::activity {

// A store over `db`, which must outlive it.
std::shared_ptr<OriginStore> NewChatOrigins(store::db::DB& db);

}  // namespace morvalix::activity
