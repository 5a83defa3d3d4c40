// The start of a role run that every role of a plan fills the same way.
#pragma once

#include <string>
#include <string_view>

#include "server/internal/runs/records.h"
#include "server/internal/work/engine/engine.h"

namespace morvalix::work {

// A run of the worker on the plan's thread in a new agent session, with the
// role's instructions and the worker's agent tool, model and effort.
runs::RoleStart freshStart(const Execution& x, const store::Worker& worker, std::string role,
                           std::string_view instructions);

}  // namespace morvalix::work
