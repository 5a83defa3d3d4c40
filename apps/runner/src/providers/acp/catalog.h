// What an ACP agent announced at "initialize", and its model catalogue read
// from a session's configuration options (or the older "models" shape): the
// models with their names and groups, the reasoning efforts of the current
// model. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/contract/provider.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::acp {

struct Agent {
  bool image = false;
  bool mcp_http = false;
  bool load_session = false;
  bool resume = false;
  bool operator==(const Agent&) const = default;
};

Agent from_init(const json::Value& result);

struct Choice {
  std::string value;
  std::string name;
  std::optional<std::string> group;
  bool operator==(const Choice&) const = default;
};

// The option of this category in "configOptions" (with the aliases "model"
// and "effortLevel"), or null.
const json::Value& option(const json::Value& config, std::string_view category);
std::vector<Choice> grouped_choices(const json::Value& option);
// The base of a model text and its bracketed part, when it ends in one.
std::pair<std::string, std::optional<std::string>> model_parts(const std::string& text);
// The models of a "session/new" result or a "config_option_update".
std::vector<contract::ModelInfo> models(const json::Value& object);

}  // namespace morvalix::runner::providers::acp
