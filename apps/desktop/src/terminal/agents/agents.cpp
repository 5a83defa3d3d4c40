/*
 * Keeps a fixed table of agent tools, finds an executable on a given PATH and builds the arguments
 * and environment that start a tool. launch puts the grant's addresses and tokens into the
 * environment; claude also gets two JSON files in a new folder, named on its command line, and
 * codex gets extra arguments. Failures come back as errors, and those of login_args and locate
 * carry a sentinel the caller can test for.
 */
#include "apps/desktop/src/terminal/agents/agents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/runtime/mcp_tools.h"

namespace morvalix::desktop::terminal::agents {

namespace {

constexpr std::array<Agent, 6> kAgents = {{
    {"claude", "Claude Code", "claude", "auth login"},
    {"codex", "Codex", "codex", "login"},
    {"opencode", "OpenCode", "opencode", "auth login"},
    {"commandcode", "Command Code", "commandcode", "login"},
    {"kiro", "Kiro", "kiro-cli", "login"},
    {"cursor", "Cursor", "cursor-agent", "login"},
}};

}  // namespace

std::span<const Agent> all() { return kAgents; }

// Names match exactly, case included. The pointer leads into the static table, so it stays valid
// for the whole run.
const Agent* find(std::string_view name) {
  for (const auto& a : kAgents) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

Result<std::string> login_args(std::string_view name) {
  const Agent* a = find(name);
  if (!a) return fail(Error("no login for " + std::string(name)).also(ErrLoginUnsupported));
  return std::string(a->login);
}

Result<std::string> locate(std::string_view executable, std::string_view path) {
  // A name with a slash would be a path of its own, not one to search for.
  if (!executable.empty() && executable.find('/') == std::string_view::npos) {
    std::size_t start = 0;
    // start ends one past path.size() after the last folder: "/a:/b" gives starts 0 and 3, then 6,
    // which is over 5.
    while (start <= path.size()) {
      auto end = path.find(':', start);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view dir = path.substr(start, end - start);
      // Moved on before the skip below, or a rejected folder would be looked at forever.
      start = end + 1;
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += executable;
      struct stat st {};
      // access also succeeds on a folder with its search bit set, so the file type is checked too;
      // stat follows links, so a link to a program counts.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
  }
  return fail(Error(std::string(executable) + " is not on the terminal's PATH").also(ErrCliMissing));
}

namespace {

Result<void> write_private(const std::filesystem::path& path, const std::string& text) {
  // O_EXCL refuses a file that already exists, so the text never lands in one with looser
  // permissions than 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error("write " + path.string() + ": " + std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may overwrite errno, so the write's value is saved first.
      const int e = errno;
      ::close(fd);
      return fail(Error("write " + path.string() + ": " + std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(Error("write " + path.string() + ": " + std::strerror(errno)));
  return {};
}

// The MCP server entry: Claude Code expands the variables when it connects.
std::string mcp_config() {
  nlohmann::json server = {{"type", "http"},
                           {"url", "${MORVALIX_MCP_URL}"},
                           {"headers", {{"Authorization", "Bearer ${MORVALIX_MCP_TOKEN}"}}}};
  nlohmann::json j;
  j["mcpServers"][std::string(runtime::mcp_tools::kServerName)] = server;
  return j.dump();
}

// The hooks and the status line, each running morvalix-hook; the CLI pipes
// the event's JSON into its standard input.
std::string settings(const std::string& hook) {
  const std::string command = shell_quote(hook);
  nlohmann::json hooks = nlohmann::json::object();
  for (const char* event : {"UserPromptSubmit", "PreCompact", "Stop", "SessionEnd"}) {
    // Each event maps to [{"hooks": [{"type": "command", "command": ...}]}]. The arrays are
    // spelled out because nlohmann turns a braced list of string-keyed pairs into an object.
    hooks[event] = nlohmann::json::array({{{"hooks", nlohmann::json::array({{{"type", "command"}, {"command", command}}})}}});
  }
  nlohmann::json j;
  j["hooks"] = hooks;
  // The argument stays outside the quotes, so the shell sees two words: '/x/hook' status.
  j["statusLine"] = {{"type", "command"}, {"command", command + " status"}};
  return j.dump();
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

Result<Launch> launch(const Agent& agent, const std::string& exe, const Grant& grant,
                      std::map<std::string, std::string> env, const std::filesystem::path& folder,
                      const std::string& hook) {
  Launch l;
  env["MORVALIX_MCP_URL"] = grant.mcp_url;
  env["MORVALIX_MCP_TOKEN"] = grant.token;
  env["MORVALIX_HOOK_URL"] = grant.hook_url;
  // The two values travel only as a pair; without both, any that env already held are removed so
  // the CLI does not inherit them.
  if (grant.browser_cdp && grant.browser_token) {
    env["MORVALIX_BROWSER_CDP"] = *grant.browser_cdp;
    env["MORVALIX_BROWSER_TOKEN"] = *grant.browser_token;
  } else {
    env.erase("MORVALIX_BROWSER_CDP");
    env.erase("MORVALIX_BROWSER_TOKEN");
  }
  // A shell the CLI starts finds the user's own zsh files.
  auto z = env.find("ZDOTDIR");
  auto home = env.find("HOME");
  env["MORVALIX_USER_ZDOTDIR"] = z != env.end() ? z->second : (home != env.end() ? home->second : "");
  l.argv = {exe};
  const auto names = runtime::mcp_tools::terminal_names();
  if (agent.name == "claude") {
    // mkdir fails on an existing folder or a missing parent, so every claude launch needs a folder
    // path not used before.
    if (::mkdir(folder.c_str(), 0700) != 0) {
      return fail(Error("make " + folder.string() + ": " + std::strerror(errno)));
    }
    const auto mcp = folder / "mcp.json";
    const auto set = folder / "settings.json";
    if (auto r = write_private(mcp, mcp_config()); !r) return fail(r.error());
    if (auto r = write_private(set, settings(hook)); !r) return fail(r.error());
    std::string allowed;
    for (auto n : names) {
      if (!allowed.empty()) allowed += ",";
      allowed += runtime::mcp_tools::claude_tool(n);
    }
    l.argv.insert(l.argv.end(), {"--mcp-config", mcp.string(), "--allowedTools", allowed, "--settings", set.string()});
  } else if (agent.name == "codex") {
    // Only the address and the tool names go into the arguments; the token stays in the
    // environment.
    auto pairs = runtime::mcp_tools::codex(grant.mcp_url, names);
    l.argv.insert(l.argv.end(), pairs.begin(), pairs.end());
  }
  l.env = std::move(env);
  return l;
}

}  // namespace morvalix::desktop::terminal::agents
