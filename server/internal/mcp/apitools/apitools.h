// The "http_run" tool: an agent runs the project's .http request files and
// their expectations through the request tool's service. This package picks
// the folder (the scope's working directory when it holds request files,
// else the project folder), decides whether writes may go out at all and,
// in a plain project chat, puts each one on the user's approval card first;
// it cuts response bodies for the agent and turns failures into
// {"code","detail"}. Stateless: calls run side by side.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/context/context.h"
#include "server/internal/apitool/apitool.h"
#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::apitools {

// The most bytes of a response body an agent sees.
inline constexpr std::size_t kMaxBody = 4096;

const tool::Definition& Run();

// Where the scope's requests are read from; an error is an apitool error
// ("project_not_found", "project_missing", "api_internal").
morvalix::Result<apitool::Project> root(const Context& ctx, const tool::Call& call);

// The body cut to kMaxBody bytes and then back to the last whole UTF-8
// character; whether anything was cut.
bool cut(std::string& body);

// The approval card's detail for a write: the request's name (or title),
// method and URL without user information, query and fragment; an
// "api_invalid_url" error for a URL that does not parse.
morvalix::Result<json::Value> card(const apitool::Summary& s);

}  // namespace morvalix::mcp::apitools
