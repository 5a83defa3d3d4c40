// The user's own MCP servers of an agent tool, as the tool lists them ("mcp
// list"), for the provider description and for each run's narrowing; the
// diagnostic event adapters use for problems with such entries, and the safe
// rendering of an entry's name inside messages. No state; the listings run
// the tool on a thread of their own and are awaited.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/probe/probe.h"
#include "apps/runner/src/runs/emitter.h"
#include "common/contract/provider.h"
#include "common/error/error.h"

namespace morvalix::runner::probe::user_mcp {

inline constexpr auto kListLimit = std::chrono::seconds(45);
inline constexpr std::string_view kProductServer = "halvorek";

inline constexpr Sentinel ErrListFailed{"MCP listing failed"};
inline constexpr Sentinel ErrInvalid{"invalid MCP listing"};
inline constexpr Sentinel ErrUnsafeName{"MCP name cannot be overridden safely"};

// The name itself when it is 1-128 characters of letters, digits, "-", "_",
// "@", ":" and "."; else "[invalid name]".
std::string diagnostic_name(std::string_view name);
// Not empty, only ASCII letters, digits, "-" and "_".
bool safe_name(std::string_view name);
// "MCP name cannot be overridden safely: <rendered name>".
Error unsafe_name(std::string_view name);

Result<std::vector<contract::UserMcpServer>> parse_claude(std::string_view text);
Result<std::vector<contract::UserMcpServer>> parse_codex(std::string_view text);

// The listing in cwd, sorted by name with repeats dropped.
boost::asio::awaitable<Result<std::vector<contract::UserMcpServer>>> read_in(std::string program,
                                                                            std::string provider, std::string cwd);
// Codex's listing with plugins and apps off: the user's own servers only.
boost::asio::awaitable<Result<std::vector<contract::UserMcpServer>>> native_codex(std::string program,
                                                                                 std::string cwd);
// For the provider description: the product's own server left out; a failed
// listing is the error "user_mcp_list_failed".
boost::asio::awaitable<contract::UserMcpCatalog> catalog(std::string program, std::string provider);

// One "diagnostic" {level "warn", code, message}.
boost::asio::awaitable<void> diagnostic(const runs::Emitter& emitter, std::string code, std::string message);

std::string temp_dir();

}  // namespace morvalix::runner::probe::user_mcp
