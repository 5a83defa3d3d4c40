// Response expectations: the "# @expect" expressions of a request ("status ==
// 200", "time < 500ms", "header.content-type contains json",
// "body.items[0].id == 7"), evaluated against a received response, with the
// expected and the received value shown as text; and the body paths that the
// variable references of later requests use too. No state; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "server/internal/apitool/apitool.h"

namespace morvalix::apitool::expect {

// What an expression is evaluated against.
struct Response {
  std::int64_t status = 0;
  std::int64_t ms = 0;
  std::string body;                            // as received, before any masking
  std::map<std::string, std::string> headers;  // a later header of a name replaces an earlier one
};

// The check of one expression. It never fails: an invalid expression gives a
// failed check whose Got is "parse error" and whose Expected is empty.
Check Evaluate(std::string_view expr, const Response& in);

// The value at `path` ("items[0].id", "[0]") inside the body read as JSON;
// nothing when the body is no JSON or the path leads nowhere. An empty path
// gives the whole body.
std::optional<json::Ordered> BodyPath(std::string_view body, std::string_view path);

}  // namespace morvalix::apitool::expect
