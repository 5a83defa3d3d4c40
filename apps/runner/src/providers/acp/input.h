// What an ACP agent is given for its turn: the prompt's content blocks (the
// instructions for a new session, the images, the turn text) and the MCP
// servers of its session (the product's own server with the run token, then
// the active plugins). Reads image files; call off the runtime thread.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "apps/runner/src/providers/acp/catalog.h"
#include "common/contract/payloads.h"
#include "common/contract/run_start.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::acp {

inline constexpr std::string_view kServerName = "halvorek";

json::Value text(std::string t);
// "attachment_unsupported" with the bare attachment name as detail.
contract::Failure unsupported(const contract::RunAttachment& a);
std::variant<std::vector<json::Value>, contract::Failure> prompt(const contract::RunStart& run, const Agent& agent);
std::vector<json::Value> servers(const contract::RunStart& run, const Agent& agent);
std::vector<std::string> names(const std::vector<json::Value>& servers);

}  // namespace morvalix::runner::providers::acp
