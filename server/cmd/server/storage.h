// Storage preparation: the database file must lie inside the instance data
// folder (links resolved), and the dev instance can never reach the stable
// database.
#pragma once

#include <filesystem>
#include <string>

#include <functional>
#include <memory>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/threads/workers.h"
#include "server/cmd/server/config.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/stores/stores.h"

namespace morvalix::server {

// Absolute with links resolved; a path that does not exist yet resolves
// through its nearest existing ancestor.
Result<std::string> resolvedPath(const std::string& path);

// Whether path lies in root (lexically; root itself counts).
bool inside(const std::string& root, const std::string& path);

// The memory archive (JSON) of a database copy: the backup copier's memory scope.
Result<std::string> memoryArchive(const Context& ctx, const std::string& snapshot);

// Checks the database path, replaces DatabasePath with its resolved form,
// creates the backup service for it and its folder (0700).
Result<void> prepareStorage(config& cfg);

// Opens and migrates the database at the resolved DatabasePath (bounded by
// the handle's open limit); with a backup service, a snapshot is taken before
// any pending migration runs.
Result<std::unique_ptr<store::stores::Stores>> openStorage(const Context& ctx, const config& cfg);

// Gives the built-in test project "f1-test" its folder when it has none; a
// failure is only logged.
void fillFixturePath(const Context& ctx, store::db::DB& db, const std::string& dir);

// Event compaction and space reclaim (when there is a backup service, its
// ticks on `ticks`); the returned function stops both (reclaim first) and
// waits for them.
std::function<void()> startStorageMaintenance(const Context& ctx, store::db::DB& db, const config& cfg,
                                              threads::Workers& ticks);

}  // namespace morvalix::server
