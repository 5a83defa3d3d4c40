/*
 * Binds the shared MCP, skill and selection code to the "claude" tool. Most functions here pass
 * their arguments on and await the answer; catalogs instead drives its own event loop, so that a
 * synchronous caller gets both listings. Failures of the single listings travel back in the return
 * value.
 */
#include "apps/runner/src/providers/claude/selection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "apps/runner/src/providers/claude/args.h"
#include "apps/runner/src/providers/selections.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::providers::claude {

namespace asio = boost::asio;
using contract::UserMcpServer;
using contract::UserSkill;

Result<std::vector<UserMcpServer>> parse_mcp_list(std::string_view text) { return probe::user_mcp::parse_claude(text); }

asio::awaitable<Result<std::vector<UserMcpServer>>> list_mcp(std::string program, std::string cwd) {
  auto r = probe::user_mcp::read_in(std::move(program), "claude", std::move(cwd));
  co_return co_await std::move(r);
}

std::vector<UserSkill> parse_skills(const json::Value& commands, const json::Value& plugins) {
  return probe::user_skills::parse_claude(commands, plugins);
}

// Keeps a failed listing (nullopt) apart from a user who has no skills (an empty vector).
asio::awaitable<std::optional<std::vector<UserSkill>>> list_skills(std::string program) {
  auto reading = probe::user_skills::read(std::move(program), "claude");
  auto listed = co_await std::move(reading);
  if (!listed) co_return std::nullopt;
  std::vector<UserSkill> out;
  for (auto& l : *listed) out.push_back(std::move(l.skill));
  co_return out;
}

std::pair<contract::UserMcpCatalog, contract::UserSkillsCatalog> catalogs(const std::string& program) {
  contract::UserMcpCatalog mcp;
  contract::UserSkillsCatalog skills;
  asio::io_context io;
  auto both = [&]() -> asio::awaitable<void> {
    std::optional<contract::UserMcpCatalog> m;
    std::optional<contract::UserSkillsCatalog> s;
    auto listing_mcp = transport::into(m, probe::user_mcp::catalog(program, "claude"));
    auto listing_skills = transport::into(s, probe::user_skills::catalog(program, "claude"));
    // Both listings must have finished before m and s are dereferenced, as into fills them only on
    // completion.
    co_await transport::both(std::move(listing_mcp), std::move(listing_skills));
    mcp = std::move(*m);
    skills = std::move(*s);
  };
  // The coroutine uses the lambda's reference captures, so the named lambda and the locals above
  // must live until io.run() returns.
  auto work = both();
  asio::co_spawn(io, std::move(work), asio::detached);
  io.run();
  return {std::move(mcp), std::move(skills)};
}

// run and emitter are held by reference across suspension; the caller keeps both alive until the
// result arrives.
asio::awaitable<Result<void>> select_role_tools(std::string program, contract::RunStart& run,
                                                const runs::Emitter& emitter) {
  auto applying = selections::apply(std::move(program), "claude", run, emitter);
  co_return co_await std::move(applying);
}

}  // namespace morvalix::runner::providers::claude
