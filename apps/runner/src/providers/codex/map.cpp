/*
 * Translates the app server's notifications into the runner's events. Mapper::notification
 * branches on the method name and returns the events in the order they are to be sent; both the
 * current and the older form of a finished command end in item_completed. The mapper carries state
 * between calls: the commands already finished, a revision number for each message, a failure
 * waiting for the end of the turn, and the final outcome. The turn's outcome is settled at
 * turn/completed, while an error that will not be retried is only stored until then.
 */
#include "apps/runner/src/providers/codex/map.h"

#include <limits>

#include "apps/runner/src/providers/members.h"
#include "apps/runner/src/providers/quota.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::codex {

using contract::Event;
using contract::Level;

namespace {

using providers::at;

std::string str(const json::Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A missing, negative or fractional number gives nullopt and not 0, so an unknown count stays
// distinct from a real zero.
std::optional<std::uint64_t> count(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// An integer that fits a signed 64-bit value.
std::optional<std::int64_t> int64(const json::Value& v) {
  // Unsigned values are tested first because they also count as integers. Read directly as signed,
  // 2^63 would turn negative; here it gives nullopt.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Quotes one word for a POSIX shell. A single quote closes the string, is added escaped and opens
// it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Notifications the run does not show.
constexpr std::string_view kQuiet[] = {
    "turn/started",
    "thread/started",
    "account/updated",
    "thread/status/changed",
    "serverRequest/resolved",
    "turn/diff/updated",
    "turn/plan/updated",
    "item/plan/delta",
    "item/reasoning/textDelta",
    "item/reasoning/summaryTextDelta",
    "item/reasoning/summaryPartAdded",
    "item/commandExecution/terminalInteraction",
    "remoteControl/status/changed",
};

Out diag(Level level, std::string code) { return out::diagnostic(level, std::move(code)); }

}  // namespace

// The limit n counts runes and not bytes, so the cut does not fall inside a multi-byte UTF-8
// character.
std::string first_chars(std::string s, std::size_t n) {
  s.resize(text::rune_offset(s, n));
  return s;
}

// Also serves as the test for whether an item is a tool at all: nullopt makes both callers pass
// over it. An MCP call with server "files" and tool "read" becomes "mcp:files/read"; without both
// strings it has no name.
std::optional<std::string> tool_name(std::string_view type, const json::Value& item) {
  if (type == "webSearch") return "web_search";
  if (type == "fileChange") return "file_change";
  if (type == "commandExecution") return "command";
  if (type == "dynamicToolCall") return "dynamic_tool";
  if (type == "mcpToolCall") {
    const auto& server = at(item, "server");
    const auto& tool = at(item, "tool");
    if (!server.is_string() || !tool.is_string()) return std::nullopt;
    return "mcp:" + server.get<std::string>() + "/" + tool.get<std::string>();
  }
  return std::nullopt;
}

json::Value tool_args(const json::Value& item) {
  json::Value args = json::Value::object();
  for (std::string_view key : {"command", "cwd", "arguments", "query", "changes"}) {
    const auto& v = at(item, key);
    // Absent keys are left out instead of being sent as null.
    if (!v.is_null()) args[std::string(key)] = v;
  }
  return args;
}

// Reshapes the older command-end message into the fields item_completed reads, so one path handles
// both. An array command ["ls", "a b"] becomes 'ls' 'a b', with each word quoted to keep its
// boundaries; a string command is taken unchanged.
json::Value legacy_item(const json::Value& msg) {
  const auto& command = at(msg, "command");
  std::string text;
  if (command.is_string()) {
    text = command.get<std::string>();
  } else if (command.is_array()) {
    std::vector<std::string> parts;
    for (const auto& e : command) {
      if (e.is_string()) parts.push_back(quoted(e.get<std::string>()));
    }
    text = text::join(parts, " ");
  }
  const auto& exit_code = at(msg, "exit_code");
  // A missing or non-integer exit code gives nullopt, which differs from 0, so the command counts
  // as failed.
  const bool ok = int64(exit_code) == std::optional<std::int64_t>(0);
  return {{"type", "commandExecution"},
          {"id", at(msg, "call_id")},
          {"command", text},
          {"exitCode", exit_code},
          {"aggregatedOutput", at(msg, "aggregated_output")},
          {"status", ok ? "completed" : "failed"}};
}

std::optional<contract::ShellEvidence> evidence(const json::Value& item) {
  if (at(item, "type") != "commandExecution") return std::nullopt;
  return contract::ShellEvidence{str(at(item, "command")), int64(at(item, "exitCode")), std::nullopt};
}

// The order of the tests matters. The message test for status 400 and "model" stands before
// badRequest, so a bad request about the model is reported as model_invalid. When codexErrorInfo
// is not a string, kind is empty and only the message test or provider_error can apply.
contract::Failure failure(const json::Value& error) {
  const std::string message = str(at(error, "message"));
  const auto& info = at(error, "codexErrorInfo");
  const std::string kind = str(info);
  std::string code;
  if (kind == "unauthorized") {
    code = "auth_failed";
  } else if (kind == "serverOverloaded" || kind == "internalServerError") {
    code = "provider_unavailable";
  } else if (kind == "rateLimitExceeded" || kind == "usageLimitExceeded" || kind == "sessionBudgetExceeded") {
    code = "quota_exceeded";
  } else if (kind == "contextWindowExceeded") {
    code = "context_exceeded";
  } else if (message.find("\"status\":400") != std::string::npos && message.find("model") != std::string::npos) {
    code = "model_invalid";
  } else if (kind == "badRequest") {
    code = "provider_bad_request";
  } else {
    code = "provider_error";
  }
  std::optional<std::string> detail;
  if (!message.empty()) detail = first_chars(message, kDetailChars);
  return {code, detail};
}

contract::Event quota(const json::Value& r) {
  contract::Quota q;
  q.provider = "codex";
  for (std::string_view key : {"primary", "secondary"}) {
    const auto& w = at(r, key);
    std::optional<double> used;
    // The percentage becomes a fraction: 25 gives 0.25. Without a number, used stays empty and
    // quota::window decides whether the window is still reported.
    if (const auto& p = at(w, "usedPercent"); p.is_number()) used = p.get<double>() / 100.0;
    if (auto win = quota::window(std::string(key), used, w)) q.windows.push_back(std::move(*win));
  }
  if (const auto& s = at(r, "rateLimitReachedType"); s.is_string()) q.status = s.get<std::string>();
  if (const auto& p = at(r, "planType"); p.is_string()) q.plan_type = p.get<std::string>();
  return contract::make_event(q);
}

// Item "i2" of run "r1" becomes "r1:i2", so equal item ids in different runs do not collide. Each
// event about an item must use this form to reach the same message.
std::string Mapper::message_id(const json::Value& item_id) const { return run_id_ + ":" + str(item_id); }

// Sets the outcome with a code chosen by the caller, where failure would derive it from the error.
// It does not mark the turn as done.
void Mapper::fail(std::string code, const json::Value& error) {
  const auto& m = at(error, "message");
  std::optional<std::string> detail;
  if (m.is_string()) detail = first_chars(m.get<std::string>(), kDetailChars);
  end_ = lifecycle::Outcome{contract::Failure{std::move(code), std::move(detail)}};
}

std::vector<Out> Mapper::notification(std::string_view method, const json::Value& p) {
  std::vector<Out> out;
  if (method == "error") {
    // The provider carries on by itself after such an error, so it must not be stored as the
    // turn's failure.
    if (at(p, "willRetry") == true) {
      out.push_back(diag(Level::warn, "provider_retrying"));
    } else {
      pending_failure_ = failure(at(p, "error"));
    }
  } else if (method == "turn/completed") {
    done_ = true;
    const auto& turn = at(p, "turn");
    const std::string status = str(at(turn, "status"));
    if (status == "completed") {
      end_ = lifecycle::Outcome{};
    } else if (status == "interrupted") {
      // done_ is true while end_ is empty, which sets an interrupted turn apart from a completed
      // or failed one.
      end_.reset();
    } else {
      // The stored failure wins over the turn's own error. The exchange also clears it, so it is
      // used for one turn only.
      auto f = pending_failure_ ? *std::exchange(pending_failure_, std::nullopt) : failure(at(turn, "error"));
      end_ = lifecycle::Outcome{std::move(f)};
    }
  } else if (method == "item/started") {
    const auto& item = at(p, "item");
    const std::string type = str(at(item, "type"));
    const auto& id = at(item, "id");
    if (type == "reasoning") {
      out.push_back(contract::make_event(contract::Reasoning{true, std::nullopt}));
    } else if (type == "agentMessage") {
      out.push_back(contract::make_event(contract::MessageStarted{message_id(id), contract::Role::assistant, {}, {}, {}}));
    } else if (type == "subAgentActivity" || type == "collabAgentToolCall") {
      out.push_back(diag(Level::warn, "subagent_activity"));
    } else if (auto name = tool_name(type, item)) {
      // The message has to exist before the tool that refers to it, and the arguments follow as an
      // update to the started tool. item_completed later refers to the same message id.
      const std::string mid = message_id(id);
      out.push_back(contract::make_event(contract::MessageStarted{mid, contract::Role::assistant, {}, {}, {}}));
      out.push_back(contract::make_event(contract::ToolStarted{str(id), mid, *name, std::nullopt}));
      out.push_back(contract::make_event(
          contract::ToolUpdated{str(id), std::nullopt, json::Ordered(tool_args(item)), std::nullopt}));
    }
  } else if (method == "item/completed") {
    return item_completed(at(p, "item"));
  } else if (method == "item/agentMessage/delta") {
    const std::string mid = message_id(at(p, "itemId"));
    // The block id "<message>:0" is the one the snapshot in item_completed uses, so the streamed
    // pieces and the final text belong to the same block.
    out.push_back(contract::make_event(contract::MessageDelta{mid, mid + ":0", str(at(p, "delta"))}));
  } else if (method == "item/commandExecution/outputDelta") {
    const auto& d = at(p, "delta");
    std::optional<std::string> delta;
    if (d.is_string()) delta = d.get<std::string>();
    out.push_back(contract::make_event(contract::ToolUpdated{str(at(p, "itemId")), std::nullopt, std::nullopt, delta}));
  } else if (method == "codex/event/exec_command_end") {
    return item_completed(legacy_item(at(p, "msg")));
  } else if (method == "thread/tokenUsage/updated") {
    const auto& last = at(at(p, "tokenUsage"), "last");
    const auto cached = count(at(last, "cachedInputTokens"));
    const auto input = count(at(last, "inputTokens"));
    contract::Usage u;
    u.cumulative = false;
    // Cached tokens are taken out of the input count, as they are reported separately: input 1000
    // with 800 cached gives 200. If cached exceeds input the result is 0, because unsigned
    // subtraction would wrap to a huge number.
    if (input) u.input_tokens = cached ? (*input > *cached ? *input - *cached : 0) : *input;
    u.output_tokens = count(at(last, "outputTokens"));
    u.cached_input_tokens = cached;
    out.push_back(contract::make_event(u));
  } else if (method == "account/rateLimits/updated") {
    out.push_back(quota(at(p, "rateLimits")));
  } else if (method == "thread/compacted") {
    out.push_back(diag(Level::info, "context_compacted"));
  } else if (std::find(std::begin(kQuiet), std::end(kQuiet), method) != std::end(kQuiet) ||
             method.starts_with("mcpServer/") || method.starts_with("hook/")) {
    // nothing
  } else {
    out.push_back(diag(Level::info, "unknown_notification:" + std::string(method)));
  }
  return out;
}

std::vector<Out> Mapper::item_completed(const json::Value& item) {
  std::vector<Out> out;
  const std::string type = str(at(item, "type"));
  const auto& id = at(item, "id");
  // A command can be reported finished in both the current and the older form. insert returns
  // false for an id already seen, so only the first report produces events.
  if (type == "commandExecution" && !finished_commands_.insert(str(id)).second) return out;
  if (type == "reasoning") {
    out.push_back(contract::make_event(contract::Reasoning{false, std::nullopt}));
  } else if (type == "agentMessage") {
    const std::string mid = message_id(id);
    // A new entry starts at 0, so the first snapshot of a message has revision 1 and each later
    // one is higher.
    const std::uint64_t rev = ++revisions_[mid];
    out.push_back(Snapshot{mid, mid + ":0", str(at(item, "text")), rev});
    out.push_back(contract::make_event(contract::MessageRef{mid}));
  } else if (type == "contextCompaction") {
    out.push_back(diag(Level::info, "context_compacted"));
  } else if (tool_name(type, item)) {
    contract::ToolCompleted c;
    c.tool_call_id = str(id);
    // Any status other than "completed", a missing one included, counts as an error.
    c.status = at(item, "status") == "completed" ? contract::ToolStatus::ok : contract::ToolStatus::error;
    // Text output comes first; a result is encoded as JSON only when there is none. With neither,
    // output stays unset.
    if (const auto& o = at(item, "aggregatedOutput"); o.is_string()) {
      c.output = o.get<std::string>();
    } else if (const auto& r = at(item, "result"); !r.is_null()) {
      c.output = json::encode(r, false);
    }
    // Empty for every tool except commands, because evidence checks the item type itself.
    c.shell = evidence(item);
    out.push_back(contract::make_event(c));
    out.push_back(contract::make_event(contract::MessageRef{message_id(id)}));
  }
  return out;
}

}  // namespace morvalix::runner::providers::codex
