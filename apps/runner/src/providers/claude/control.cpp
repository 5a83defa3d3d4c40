/*
 * Translates between the tool's JSON control requests and the runner's records. A request first
 * becomes a permission record for display; the same request is needed again when the answer is
 * built, since an allow echoes its input back. Requests that are not handled get an error line in
 * the same envelope.
 */
#include "apps/runner/src/providers/claude/control.h"
#include "apps/runner/src/providers/members.h"

#include "common/text/text.h"

namespace morvalix::runner::providers::claude {

namespace {

using providers::at;

constexpr std::size_t kDetailChars = 2000;

std::optional<std::string> text_of(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// At most n characters, never cutting one in half.
std::string first_chars(std::string_view s, std::size_t n) { return std::string(s.substr(0, text::rune_offset(s, n))); }

}  // namespace

// Picks the most telling input member as the detail, in the order of the key list. For example, an
// input with both "command":"ls" and "path":"/tmp" gives the detail "ls". With tool_name "Bash",
// no display_name and title "List files", the summary is "Bash: List files".
contract::PermissionRequired permission(const std::string& request_id, const json::Value& request) {
  contract::PermissionRequired p;
  p.request_id = request_id;
  const std::string tool = text_of(at(request, "tool_name")).value_or("tool");
  const auto& input = at(request, "input");
  std::string target;
  bool found = false;
  for (const char* key : {"command", "file_path", "notebook_path", "path", "pattern", "url"}) {
    if (auto v = text_of(at(input, key))) {
      target = *v;
      found = true;
      break;
    }
  }
  // Only when no key matched; a matched but empty string counts as found and leaves the detail
  // unset.
  if (!found && !input.is_null()) target = json::encode(input, false);
  if (!target.empty()) p.detail = first_chars(target, kDetailChars);
  const std::string display = text_of(at(request, "display_name")).value_or(tool);
  if (auto title = text_of(at(request, "title"))) {
    p.summary = display + ": " + *title;
  } else if (auto description = text_of(at(request, "description"))) {
    p.summary = display + ": " + *description;
  } else {
    p.summary = display;
  }
  p.supported = true;
  p.tool_call_id = text_of(at(request, "tool_use_id"));
  p.tool = tool;
  return p;
}

// Members in ascending key order, as json::Value keeps them.
json::Ordered response(const std::string& request_id, const json::Value& request, bool allow) {
  // Both answers carry the tool_use_id of the request, which ties them to the tool call, while
  // request_id in the envelope ties them to the control request.
  json::Value answer;
  if (allow) {
    answer = {{"behavior", "allow"}, {"toolUseID", at(request, "tool_use_id")}, {"updatedInput", at(request, "input")}};
  } else {
    answer = {{"behavior", "deny"}, {"message", "The user denied this action."}, {"toolUseID", at(request, "tool_use_id")}};
  }
  const json::Value line = {
      {"response", {{"request_id", request_id}, {"response", std::move(answer)}, {"subtype", "success"}}},
      {"type", "control_response"}};
  return json::Ordered(line);
}

json::Ordered unsupported(const std::string& request_id) {
  const json::Value line = {
      {"response", {{"error", "not supported by morvalix"}, {"request_id", request_id}, {"subtype", "error"}}},
      {"type", "control_response"}};
  return json::Ordered(line);
}

}  // namespace morvalix::runner::providers::claude
