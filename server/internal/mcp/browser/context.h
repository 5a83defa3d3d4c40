// The browser tools' permission check and page JSON: Context puts into a
// call's context the function the page layer asks just before an action
// leaves, submits or downloads from a page; it lets local pages and runs with
// full access through and asks the user through the run's permission card
// otherwise. PageJSON marks a record as untrusted page content. The check
// and its memo belong to one tool call and run on that call's thread only.
#pragma once

#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/browser/model/model.h"
#include "server/internal/browser/page/page.h"
#include "server/internal/mcp/browser/policy.h"
#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::browser {

// A question is needed but the call has no permission service.
inline constexpr Sentinel ErrPermissionUnavailable{"browser_permission_unavailable"};

// The limit of a record shown to the agent.
inline constexpr int kPageJSONChars = 16000;

// A child of `ctx` carrying the permission check for one tab and one action
// ("click", "navigate", "open", "press", "select", "type"). An empty tab id
// takes the page layer's (browser_open, whose tab does not exist yet).
morvalix::Context Context(const morvalix::Context& ctx, const tool::Call& call, const std::string& tab,
                          const std::string& action);

// Encoded JSON (HTML characters escaped) as untrusted page content.
std::string PageJSON(const json::Writer& encoded);
std::string PageJSON(const ::morvalix::browser::model::Tab& tab);
std::string PageJSON(const std::vector<::morvalix::browser::model::Tab>& tabs);
std::string PageJSON(const std::vector<::morvalix::browser::model::Intent>& intents);
std::string PageJSON(const std::vector<::morvalix::browser::page::ConsoleEntry>& entries);

}  // namespace morvalix::mcp::browser
