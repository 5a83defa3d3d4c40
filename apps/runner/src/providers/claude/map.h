// The stream mapper of one Claude turn: each line the tool prints becomes the
// run's outputs (events, and snapshot records of complete message texts that
// the turn numbers against its emitter). It keeps what spans lines: the
// message being streamed, its content blocks, announced text parts, Bash calls
// waiting for their result and the final outcome. Owned by the turn's task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "apps/runner/src/providers/claude/lifecycle.h"
#include "apps/runner/src/providers/out.h"
#include "common/contract/payloads.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::claude {

using providers::Out;
using providers::Snapshot;

// The "usage" object of a "result" line; counts are running totals.
contract::Usage usage(const json::Value& u);
// The outcome a "result" line reports. auth_hint: the turn already knows the
// tool is signed out (an assistant line said so, or detection found it so);
// an error that names no cause of its own is then the failed sign-in.
Outcome outcome(const json::Value& result, bool auth_hint = false);
// Whether an assistant line or a result line reports a missing or refused
// sign-in in the tool's own words ("error" or "api_error").
bool auth_error(const json::Value& line);
// The "rate_limit_info" of a "rate_limit_event" line as quota windows.
contract::Quota quota(const json::Value& info);

class Mapper {
 public:
  explicit Mapper(std::string run_id) : run_id_(std::move(run_id)) {}

  // Never fails; what it ignores maps to nothing.
  std::vector<Out> map(const json::Value& line);

  const std::optional<Outcome>& outcome() const { return outcome_; }
  // Detection found the tool signed out.
  void set_signed_out(bool v) { signed_out_ = v; }

 private:
  struct TextBlock {
    std::string part;
  };
  struct ToolBlock {
    std::string id;
  };
  struct ThinkingBlock {};
  using Block = std::variant<TextBlock, ToolBlock, ThinkingBlock>;

  std::optional<Out> ensure_started(const std::string& message_id);
  std::string message_id(const json::Value& message) const;
  std::vector<Out> assistant(const json::Value& line);
  std::vector<Out> user(const json::Value& line);
  std::vector<Out> result(const json::Value& line);
  std::vector<Out> stream(const json::Value& event);
  std::optional<contract::ShellEvidence> shell_result(const json::Value& block, const json::Value& line);

  std::string run_id_;
  std::optional<std::uint64_t> reasoning_;
  std::optional<std::string> current_;
  std::optional<Outcome> outcome_;
  bool signed_out_ = false;
  bool auth_error_ = false;  // an assistant line reported a failed sign-in
  std::set<std::string> started_;
  std::map<std::uint64_t, Block> blocks_;
  std::map<std::string, std::vector<std::string>> parts_;
  std::map<std::string, std::size_t> cursors_;
  std::map<std::string, std::uint64_t> part_revisions_;
  std::map<std::string, std::pair<std::string, bool>> shells_;  // Bash calls: command, in background
};

// Text of a tool result's "content": the string, or the list's texts joined.
std::string result_text(const json::Value& content);

}  // namespace morvalix::runner::providers::claude
