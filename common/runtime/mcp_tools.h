// The names under which the product's MCP tools are offered to the agent
// command-line tools: the table of all tools, the Claude Code forms
// ("mcp__halvorek__<name>"), the terminal subset, and the Codex overrides that
// register the endpoint. Constant data; callable from any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvalix::runtime::mcp_tools {

inline constexpr std::string_view kServerName = "halvorek";
inline constexpr std::string_view kClaudePrefix = "mcp__halvorek__";

inline constexpr std::array<std::string_view, 49> ALL = {
    "save_memory",      "search_memory",   "search_history", "read_history",    "ask_teammate",
    "browser_tabs",     "browser_open",    "browser_navigate", "browser_snapshot", "browser_click",
    "browser_type",     "browser_press",   "browser_select", "browser_wait",    "browser_screenshot",
    "browser_console",  "browser_viewport", "test_cheat_sheet", "test_validate", "test_run",
    "test_judge",       "send_message",    "append_row",     "api_call",        "propose_agent",
    "propose_routine",  "db_connections",  "db_query",       "http_run",        "design_list",
    "design_get",       "design_create",   "design_update",  "design_link",     "store_get",
    "store_set",        "store_check",     "staff",          "team",            "terminal_run",
    "terminal_read",    "app_open",        "tests",          "design_manage",   "store_manage",
    "db_tables",        "plugins",         "vault",          "marketing",
};

// Tools not offered to agents in desktop terminals ("save_memory" comes back
// at the end of terminal_names).
inline constexpr std::array<std::string_view, 19> kTerminalExcluded = {
    "team",          "staff",         "tests",        "vault",         "api_call",
    "app_open",      "append_row",    "save_memory",  "ask_teammate",  "send_message",
    "terminal_run",  "store_manage",  "propose_agent", "terminal_read", "design_manage",
    "propose_routine", "plugins",     "db_tables",    "marketing",
};

std::string claude_tool(std::string_view name);
// Every Claude Code form of ALL, in table order, joined by ",".
std::string claude_allowed();
bool is_claude_tool(std::string_view name);
// ALL without the terminal exclusions, then "save_memory": 31 names.
std::vector<std::string_view> terminal_names();
// "-c" override pairs registering the MCP endpoint at url with Codex (token
// read from MORVALIX_MCP_TOKEN, never on the command line) and approving each
// named tool: 6 + 2n entries.
std::vector<std::string> codex(std::string_view url, std::span<const std::string_view> names);
std::vector<std::string> codex(std::string_view url, std::span<const std::string> names);

}  // namespace morvalix::runtime::mcp_tools
