/*
 * Asks the provider's program for its MCP servers first and its skills second. Each list of names
 * goes through the same merge helper, which extends the matching disabled list of the run and
 * hands back the chosen names that were not found; these leave through the emitter as diagnostics.
 * A failed listing ends the coroutine with an error.
 */
#include "apps/runner/src/providers/selections.h"

#include "apps/runner/src/probe/user_mcp.h"
#include "apps/runner/src/probe/user_skills.h"
#include "apps/runner/src/providers/role_tools.h"

namespace morvalix::runner::providers::selections {

namespace asio = boost::asio;

asio::awaitable<Result<void>> apply(std::string program, std::string provider, contract::RunStart& run,
                                    const runs::Emitter& emitter) {
  if (role_tools::reading_role(run) || !run.role_tools) co_return Result<void>{};
  // A copy in the coroutine's frame, so the selections read after a suspension do not depend on
  // the run record staying unchanged.
  const contract::RoleTools tools = *run.role_tools;
  if (tools.mcp.names) {
    auto listing = probe::user_mcp::read_in(program, provider, run.cwd.value_or("."));
    auto servers = co_await std::move(listing);
    if (!servers) co_return std::unexpected(servers.error().wrap(ErrMcp.text).also(ErrMcp));
    std::vector<std::string> names;
    for (const auto& s : *servers) names.push_back(s.name);
    // With "a" and "b" available and "b" and "c" chosen, "a" becomes disabled and "c" is reported.
    for (auto& missing : role_tools::merge(run.user_mcp_disabled, tools.mcp, names)) {
      co_await probe::user_mcp::diagnostic(emitter, "user_mcp_unknown", std::move(missing));
    }
  }
  if (tools.skills.names) {
    auto listing = probe::user_skills::read(program, provider);
    auto skills = co_await std::move(listing);
    // By now the MCP part has already extended its disabled list.
    if (!skills) co_return std::unexpected(Error(ErrSkills));
    std::vector<std::string> names;
    for (const auto& s : *skills) names.push_back(s.skill.name);
    for (auto& missing : role_tools::merge(run.user_skills_disabled, tools.skills, names)) {
      co_await probe::user_mcp::diagnostic(emitter, "user_skill_unknown", std::move(missing));
    }
  }
  co_return Result<void>{};
}

}  // namespace morvalix::runner::providers::selections
