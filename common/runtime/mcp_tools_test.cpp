/*
 * Pins the tool tables and the exact strings derived from them. Expected lists are written out in
 * full, so adding, removing or reordering a tool in ALL means updating the counts and lists here
 * as well. The Codex cases compare whole arguments, including their quoting, because the order of
 * the pairs and the escaping of the url are part of the result.
 */
#include "common/runtime/mcp_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace morvalix::runtime::mcp_tools {
namespace {

TEST(McpTools, TableHasDistinctNames) {
  std::set<std::string_view> seen(ALL.begin(), ALL.end());
  EXPECT_EQ(seen.size(), ALL.size());
  // An exclusion that is misspelt or no longer in ALL would filter nothing and go unnoticed in
  // terminal_names.
  for (auto n : kTerminalExcluded) EXPECT_TRUE(seen.contains(n)) << n;
}

TEST(McpTools, ClaudeForms) {
  EXPECT_EQ(claude_tool("browser_click"), "mcp__halvorek__browser_click");
  const std::string all = claude_allowed();
  EXPECT_TRUE(all.starts_with("mcp__halvorek__save_memory,mcp__halvorek__search_memory,"));
  EXPECT_TRUE(all.ends_with(",mcp__halvorek__marketing"));
  // 49 names joined by commas give 48 separators.
  EXPECT_EQ(std::count(all.begin(), all.end(), ','), 48);
  EXPECT_EQ(all.find(' '), std::string::npos);

  struct Case {
    const char* name;
    bool want;
  };
  // The false cases cover an unknown tool, the bare prefix, a missing prefix, a trailing extra
  // letter, a change of case and another server's prefix.
  const Case cases[] = {
      {"mcp__halvorek__browser_click", true}, {"mcp__halvorek__marketing", true},
      {"mcp__halvorek__repo_read", false},    {"mcp__halvorek__", false},
      {"browser_click", false},               {"mcp__halvorek__browser_clickx", false},
      {"mcp__halvorek__Browser_click", false}, {"mcp__other__browser_click", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_claude_tool(c.name), c.want) << c.name;
}

TEST(McpTools, TerminalNames) {
  const auto names = terminal_names();
  const std::vector<std::string_view> want = {
      "search_memory",    "search_history", "read_history",     "browser_tabs",    "browser_open",
      "browser_navigate", "browser_snapshot", "browser_click",  "browser_type",    "browser_press",
      "browser_select",   "browser_wait",   "browser_screenshot", "browser_console", "browser_viewport",
      "test_cheat_sheet", "test_validate",  "test_run",         "test_judge",      "db_connections",
      "db_query",         "http_run",       "design_list",      "design_get",      "design_create",
      "design_update",    "design_link",    "store_get",        "store_set",       "store_check",
      "save_memory"};
  // Compares order as well as content: table order first, then save_memory last.
  EXPECT_EQ(names, want);
}

TEST(McpTools, CodexArguments) {
  const std::vector<std::string_view> none;
  const std::vector<std::string> want_base = {
      "-c", R"(mcp_servers.halvorek.url="http://127.0.0.1:7317/mcp")",
      "-c", R"(mcp_servers.halvorek.bearer_token_env_var="MORVALIX_MCP_TOKEN")",
      "-c", "mcp_servers.halvorek.tool_timeout_sec=1800",
  };
  EXPECT_EQ(codex("http://127.0.0.1:7317/mcp", none), want_base);

  // A vector of std::string selects the other codex overload; none above holds string_views.
  const std::vector<std::string> two = {"db_query", "save_memory"};
  auto args = codex("u", two);
  // Six fixed entries plus two for each of the two names; the first name's pair therefore sits at
  // 6 and 7.
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(args[6], "-c");
  EXPECT_EQ(args[7], R"(mcp_servers.halvorek.tools.db_query.approval_mode="approve")");
  EXPECT_EQ(args[9], R"(mcp_servers.halvorek.tools.save_memory.approval_mode="approve")");

  // The url holds one quote and ends in one backslash, and each gains a backslash in the argument.
  auto escaped = codex(R"(http://x/"q\)", none);
  EXPECT_EQ(escaped[1], R"(mcp_servers.halvorek.url="http://x/\"q\\")");
}

}  // namespace
}  // namespace morvalix::runtime::mcp_tools
