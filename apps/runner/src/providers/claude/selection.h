// The role's choice of the user's own MCP servers and skills: the `claude`
// tool is asked what the user has (its "mcp list" text and its skill list),
// the run's disabled lists are extended with what the role leaves out, and
// the names the role asks for but the user lacks are reported as diagnostics.
// Runs inside the run's task before the child starts; no shared state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/probe/user_mcp.h"
#include "apps/runner/src/probe/user_skills.h"
#include "apps/runner/src/providers/role_tools.h"
#include "apps/runner/src/providers/selections.h"
#include "apps/runner/src/runs/emitter.h"
#include "common/contract/provider.h"
#include "common/contract/run_start.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::claude {

inline constexpr auto kMcpListLimit = std::chrono::seconds(45);
inline constexpr auto kSkillListLimit = std::chrono::seconds(40);

inline constexpr const Sentinel& ErrMcpListFailed = probe::user_mcp::ErrListFailed;
inline constexpr const Sentinel& ErrMcpListInvalid = probe::user_mcp::ErrInvalid;
inline constexpr const Sentinel& ErrSkillList = selections::ErrSkills;

// The text of `claude mcp list`.
Result<std::vector<contract::UserMcpServer>> parse_mcp_list(std::string_view text);
// The user's MCP servers as the tool lists them in cwd: sorted by name, repeats dropped.
boost::asio::awaitable<Result<std::vector<contract::UserMcpServer>>> list_mcp(std::string program, std::string cwd);

// The skills of the tool's initialize answer ("commands"), given its plugin list.
std::vector<contract::UserSkill> parse_skills(const json::Value& commands, const json::Value& plugins);
// The user's skills sorted by name, every name that occurs twice left out; none on failure.
boost::asio::awaitable<std::optional<std::vector<contract::UserSkill>>> list_skills(std::string program);

// What the user brought along, for the provider description: the servers
// (the product's own left out) and skills, or an error code in place of each
// list. Blocking: runs both listings at once on a private event loop.
std::pair<contract::UserMcpCatalog, contract::UserSkillsCatalog> catalogs(const std::string& program);

using role_tools::merge;

// Extends the run's disabled lists; the error's text is what the run reports.
boost::asio::awaitable<Result<void>> select_role_tools(std::string program, contract::RunStart& run,
                                                       const runs::Emitter& emitter);

}  // namespace morvalix::runner::providers::claude
