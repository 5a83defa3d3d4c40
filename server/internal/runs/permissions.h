// The records of permission requests: the user's answer (Response) with its
// approval values, what an MCP tool asks permission for (Action, or a
// BrowserPermission for a page origin), and the errors the asking tool gets.
// Requests the server asks itself carry ids beginning with "browser:"; every
// other request id belongs to the runner. Plain values.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/runs/approval/approval.h"

namespace morvalix::runs {

using Values = approval::Values;

// The user's answer; also the body of the permission answer route.
struct Response {
  std::string Decision;  // "allow", "deny" or "allow_origin" for server requests
  runs::Values Values;   // "values", left out when empty
};
// {"decision":..., "values":{...}}: unknown members ignored, values an object.
Result<Response> ReadResponse(std::string_view body);
void write(json::Writer& w, const Response& r);

// What an MCP tool asks the user to allow.
struct Action {
  std::string Tool;
  std::string Summary;
  json::Ordered Detail;
};

// The detail of a browser request; AlwaysAsk is never written.
struct BrowserPermission {
  std::string TabID;   // "tab_id"
  std::string Action;  // "action"
  std::string Origin;  // "origin"
  bool AlwaysAsk = false;
};
void write(json::Writer& w, const BrowserPermission& p);

// The id prefix of every request the server answers itself, whatever its tool.
inline constexpr std::string_view kServerRequestPrefix = "browser:";
// "browser:" and a version 4 UUID.
inline constexpr std::size_t kServerRequestIDChars = 44;

inline constexpr Sentinel ErrActionDenied{
    "action_denied: the user did not allow this; do not retry it, say what you could not do in your report"};
// The browser tools' codes: the user refused the page, or took control away
// (the request ended without an answer).
inline constexpr Sentinel ErrBrowserUserDenied{"browser_user_denied"};
inline constexpr Sentinel ErrBrowserUserControl{"browser_user_control"};
// An answer whose decision is none of those a request takes.
inline constexpr Sentinel ErrInvalidDecision{"invalid_request"};

// The members of a server permission event's payload, written in ascending
// key order; each value keeps its own member order.
using PermissionPayload = std::map<std::string, json::Ordered>;

}  // namespace morvalix::runs
