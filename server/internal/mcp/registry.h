// The tool registry: the table of the product's 74 MCP tool names, the rules
// that decide from a caller's run scope which of them it sees and may call,
// and the map of the tool definitions that exist so far. Constant data and
// pure functions; the map is built once by the endpoint.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp {

// Every tool name of the product, by family.
inline constexpr std::array<std::string_view, 74> kToolNames = {
    // UI tools
    "terminal_run", "terminal_read", "app_open",
    // memory and history
    "save_memory", "search_memory", "search_history", "read_history", "ask_teammate",
    // staff-agent tools
    "send_message", "append_row", "api_call", "propose_agent", "propose_routine",
    // repository
    "repo_read", "repo_list",
    // test flows
    "test_cheat_sheet", "test_validate", "test_run", "test_judge",
    // browser read and write
    "browser_tabs", "browser_snapshot", "browser_wait", "browser_screenshot", "browser_console",
    "browser_open", "browser_navigate", "browser_click", "browser_type", "browser_press", "browser_viewport",
    "browser_select",
    // databases, HTTP requests, test listing, plugins, vault, staff, team
    "db_connections", "db_query", "db_tables", "http_run", "tests", "plugins", "vault", "staff", "team",
    // designs and store listings
    "design_manage", "design_list", "design_get", "design_create", "design_update", "design_link",
    "store_manage", "store_get", "store_set", "store_check",
    // marketing
    "brand_profile", "brand_propose", "competitor_report", "budget_estimate", "post_draft", "post_check",
    "marketing",
    // video
    "video_timeline", "video_check",
    "timeline_edit", "text_set", "subtitle_style", "script_edit", "script_set", "mix_set",
    "voice_generate", "music_generate", "sfx_add", "clip_extend", "clip_relight", "clip_reframe", "clip_upscale",
    "scene_generate", "version_language",
};

// The video family's 17 tools.
bool videoTool(std::string_view name);
// Names a terminal scope may see.
bool terminalTool(std::string_view name);
// The marketing and video tools.
bool marketingTool(std::string_view name);
// Browser and test-flow tools.
bool deviceTool(std::string_view name);
// The rules for a non-terminal scope (rows 5 to 12).
bool runToolVisible(std::string_view name, const tool::Scope& s);
// Whether the scope may see and call the tool.
bool toolVisible(std::string_view name, const tool::Scope& s);
// The staff agent a call acts for: the worker of a "staff:" task other than
// the agent builder; empty otherwise.
std::string staffAgent(const tool::Scope& s);

using ToolMap = std::map<std::string, tool::Definition, std::less<>>;
// The definitions of the tool families that exist, by name.
ToolMap registry();

}  // namespace morvalix::mcp
