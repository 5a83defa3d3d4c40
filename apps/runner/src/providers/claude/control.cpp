#include "apps/runner/src/providers/claude/control.h"

#include "common/text/text.h"

namespace morvalix::runner::providers::claude {

namespace {

constexpr std::size_t kSummaryChars = 200;

const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

// The first line of s, at most n characters.
std::string one_line(std::string_view s, std::size_t n) {
  s = s.substr(0, s.find('\n'));
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    auto r = text::decode_rune(s, i);
    i += static_cast<std::size_t>(r.len > 0 ? r.len : 1);
  }
  return std::string(s.substr(0, i));
}

}  // namespace

contract::PermissionRequired permission(const std::string& request_id, const json::Value& request) {
  contract::PermissionRequired p;
  p.request_id = request_id;
  const auto& name = at(request, "tool_name");
  std::string summary = name.is_string() ? name.get<std::string>() : "tool";
  const auto& input = at(request, "input");
  // What the call touches, so the user can answer without opening details.
  for (const char* key : {"command", "file_path", "url", "pattern"}) {
    if (const auto& v = at(input, key); v.is_string() && !v.get<std::string>().empty()) {
      summary += ": " + v.get<std::string>();
      break;
    }
  }
  p.summary = one_line(summary, kSummaryChars);
  p.supported = true;
  if (const auto& id = at(request, "tool_use_id"); id.is_string()) p.tool_call_id = id.get<std::string>();
  return p;
}

json::Ordered response(const std::string& request_id, const json::Value& request, bool allow) {
  json::Ordered inner = json::Ordered::object();
  if (allow) {
    inner["behavior"] = "allow";
    inner["updatedInput"] = json::Ordered(at(request, "input"));
  } else {
    inner["behavior"] = "deny";
    inner["message"] = "The user denied this action.";
  }
  inner["toolUseID"] = json::Ordered(at(request, "tool_use_id"));
  json::Ordered body = json::Ordered::object();
  body["subtype"] = "success";
  body["request_id"] = request_id;
  body["response"] = std::move(inner);
  json::Ordered line = json::Ordered::object();
  line["type"] = "control_response";
  line["response"] = std::move(body);
  return line;
}

json::Ordered unsupported(const std::string& request_id) {
  json::Ordered body = json::Ordered::object();
  body["subtype"] = "error";
  body["request_id"] = request_id;
  body["error"] = "not supported by morvalix";
  json::Ordered line = json::Ordered::object();
  line["type"] = "control_response";
  line["response"] = std::move(body);
  return line;
}

}  // namespace morvalix::runner::providers::claude
