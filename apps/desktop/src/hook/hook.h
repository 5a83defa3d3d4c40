// morvalix-hook: the command a coding-agent CLI in a desktop terminal runs for
// its lifecycle hooks and its status line. It posts what the CLI wrote on its
// standard input, as the body and unchanged, to the server's hook route
// (MORVALIX_HOOK_URL) or, for the status line, {"rate_limits"} to the quota
// route beside it, with the terminal session's bearer (MORVALIX_MCP_TOKEN),
// and prints the answer for the CLI to read. The payload travels as data
// only: no shell sees it. A lifecycle event that starts or ends the CLI's work
// is also marked on the controlling terminal, where the desktop reads it as
// the terminal's activity. One call per process; no threads.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace morvalix::desktop::hook {

inline constexpr std::string_view kHookPath = "/v1/terminal-hook";
inline constexpr std::string_view kQuotaPath = "/v1/terminal-quota";
// The first argument that makes a call the status line's.
inline constexpr std::string_view kStatusArg = "status";
// What the terminal's mark scanner reads as work starting and ending.
inline constexpr std::string_view kWorkingMark = "\x1b]133;C\x07";
inline constexpr std::string_view kIdleMark = "\x1b]133;D\x07";

using Env = std::map<std::string, std::string>;

// The quota route's address beside a hook address; nothing when hook_url
// does not end in the hook route.
std::optional<std::string> quota_url(std::string_view hook_url);

// The activity an event sets: working for UserPromptSubmit, idle for Stop and
// SessionEnd, nothing for the rest.
std::optional<bool> activity(std::string_view payload);

struct Outcome {
  int code = 0;         // the process's exit status: 0 after a 2xx answer, 1 otherwise
  std::string answer;   // printed on standard output
  std::string problem;  // printed on standard error
  std::optional<bool> working;
};

// One call: status says whether it is the status line's; input is what the
// CLI wrote.
Outcome run(bool status, std::string_view input, const Env& env);

// The program: reads standard input, runs, writes the mark to /dev/tty when
// there is one, prints; returns the exit status.
int main(int argc, char** argv);

}  // namespace morvalix::desktop::hook
