// The backup routes: the status of snapshots and replica copies, a snapshot
// on demand, a replica copy of the newest snapshot, and the backup settings.
// Every route answers the backup status record. Stateless; handlers run on
// request threads and may block (a snapshot holds its request up to the
// backup service's own 300 s bound).
#pragma once

#include <memory>
#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/backup/backup.h"
#include "server/internal/httpapi/http/http.h"

namespace morvalix::systemapi {

// What the backup routes use of the backup service.
class Backups {
 public:
  virtual ~Backups() = default;
  virtual backup::Status status() = 0;
  // A snapshot named by the current local time; its path.
  virtual Result<std::string> take(const Context& ctx) = 0;
  virtual Result<void> copy_now(const Context& ctx) = 0;
  virtual Result<void> update(backup::Settings s) = 0;
};

// The backup service behind that interface.
std::shared_ptr<Backups> ServiceBackups(std::shared_ptr<backup::Service> svc);

// Registers "GET /v1/backups", "POST /v1/backups", "POST /v1/backups/copy"
// and "PUT /v1/settings/backups".
void BackupRoutes(http::Mux& mux, std::shared_ptr<Backups> backups);

}  // namespace morvalix::systemapi
