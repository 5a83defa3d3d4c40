// What detection learns from the installed `claude` tool: its sign-in state,
// its model catalogue and the user's own MCP servers and skills. The probes
// run the tool briefly with fixed arguments; none fails outward: a failure is
// the signed-out state, the empty model list or a catalogue's error code.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/contract/provider.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::claude {

inline constexpr auto kCatalogLimit = std::chrono::seconds(30);

// The "auth status --json" output.
contract::AuthInfo parse_auth(std::string_view out);
boost::asio::awaitable<contract::AuthInfo> auth(std::string program);

// One model of the catalogue, or none for an entry without a text "value".
std::optional<contract::ModelInfo> model_entry(const json::Value& entry);
// The "models" value of the tool's initialize answer; none without an answer.
boost::asio::awaitable<std::optional<json::Value>> fetch_models(std::string program);
boost::asio::awaitable<std::vector<contract::ModelInfo>> catalog(std::string program);

struct Detected {
  contract::AuthInfo auth;
  std::vector<contract::ModelInfo> models;
  contract::UserMcpCatalog user_mcp;
  contract::UserSkillsCatalog user_skills;
};
// All four probes at once on a private event loop; blocking.
Detected detect(const std::string& program);

}  // namespace morvalix::runner::providers::claude
