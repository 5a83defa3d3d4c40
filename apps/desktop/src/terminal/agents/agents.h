// The coding-agent command-line tools a desktop terminal can start and sign
// in with: their names, display names, executables and login arguments, and
// the lookup of an executable on a terminal's PATH. Constant data; any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace morvalix::desktop::terminal::agents {

inline constexpr Sentinel ErrLoginUnsupported{"login_unsupported"};
inline constexpr Sentinel ErrCliMissing{"cli_missing"};

struct Agent {
  std::string_view name;
  std::string_view display;
  std::string_view executable;
  std::string_view login;
};

// The six tools, in the table's order.
std::span<const Agent> all();
// The entry of name, or null.
const Agent* find(std::string_view name);
// "login_unsupported" for a name the table does not know.
Result<std::string> login_args(std::string_view name);
// The first executable regular file called executable in the folders of path
// (":"-separated; empty or relative folders are skipped); "cli_missing" when
// none is.
Result<std::string> locate(std::string_view executable, std::string_view path);

// What the server hands a terminal's agent CLI when it opens the terminal's
// session: the MCP address and bearer, the session's id, the browser grant
// when there is one, and the hook route's address.
struct Grant {
  std::string mcp_url;
  std::string token;
  std::string session_id;
  std::optional<std::string> browser_cdp;
  std::optional<std::string> browser_token;
  std::string hook_url;
};

// How the CLI is started: argv (the executable first) and its environment.
struct Launch {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
};

// The launch of agent's executable exe with env and the grant's variables.
// Claude Code's configuration files go into folder (made 0700 here, the
// files 0600); they name the variables, never the token. hook is the
// morvalix-hook program its hooks and status line run.
Result<Launch> launch(const Agent& agent, const std::string& exe, const Grant& grant,
                      std::map<std::string, std::string> env, const std::filesystem::path& folder,
                      const std::string& hook);

// The text as one shell word (single quotes).
std::string shell_quote(std::string_view text);

}  // namespace morvalix::desktop::terminal::agents
