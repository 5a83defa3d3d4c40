// Starting the desktop again after it has ended: a shell in a session of its
// own waits for the old process to be gone, then becomes the new program.
// A new process rather than an exec of this one: the window toolkit leaves
// descriptors open across exec, and the new desktop must not inherit them
// nor the old one's single-instance claim. The pid, the program and every
// argument reach the shell as positional parameters only, never as script
// text. Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/error/error.h"

namespace morvalix::desktop::relaunch {

// The waiting shell's script: $1 the pid, the rest the command.
inline constexpr const char* kScript =
    "p=$1; shift; while kill -0 \"$p\" 2>/dev/null; do sleep 0.2; done; exec \"$@\"";

// Spawns /bin/sh running kScript with pid, program and arguments, its
// streams on /dev/null and no other descriptor inherited, in a new session;
// it is not waited for. The shell's pid; an error when it cannot be started.
Result<pid_t> after_exit(pid_t pid, const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace morvalix::desktop::relaunch
