// The event mapper of one ACP run: each "session/update" object an agent
// streams during its prompt turn becomes the run's outputs (assistant text as
// deltas closed by a snapshot, the reasoning indicator, tool calls with their
// arguments, output and completion, diagnostics). Tool calls that carry too
// little to be named are held back until an update completes them or the
// turn ends. Owned by the run's session; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apps/runner/src/providers/out.h"
#include "common/contract/payloads.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::acp {

// "mcp:<server>/<rest>" when title starts with a server's prefix and is longer.
std::optional<std::string> mcp_name(const std::string& title, const std::vector<std::string>& servers);
// The call's arguments with a "file_path" added when a path is found; none
// for a missing or empty "rawInput".
std::optional<json::Value> args(const json::Value& call);
// "rawOutput" as text: none for null, text as is, else its "output" or its JSON.
std::optional<std::string> raw_output(const json::Value& raw);
std::optional<contract::ShellEvidence> shell(const json::Value& args, const json::Value& raw);

class Mapper {
 public:
  Mapper(std::string run_id, std::vector<std::string> servers)
      : run_id_(std::move(run_id)), servers_(std::move(servers)) {}

  std::vector<Out> update(const json::Value& u);
  // Closes the turn: deferred calls started, reasoning ended, text closed.
  std::vector<Out> end();
  // The display name of a tool call; also the subject of its permission request.
  std::string name(const json::Value& call) const;

 private:
  struct Text {
    std::string id;
    std::string text;
    std::optional<std::string> provider_id;
  };
  struct Tool {
    std::string message_id;
    std::string name;
    std::string output;
    json::Value args = json::Value::object();
    bool done = false;
  };

  void text_chunk(const json::Value& u, std::vector<Out>& out);
  void end_reasoning(std::vector<Out>& out);
  void close_text(std::vector<Out>& out);
  void tool_call(const json::Value& u, std::vector<Out>& out);
  void start_tool(const json::Value& call, std::vector<Out>& out);
  void apply(const json::Value& call, std::vector<Out>& out);

  std::string run_id_;
  std::vector<std::string> servers_;
  std::optional<Text> open_;
  std::map<std::string, Tool> tools_;
  std::map<std::string, json::Value> deferred_;
  std::uint64_t messages_ = 0;
  bool reasoning_ = false;
};

}  // namespace morvalix::runner::providers::acp
