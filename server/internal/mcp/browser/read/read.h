// The five browser tools that look at tabs without changing them:
// browser_tabs, browser_snapshot, browser_screenshot (which a Staff agent may
// also keep in its own folder), browser_console and browser_wait. Each checks
// its arguments and calls the browser the endpoint bound to the calling run;
// page text reaches the agent marked as untrusted. Definitions are built once
// and only read; a call keeps nothing beyond its own handles.
#pragma once

#include <string_view>

#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::browser::read {

inline constexpr std::string_view kSaveAsRefused = "save_as is only for Staff agents, into their own folder";

const tool::Definition& Tabs();
const tool::Definition& Snapshot();
const tool::Definition& Screenshot();
const tool::Definition& Console();
const tool::Definition& Wait();

// Keeps a screenshot under the Staff agent's working directory as `name`
// ("creatives/ad-1.jpg": at most one folder level, ".jpg"); anything else,
// or a scope that is not a Staff agent's run, is refused with kSaveAsRefused.
morvalix::Result<void> SaveAs(const tool::Scope& scope, const std::string& name, std::string_view jpeg);

}  // namespace morvalix::mcp::browser::read
