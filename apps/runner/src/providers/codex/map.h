// The event mapper of one Codex run: each app-server notification becomes
// the run's outputs (message, tool, reasoning, usage, quota and diagnostic
// events, and snapshot records of completed message texts), and the turn's
// outcome is kept for the terminal event. The item helpers (tool names and
// arguments, the legacy command event, shell evidence, turn failures) and the
// quota mapping live here too. Owned by the run's session; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/runner/src/providers/lifecycle.h"
#include "apps/runner/src/providers/out.h"
#include "common/contract/payloads.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::codex {

inline constexpr std::size_t kDetailChars = 300;

// "web_search", "file_change", "command", "dynamic_tool", "mcp:<server>/<tool>";
// none for items that are no tool call.
std::optional<std::string> tool_name(std::string_view type, const json::Value& item);
// The item's "command", "cwd", "arguments", "query" and "changes" that are set.
json::Value tool_args(const json::Value& item);
// A command item from the legacy "codex/event/exec_command_end" message.
json::Value legacy_item(const json::Value& msg);
std::optional<contract::ShellEvidence> evidence(const json::Value& item);
// The failure of a turn error by its "codexErrorInfo" and message.
contract::Failure failure(const json::Value& error);
// A rate-limit object as "quota.updated" for provider "codex".
contract::Event quota(const json::Value& rate_limits);
// The first n characters of s.
std::string first_chars(std::string s, std::size_t n);

class Mapper {
 public:
  explicit Mapper(std::string run_id) : run_id_(std::move(run_id)) {}

  std::vector<Out> notification(std::string_view method, const json::Value& params);
  std::vector<Out> item_completed(const json::Value& item);
  // Records a failure of the session's own request as the turn's outcome.
  void fail(std::string code, const json::Value& error);

  bool done() const { return done_; }
  const std::optional<lifecycle::Outcome>& end() const { return end_; }

 private:
  std::string message_id(const json::Value& item_id) const;

  std::string run_id_;
  std::optional<contract::Failure> pending_failure_;
  std::optional<lifecycle::Outcome> end_;
  bool done_ = false;
  std::map<std::string, std::uint64_t> revisions_;
  std::set<std::string> finished_commands_;
};

}  // namespace morvalix::runner::providers::codex
