// The parts of a Codex command line and environment that follow the run's
// isolation: the product's MCP server registration and the switches the
// product wants off (memories, sub-agents), the sandbox and approval
// settings of worker, QA and full-access runs, the child's environment, and
// the start check that refuses effort "ultra" for role and worker runs.
// Every value goes through a TOML string writer, so no run field can end an
// override early. Pure functions over the run record; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/payloads.h"
#include "common/contract/run_start.h"

namespace morvalix::runner::providers::codex {

inline constexpr std::string_view kMcpTokenVar = "MORVALIX_MCP_TOKEN";

// Analyst, consult and one-shot runs see nothing of the user's setup.
bool closed(const contract::RunStart& run);
// "auto" for access auto, "approve" for full, "prompt" otherwise.
std::string_view approval_mode(const contract::RunStart& run);
// A TOML basic string: quotes, backslashes and every control character escaped.
std::string toml_string(std::string_view s);

// The isolation list with the memories, sub-agent, plugin and product
// server overrides appended.
std::vector<std::string> mcp_overrides(std::vector<std::string> args, const contract::RunStart& run);
contract::EnvPairs env(const contract::RunStart& run);
// Writable roots, tool-cache variables, sandbox mode and approval policy,
// and the QA network proxy, each as "-c" and the setting.
std::vector<std::string> worker_overrides(const contract::RunStart& run, const std::filesystem::path& cwd);
std::optional<contract::Failure> validate(const contract::RunStart& run);

}  // namespace morvalix::runner::providers::codex
