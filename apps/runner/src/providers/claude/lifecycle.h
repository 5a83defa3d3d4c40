// How a Claude run ends and what it keeps open while it runs: the shared
// run lifecycle (outcome, terminal event, spawn failure) and the permission
// requests still waiting for the user, each with the tool's request.
#pragma once

#include "apps/runner/src/providers/lifecycle.h"
#include "apps/runner/src/providers/out.h"
#include "apps/runner/src/providers/permission.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::claude {

using lifecycle::fail_spawn;
using lifecycle::Outcome;
using lifecycle::spawn_failure;
using lifecycle::terminal;
using out::diagnostic;
using Pending = permission::Pending<json::Value>;

}  // namespace morvalix::runner::providers::claude
