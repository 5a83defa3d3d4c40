// Procedure memories' pure rules: which of the commands that demonstrably
// worked are worth teaching later runs (a passed, non-empty, single-line,
// secret-free command that changes or builds something, not one that only
// looks around), and the record text a purpose's commands make.
//
// Stateless; any thread may call these at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvalix::memory::procedure {

// One command with its outcome, as the setup steps and the QA checks record it.
struct Check {
  std::string Command;
  std::optional<std::int64_t> ExitCode;
  std::string Result;  // "passed" or another outcome word; may be empty
};

// The commands that count as procedure steps: exit code 0, a result that is
// empty or "passed", and a trimmed command line that is not empty, holds no
// control character and no secret, and is not read-only. Sorted by bytes,
// without duplicates.
std::vector<std::string> Commands(const std::vector<Check>& checks);

// The record text of purpose "verify" or "setup":
// "Bu projede <label>: `a`, `b`"; empty for another purpose or no commands.
std::string Text(std::string_view purpose, const std::vector<std::string>& commands);

// Whether every ";", "&" or "|" separated segment of the command only reads:
// one of the read-only programs, or git with a read-only subcommand.
bool readOnly(std::string_view command);

// Whether the words after "git" name a read-only subcommand, past git's own
// options (and the values of -C, -c, --git-dir and --work-tree).
bool readGit(const std::vector<std::string_view>& words);

}  // namespace morvalix::memory::procedure
