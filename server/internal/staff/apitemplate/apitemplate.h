// API templates: a project's saved HTTP requests that staff agents call by
// name. This package checks a template's definition (Validate), builds the
// request of one call from the template and the call's parameters
// (Request) and sends it (Send). A template's URL keeps its host whatever
// the parameters say, and its one secret header is filled from the
// keychain through a getter, never from the database.
//
// Everything here is stateless but the shared HTTP client of Send, which
// takes a libcurl handle of its own per exchange; call it from any blocking
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/apitool/apitool.h"
#include "server/internal/store/staffstore/records.h"

namespace morvalix::staff::apitemplate {

// A broken definition: "template_invalid: <reason>" (see invalid).
inline constexpr Sentinel ErrInvalid{"template_invalid"};
// A call's parameters that do not fit the template.
inline constexpr Sentinel ErrParamUnknown{"api_param_unknown"};
inline constexpr Sentinel ErrParamMissing{"api_param_missing"};
inline constexpr Sentinel ErrParamType{"api_param_type"};
inline constexpr Sentinel ErrSecretMissing{
    "api_secret_missing: the template's secret is not in the Keychain; tell the user to set it again"};
// The API did not answer, or broke off its answer.
inline constexpr Sentinel ErrUnreachable{"api_unreachable"};

// What the table and the checks bound.
inline constexpr std::size_t kMaxURL = 2000;
inline constexpr std::size_t kMaxDescription = 2000;
// The part of an answer's body a call returns; one byte more is read to
// tell that it was longer.
inline constexpr std::size_t kMaxBody = 1048576;
inline constexpr std::chrono::seconds kTimeout{20};
// What a placeholder stands as while a template URL is parsed, so that a
// placeholder anywhere in the host shows up in it.
inline constexpr std::string_view kPlaceholderMark = "halvorek-param";

// The create and update body. Secret empty: keep the stored one.
struct Input {
  std::string Name;
  std::string Description;
  std::string Method;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Body;
  std::vector<store::staffstore::APIParam> Params;
  std::string SecretHeader;
  std::string Secret;
};

// The answer of one call: truncated when the body was longer than kMaxBody.
struct Response {
  std::int64_t Status = 0;
  std::string Body;
  bool Truncated = false;
};

void write_json(json::Writer& w, const Response& r);

// The template definition as the HTTP API sends it; unknown members are
// ignored, a member of the wrong type is an error.
Result<Input> ReadInput(const json::Ordered& v);

// ErrInvalid with a reason: "template_invalid: <reason>".
Error invalid(std::string_view reason);

// Checks the input in the order a user fixes it and normalises the method
// (upper case, GET when empty); the first failure is ErrInvalid.
Result<void> Validate(Input& in);

// The URL rule of templates and of every filled URL: a full URL of at most
// kMaxURL bytes whose host holds no placeholder and no user information,
// https, or plain http only to localhost, 127.0.0.1 or ::1.
Result<void> allowedURL(std::string_view url);

// Plain text form: a URL query component ("+" for a blank).
std::string queryEscape(std::string_view s);

// One call's request, ready for Send: the host (with its port when given)
// and path name the target on approval cards and in errors.
struct HTTPRequest {
  std::string Method;
  std::string URL;
  std::string Host;
  std::string Path;
  std::vector<apitool::Header> Headers;
  std::string Body;
};

// Reads the template's secret; called only when the template has one.
using SecretGetter = std::function<Result<std::string>()>;

// The call's parameters checked against the template's (checkParams), the
// placeholders filled (query-escaped text in the URL, JSON in the body), the
// filled URL checked again, the template's headers and the secret header
// set under their canonical names. params is a JSON object.
Result<HTTPRequest> Request(const json::Ordered& params, const SecretGetter& secret,
                                 const store::staffstore::APITemplate& t);

// Unknown, missing and mistyped parameters, as the agent reads them.
Result<void> checkParams(const json::Ordered& params, const std::vector<store::staffstore::APIParam>& declared);

// Sends the request once, no redirect followed, within kTimeout and ctx;
// any HTTP status is an answer. The body is cut at kMaxBody with invalid
// UTF-8 replaced by U+FFFD.
Result<Response> Send(const Context& ctx, const HTTPRequest& req);

}  // namespace morvalix::staff::apitemplate
