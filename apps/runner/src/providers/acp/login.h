// Whether the user is signed in to an ACP agent, asked of the agent's own
// status command (Cursor's "status --format json") before a probe or run
// opens a session. A signed-out answer is read once more after 1 s. Nothing
// here fails: every problem is the unknown state.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/providers/acp/agents.h"

namespace morvalix::runner::providers::acp::login {

enum class State { signed_in, signed_out, unknown };

inline constexpr auto kReadLimit = std::chrono::seconds(5);
inline constexpr auto kRereadAfter = std::chrono::seconds(1);

// The state an answer gives: its boolean "isAuthenticated", else unknown.
State parse(const json::Value& answer);
boost::asio::awaitable<State> read(std::string program, std::vector<std::string> args);
boost::asio::awaitable<State> signed_in(std::string program, std::vector<std::string> args);
// Unknown at once for an entry without a status command.
boost::asio::awaitable<State> state(const Spec& spec, std::string program);

}  // namespace morvalix::runner::providers::acp::login
