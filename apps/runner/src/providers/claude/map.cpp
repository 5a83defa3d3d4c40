/*
 * Turns the tool's output lines into the runner's events. The same message can arrive twice, first
 * as stream events and then as complete assistant lines, so the mapper remembers which messages it
 * announced, the part ids it gave out and the open blocks, and both forms end up under the same
 * ids. Shell commands seen in tool calls are kept until their result line, where exit evidence is
 * derived. The result line sets the run's outcome, which also draws on login errors seen earlier,
 * so lines must be mapped in the order they arrive.
 */
#include "apps/runner/src/providers/claude/map.h"

#include <cmath>
#include <ctime>
#include <limits>

#include "apps/runner/src/providers/claude/args.h"
#include "apps/runner/src/providers/members.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::claude {

using contract::EventType;
using contract::Level;

namespace {

using providers::at;

// Members of the wrong type read as absent.
std::string str(const json::Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
// Accepts only non-negative integers: -1, 3.0 and "3" all read as absent.
std::optional<std::uint64_t> count(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return std::nullopt;
}
std::optional<std::int64_t> int64(const json::Value& v) {
  // Must come before the general integer test, which is true for unsigned values too; a value
  // above the signed maximum would otherwise turn negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}
bool is_true(const json::Value& v) { return v.is_boolean() && v.get<bool>(); }

std::string first_chars(std::string_view s, std::size_t n) { return std::string(s.substr(0, text::rune_offset(s, n))); }

// Seconds since 1970 as "2026-01-01T00:00:00Z"; none outside years 0-9999.
std::optional<std::string> utc_seconds(std::int64_t secs) {
  if (secs < -62167219200LL || secs > 253402300799LL) return std::nullopt;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The reentrant form writes to a local struct, so calls on several threads do not share a
  // buffer.
  if (::gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  // Room for any six ints: the range check above keeps the text at 20
  // characters, but the compiler cannot see that.
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf);
}

// The ratio is required and must lie in 0 to 1; without it there is no window. Reset time and
// length are optional and simply stay unset when unusable.
std::optional<contract::QuotaWindow> window(std::string id, const json::Value& fraction, const json::Value& record) {
  if (!fraction.is_number()) return std::nullopt;
  const double f = fraction.get<double>();
  // Written as a negated range so that NaN is refused as well.
  if (!(f >= 0.0 && f <= 1.0)) return std::nullopt;
  contract::QuotaWindow w;
  w.id = std::move(id);
  w.used_ratio = f;
  if (auto r = int64(at(record, "resetsAt"))) w.resets_at = utc_seconds(*r);
  if (auto m = count(at(record, "windowDurationMins")); m && *m <= static_cast<std::uint64_t>(INT64_MAX)) {
    w.window_minutes = static_cast<std::int64_t>(*m);
  }
  return w;
}

Out event(const auto& record) { return contract::make_event(record); }

}  // namespace

// Array elements without a text string are skipped: texts "a" and "b" with an image between them
// give "a" and "b" on two lines.
std::string result_text(const json::Value& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  bool first = true;
  for (const auto& e : content) {
    const auto& t = at(e, "text");
    if (!t.is_string()) continue;
    // A flag rather than a test for empty output, so an empty first text still gets its newline.
    if (!first) out += '\n';
    out += t.get<std::string>();
    first = false;
  }
  return out;
}

// Tokens written to the cache count as input while cache reads are reported apart: 100 input and
// 20 created give 120.
contract::Usage usage(const json::Value& u) {
  contract::Usage out;
  out.cumulative = true;
  if (auto in = count(at(u, "input_tokens"))) {
    const std::uint64_t created = count(at(u, "cache_creation_input_tokens")).value_or(0);
    // If the sum would overflow, the input count stays unset instead of wrapping to a small
    // number.
    if (*in <= std::numeric_limits<std::uint64_t>::max() - created) out.input_tokens = *in + created;
  }
  out.output_tokens = count(at(u, "output_tokens"));
  out.cached_input_tokens = count(at(u, "cache_read_input_tokens"));
  return out;
}

bool auth_error(const json::Value& line) {
  // A signed-out tool (2.1.x) answers without any HTTP status: the assistant
  // line carries "error":"authentication_failed" and the result line
  // "api_error":"no_credential", under the subtype "success".
  static constexpr std::string_view kAuthErrors[] = {"authentication_failed", "no_credential", "invalid_api_key",
                                                     "oauth_token_expired", "oauth_token_revoked"};
  for (const char* key : {"error", "api_error"}) {
    const std::string v = str(at(line, key));
    for (auto a : kAuthErrors) {
      if (v == a) return true;
    }
  }
  return false;
}

// A known HTTP status decides first, then login errors, then the subtype. The hint counts only
// when there is no status: subtype "success" with is_error true gives "auth_failed" with the hint
// and no status, but "claude_success" with status 500 and no login error in the line. An
// error_max_turns result without status or login signs gives "claude_error_max_turns".
Outcome outcome(const json::Value& result, bool auth_hint) {
  const auto& subtype = at(result, "subtype");
  if (str(subtype) == "success" && subtype.is_string() && !is_true(at(result, "is_error"))) return Outcome{};
  contract::Failure f;
  const auto status = int64(at(result, "api_error_status"));
  if (status == 401 || status == 403) {
    f.code = "auth_failed";
  } else if (status == 404) {
    f.code = "model_invalid";
  } else if (status == 429) {
    f.code = "quota_exceeded";
  } else if (auth_error(result) || (auth_hint && !status)) {
    f.code = "auth_failed";
  } else {
    f.code = "claude_" + (subtype.is_string() ? subtype.get<std::string>() : std::string("error"));
  }
  if (const auto& r = at(result, "result"); r.is_string()) f.detail = first_chars(r.get<std::string>(), 300);
  return Outcome{std::move(f)};
}

// When unifiedWindows is an object it is the sole source, even if none of its entries is usable;
// the single-window form is read only in its absence.
contract::Quota quota(const json::Value& info) {
  contract::Quota q;
  q.provider = "claude";
  if (const auto& s = at(info, "status"); s.is_string()) q.status = s.get<std::string>();
  if (const auto& uw = at(info, "unifiedWindows"); uw.is_object()) {
    for (const char* key : {"five_hour", "seven_day"}) {
      // Indexing a const JSON object with a missing key is undefined, so presence is tested first.
      if (!uw.contains(key)) continue;
      const auto& e = uw[key];
      if (auto w = window(key, at(e, "utilization"), e)) q.windows.push_back(std::move(*w));
    }
  } else if (const auto& type = at(info, "rateLimitType"); type.is_string()) {
    if (auto w = window(type.get<std::string>(), at(info, "utilization"), info)) q.windows.push_back(std::move(*w));
  }
  return q;
}

// The run id prefix keeps equal tool ids from different runs apart: run "r1" and message "msg_1"
// give "r1:msg_1".
std::string Mapper::message_id(const json::Value& message) const { return run_id_ + ":" + str(at(message, "id")); }

// Streamed starts and complete assistant lines both call this; whichever comes first announces the
// message, the other gets nothing.
std::optional<Out> Mapper::ensure_started(const std::string& message_id) {
  if (!started_.insert(message_id).second) return std::nullopt;
  return event(contract::MessageStarted{.message_id = message_id, .role = contract::Role::assistant});
}

std::vector<Out> Mapper::map(const json::Value& line) {
  // Checked before anything else, so subagent lines leave the mapper's state untouched.
  if (const auto& parent = at(line, "parent_tool_use_id"); !parent.is_null()) {
    return {diagnostic(Level::warn, "subagent_message_ignored")};
  }
  const std::string t = str(at(line, "type"));
  if (t == "user") return user(line);
  if (t == "assistant") return assistant(line);
  if (t == "result") return result(line);
  if (t == "stream_event") return stream(at(line, "event"));
  if (t == "rate_limit_event") return {event(quota(at(line, "rate_limit_info")))};
  if (t == "system") {
    const std::string sub = str(at(line, "subtype"));
    if (sub == "init") {
      contract::RunStarted rs;
      rs.provider = "claude";
      rs.setup = manifest(line);
      if (const auto& s = at(line, "session_id"); s.is_string()) rs.provider_session_id = s.get<std::string>();
      if (const auto& m = at(line, "model"); m.is_string()) rs.model = m.get<std::string>();
      return {event(rs)};
    }
    if (sub == "compact_boundary") return {diagnostic(Level::info, "context_compacted")};
    return {};
  }
  return {diagnostic(Level::info, "unknown_event:" + t)};
}

std::vector<Out> Mapper::assistant(const json::Value& line) {
  // Kept for the rest of the run, because the result line that follows may not name the cause
  // itself.
  if (auth_error(line)) auth_error_ = true;
  const auto& message = at(line, "message");
  const std::string m = message_id(message);
  std::vector<Out> out;
  if (auto s = ensure_started(m)) out.push_back(std::move(*s));
  const auto& content = at(message, "content");
  if (!content.is_array()) return out;
  for (std::size_t p = 0; p < content.size(); ++p) {
    const auto& block = content[p];
    const std::string type = str(at(block, "type"));
    if (type == "tool_use") {
      const auto& id = at(block, "id");
      const auto& input = at(block, "input");
      const auto& command = at(input, "command");
      // Remembered for shell_result, which needs the command and whether it ran in the background.
      if (str(at(block, "name")) == "Bash" && at(block, "name").is_string() && id.is_string() && command.is_string()) {
        shells_[id.get<std::string>()] = {command.get<std::string>(), is_true(at(input, "run_in_background"))};
      }
      contract::ToolUpdated u;
      u.tool_call_id = str(id);
      // Keys of a nlohmann value are sorted: the args go out in name order.
      if (input.is_object()) u.args = json::Ordered(input);
      out.push_back(event(u));
    } else if (type == "text") {
      // Counts text blocks per message across lines, since a position within one line need not
      // equal the streamed index. If streaming opened text at index 1, the first text block here
      // gets "r1:msg_1:1" even when it stands at position 0. Without a streamed part, the position
      // in this line is used.
      const std::size_t n = cursors_[m]++;
      std::string part;
      if (auto it = parts_.find(m); it != parts_.end() && it->second.size() > n) {
        part = it->second[n];
      } else {
        part = m + ":" + std::to_string(p);
      }
      const std::uint64_t rev = ++part_revisions_[part];
      out.emplace_back(Snapshot{m, part, str(at(block, "text")), rev});
    }
  }
  return out;
}

// Takes the stored command out, so a second result for the same id yields no evidence. An unknown
// id, such as that of a tool other than Bash, yields none either.
std::optional<contract::ShellEvidence> Mapper::shell_result(const json::Value& block, const json::Value& line) {
  const auto& id = at(block, "tool_use_id");
  if (!id.is_string()) return std::nullopt;
  auto it = shells_.find(id.get<std::string>());
  if (it == shells_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the entry.
  auto [command, background] = std::move(it->second);
  shells_.erase(it);
  const auto& content = at(at(line, "message"), "content");
  if (!content.is_array()) return std::nullopt;
  std::size_t results = 0;
  for (const auto& b : content) results += str(at(b, "type")) == "tool_result";
  static const json::Value kNull;
  // The metadata belongs to the whole line, so it can be credited to a block only when the line
  // holds exactly one result.
  const json::Value& meta = results == 1 ? at(line, "tool_use_result") : kNull;
  std::optional<std::int64_t> code;
  // The block's own code comes before the line's metadata, and the first usable integer wins.
  for (const json::Value* v : {&at(block, "exit_code"), &at(block, "exitCode"), &at(meta, "exit_code"),
                               &at(meta, "exitCode")}) {
    if ((code = int64(*v))) break;
  }
  const bool suppressed = background || is_true(at(meta, "interrupted")) || (meta.is_object() && meta.contains("backgroundTaskId"));
  if (code) return contract::ShellEvidence{command, code, std::nullopt};
  // Without a real code, the error flag stands in as 1 or 0, and the source is marked "is_error".
  // For background or interrupted commands the flag says nothing about the exit, so the code stays
  // unknown.
  if (const auto& err = at(block, "is_error"); err.is_boolean() && !suppressed) {
    return contract::ShellEvidence{command, err.get<bool>() ? 1 : 0, "is_error"};
  }
  return contract::ShellEvidence{command, std::nullopt, std::nullopt};
}

std::vector<Out> Mapper::user(const json::Value& line) {
  std::vector<Out> out;
  const auto& content = at(at(line, "message"), "content");
  if (!content.is_array()) return out;
  for (const auto& block : content) {
    if (str(at(block, "type")) != "tool_result") continue;
    contract::ToolCompleted c;
    c.tool_call_id = str(at(block, "tool_use_id"));
    c.status = is_true(at(block, "is_error")) ? contract::ToolStatus::error : contract::ToolStatus::ok;
    c.shell = shell_result(block, line);
    c.output = result_text(at(block, "content"));
    out.push_back(event(c));
  }
  return out;
}

// Stores the outcome instead of emitting it; the returned events are the usage and one record per
// denied permission.
std::vector<Out> Mapper::result(const json::Value& line) {
  // A signed-out probe alone only explains an error that says nothing else:
  // one with a subtype of its own (max turns, ...) keeps its code.
  const bool plain = str(at(line, "subtype")) == "success";
  outcome_ = claude::outcome(line, auth_error_ || (signed_out_ && plain));
  contract::Usage u = usage(at(line, "usage"));
  if (const auto& cost = at(line, "total_cost_usd"); cost.is_number()) {
    const double c = cost.get<double>();
    if (std::isfinite(c) && c >= 0.0) u.cost_usd = c == 0.0 ? 0.0 : c;  // -0 counts as 0
  }
  std::vector<Out> out = {event(u)};
  const auto& denials = at(line, "permission_denials");
  if (!denials.is_array()) return out;
  for (std::size_t i = 0; i < denials.size(); ++i) {
    const auto& d = denials[i];
    contract::PermissionRequired r;
    // Built from the position in the list, as in "r1:denied:0". These records are marked
    // unsupported because the denial has already happened.
    r.request_id = run_id_ + ":denied:" + std::to_string(i);
    const auto& name = at(d, "tool_name");
    r.summary = name.is_string() ? name.get<std::string>() : "tool";
    r.supported = false;
    if (const auto& id = at(d, "tool_use_id"); id.is_string()) r.tool_call_id = id.get<std::string>();
    out.push_back(event(r));
  }
  return out;
}

// Follows one message at a time: message_start sets the current message, block events refer to
// blocks by index, and message_stop clears it. Events that do not fit this order are dropped
// silently.
std::vector<Out> Mapper::stream(const json::Value& ev) {
  const std::string type = str(at(ev, "type"));
  if (type == "message_start") {
    std::string m = message_id(at(ev, "message"));
    // Block indexes start again with each message, so old entries would catch the new message's
    // deltas.
    blocks_.clear();
    current_ = m;
    if (auto s = ensure_started(m)) return {std::move(*s)};
    return {};
  }
  if (type == "message_stop") {
    if (!current_) return {};
    // Clearing the current message here makes a repeated stop yield nothing.
    std::string m = std::exchange(current_, std::nullopt).value();
    return {event(contract::MessageRef{m})};
  }
  const auto index = count(at(ev, "index"));
  if (!index) return {};
  if (type == "content_block_start") {
    if (!current_) return {};
    const auto& block = at(ev, "content_block");
    const std::string kind = str(at(block, "type"));
    if (kind == "tool_use") {
      const std::string id = str(at(block, "id"));
      blocks_[*index] = ToolBlock{id};
      const auto& name = at(block, "name");
      return {event(contract::ToolStarted{id, *current_, name.is_string() ? name.get<std::string>() : "tool", {}})};
    }
    if (kind == "text") {
      std::string part = *current_ + ":" + std::to_string(*index);
      // The list keeps the order in which text blocks opened, which is how assistant() later pairs
      // complete blocks with these ids.
      parts_[*current_].push_back(part);
      blocks_[*index] = TextBlock{std::move(part)};
      return {};
    }
    if (kind == "thinking") {
      blocks_[*index] = ThinkingBlock{};
      reasoning_.reset();
      return {event(contract::Reasoning{true, std::nullopt})};
    }
    return {};
  }
  // Block kinds that were not recorded above end here, along with deltas for blocks that were
  // never opened.
  auto it = blocks_.find(*index);
  if (it == blocks_.end()) return {};
  if (type == "content_block_delta") {
    const auto& delta = at(ev, "delta");
    if (std::holds_alternative<ThinkingBlock>(it->second)) {
      auto n = count(at(delta, "estimated_tokens"));
      if (!n) return {};
      // Reports a running total: deltas of 10 and 15 give 10, then 25, and the stop event repeats
      // 25.
      reasoning_ = reasoning_.value_or(0) + *n;
      return {event(contract::Reasoning{true, reasoning_})};
    }
    std::string s;
    if (const auto& t = at(delta, "text"); t.is_string()) {
      s = t.get<std::string>();
    } else if (const auto& j = at(delta, "partial_json"); j.is_string()) {
      s = j.get<std::string>();
    }
    if (s.empty()) return {};
    if (const auto* text = std::get_if<TextBlock>(&it->second)) {
      // Blocks stay recorded after message_stop, so a late text delta can get this far without a
      // message to belong to.
      if (!current_) return {};
      return {event(contract::MessageDelta{*current_, text->part, std::move(s)})};
    }
    contract::ToolUpdated u;
    // Thinking and text blocks have returned by now, so only a tool block can be left.
    u.tool_call_id = std::get<ToolBlock>(it->second).id;
    u.args_text_delta = std::move(s);
    return {event(u)};
  }
  if (type == "content_block_stop") {
    if (std::holds_alternative<ThinkingBlock>(it->second)) return {event(contract::Reasoning{false, reasoning_})};
  }
  return {};
}

}  // namespace morvalix::runner::providers::claude
