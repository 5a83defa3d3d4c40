// What every agent is told and given, whatever its tool: the system prompt
// of a run (base text, the layered contract with user instructions and
// project profile, the role's instructions, the plugins' paragraph) and the
// extra environment of the agent process. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/contract/run_start.h"

namespace morvalix::runner::providers {

std::string system_prompt(const contract::RunStart& run);
// The base text with the precedence paragraph, the contract core, the user's
// instructions and the project profile.
std::string profile_layer(std::string_view base, const contract::RunStart& run);
// The run's env map, browser variables, tool-cache variables and plugin
// tokens, in that order (a later pair wins).
contract::EnvPairs worker_env(const contract::RunStart& run);

}  // namespace morvalix::runner::providers
