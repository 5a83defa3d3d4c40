// GET /v1/health: how the desktop recognises its own server (instance and
// pid) and sees whether a runner is connected.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/buildinfo/buildinfo.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/httpapi/systemapi/backups.h"

namespace morvalix::systemapi {

struct Health {
  std::string status = "ok";
  std::string instance;
  buildinfo::Info server;
  std::optional<buildinfo::Info> runner;  // null until a runner said hello
};

void write_json(json::Writer& w, const Health& h);

// Builds a fresh record at every request.
using HealthFunc = std::function<Health()>;

// Registers "GET /v1/health", and with a backup service (not null) the
// backup routes of backups.h.
void Routes(http::Mux& mux, HealthFunc health, std::shared_ptr<Backups> backups = nullptr);

}  // namespace morvalix::systemapi
