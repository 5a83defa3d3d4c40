#include "apps/desktop/src/terminal/agents/agents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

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
    while (start <= path.size()) {
      auto end = path.find(':', start);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view dir = path.substr(start, end - start);
      start = end + 1;
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += executable;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
  }
  return fail(Error(std::string(executable) + " is not on the terminal's PATH").also(ErrCliMissing));
}

}  // namespace morvalix::desktop::terminal::agents
