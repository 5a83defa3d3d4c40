// GET /v1/health: how the desktop recognises its own server (instance and
// pid) and sees whether a runner is connected.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/buildinfo/buildinfo.h"
#include "server/internal/httpapi/http/http.h"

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

// Registers "GET /v1/health". The backup routes join here once the backup
// service exists.
void Routes(http::Mux& mux, HealthFunc health);

}  // namespace morvalix::systemapi
