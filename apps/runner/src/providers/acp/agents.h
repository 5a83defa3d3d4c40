// The table of the ACP agents the runner drives: how each is found (binary
// names and override variable), started (ACP arguments), given its
// environment by access mode, and signed in. Fixed at build time; shared by
// reference; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/runner/src/probe/probe.h"
#include "common/contract/run_start.h"

namespace morvalix::runner::providers::acp {

using EnvBuilder = contract::EnvPairs (*)(std::optional<contract::Access>);

// A tool row (id, binary names, override variable) and how the agent runs.
struct Spec : probe::ToolSpec {
  std::vector<std::string> launch_args;
  EnvBuilder env;
  std::optional<std::string> auth_method;
  std::optional<std::vector<std::string>> login;
};

// commandcode, opencode, kiro, cursor, in the order the probes walk them.
const std::vector<Spec>& table();
const Spec* find(std::string_view id);

// The binary of a row: the override when set, else the first name on PATH;
// the error of the last name tried otherwise.
probe::ProbeResult<std::string> locate(const Spec& spec);

// {"OPENCODE_CONFIG_CONTENT": the permission set of the mode}.
contract::EnvPairs opencode_env(std::optional<contract::Access> access);
contract::EnvPairs no_env(std::optional<contract::Access> access);

}  // namespace morvalix::runner::providers::acp
