// The user's login-shell environment, captured before every start of a fresh
// service pair so that the services find the same tools a terminal would, and
// the bounded command runner the capture and the process queries use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/src/lifecycle/process/child.h"
#include "common/error/error.h"

namespace morvalix::desktop::lifecycle::process::environment {

inline constexpr Sentinel ErrShellEnvInvalid{"shell_env_invalid"};
inline constexpr Sentinel ErrProcessStartFailed{"process_start_failed"};
inline constexpr Sentinel ErrProcessOutputFailed{"process_output_failed"};
inline constexpr Sentinel ErrProcessTimeout{"process_timeout"};
inline constexpr Sentinel ErrProcessWaitFailed{"process_wait_failed"};
inline constexpr Sentinel ErrProcessFailed{"process_failed"};

inline constexpr std::string_view kMarker = "MORVALIX_ENV_BEGIN";
inline constexpr std::size_t kOutputLimit = 1024 * 1024;
inline constexpr int kCaptureSeconds = 10;

// Runs argv (its own group, stdout piped, stderr discarded) with env and
// returns at most kOutputLimit bytes of its output; a child still running at
// the limit, or failing, is stopped with a 100 ms grace.
Result<std::string> output(const std::vector<std::string>& argv, const Env& env, int seconds);

// The shell: SHELL when set and non-empty, else the user's shell from the
// password database, else /bin/sh.
std::string shell();

// Runs the login shell and parses what it prints.
Result<Env> capture();

// The shell's output after the marker: NUL-separated NAME=value entries.
// Names outside [A-Za-z0-9_] are skipped (bash exports functions as
// "BASH_FUNC_f%%"); PATH must be present and gets install_path.
Result<Env> parse(std::string_view bytes);

// Appends the folders agent CLIs install into (home + "/.local/bin",
// "/.claude/local", "/.opencode/bin"), each when not already present;
// nothing is removed or reordered.
std::string install_path(std::string_view home, std::string_view path);

}  // namespace morvalix::desktop::lifecycle::process::environment
