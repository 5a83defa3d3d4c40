/*
 * Turns the constant tables of tool names into the strings that the agent command lines take. The
 * Claude forms are built by prefixing and checked by stripping the same prefix, so claude_tool and
 * is_claude_tool must stay inverse for names in ALL.
 */
#include "common/runtime/mcp_tools.h"

#include <algorithm>

#include "common/json/json.h"

namespace morvalix::runtime::mcp_tools {

std::string claude_tool(std::string_view name) {
  std::string out(kClaudePrefix);
  out += name;
  return out;
}

std::string claude_allowed() {
  std::string out;
  for (std::string_view n : ALL) {
    // Empty only before the first name, because each form holds at least the prefix.
    if (!out.empty()) out += ',';
    out += claude_tool(n);
  }
  return out;
}

bool is_claude_tool(std::string_view name) {
  if (!name.starts_with(kClaudePrefix)) return false;
  name.remove_prefix(kClaudePrefix.size());
  // The match is exact and case-sensitive; a bare prefix leaves an empty name, which is not in
  // ALL.
  return std::find(ALL.begin(), ALL.end(), name) != ALL.end();
}

std::vector<std::string_view> terminal_names() {
  std::vector<std::string_view> out;
  for (std::string_view n : ALL) {
    if (std::find(kTerminalExcluded.begin(), kTerminalExcluded.end(), n) == kTerminalExcluded.end()) out.push_back(n);
  }
  // The loop drops this name as excluded, so it appears once, at the end: 49 - 19 + 1 = 31.
  out.push_back("save_memory");
  return out;
}

namespace {
template <class S>
std::vector<std::string> codex_args(std::string_view url, std::span<const S> names) {
  const std::string server = "mcp_servers." + std::string(kServerName) + ".";
  std::string quoted_url;
  // Adds the surrounding quotes and escapes quotes and backslashes inside the url.
  json::append_string(quoted_url, url, false);
  std::vector<std::string> out = {
      "-c", server + "url=" + quoted_url,
      "-c", server + "bearer_token_env_var=\"MORVALIX_MCP_TOKEN\"",
      "-c", server + "tool_timeout_sec=1800",
  };
  for (const auto& n : names) {
    out.push_back("-c");
    out.push_back(server + "tools." + std::string(n) + ".approval_mode=\"approve\"");
  }
  return out;
}
}  // namespace

std::vector<std::string> codex(std::string_view url, std::span<const std::string_view> names) {
  return codex_args(url, names);
}
std::vector<std::string> codex(std::string_view url, std::span<const std::string> names) {
  return codex_args(url, names);
}

}  // namespace morvalix::runtime::mcp_tools
