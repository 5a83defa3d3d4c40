// The sandbox of a verification command: bubblewrap around "/bin/sh -c
// <command>", with the whole file system read-only except the command's
// folder, the temporary folders and the project's tool cache; the user's
// credentials and keyrings, the session's secret and agent sockets and the
// product's own files (database, connection file, backups, browser profile,
// speech settings) hidden; its own process namespace, ended with the runner.
// bwrap reports on a status descriptor whether the command itself ran, so a
// sandbox that could not be set up is never mistaken for a failing check.
//
// Pure functions over paths and texts, plus the file-system look-ups that
// resolve them (blocking, any thread).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/run_start.h"
#include "common/error/error.h"

namespace morvalix::runner::verify::sandbox {

// The descriptor bwrap writes its JSON status lines to, in the child.
inline constexpr int kStatusFd = 3;
inline constexpr std::string_view kProgram = "bwrap";
inline constexpr std::string_view kShell = "/bin/sh";
// Always writable besides TMPDIR: tools write here whatever TMPDIR says.
inline constexpr std::string_view kSystemTemp = "/tmp";

struct Options {
  // The bubblewrap program; none: "bwrap" on the runner's PATH, looked up
  // for every command so an installation after start-up counts.
  std::optional<std::string> bwrap;
};

// A path the command must not read: a folder is covered by an empty tmpfs,
// anything else (files, sockets) by the null device.
struct Hidden {
  std::filesystem::path path;
  bool directory = false;
  bool operator==(const Hidden&) const = default;
};

struct Layout {
  std::filesystem::path cwd;
  std::vector<std::filesystem::path> writable;
  std::vector<Hidden> hidden;
};

// What a sandboxed command must not read, "~/" entries relative to the home
// folder: the credentials and instance files of role_tools::unreadable(),
// then the session sockets.
std::vector<std::string> unreadable_entries();
// The session's secret and agent sockets: the D-Bus session bus (the
// Secret Service behind it hands out the keyring's secrets), the keyring's
// and gpg-agent's sockets in the runtime folder, and the SSH agent.
std::vector<std::string> session_sockets(const std::optional<std::string>& runtime_dir,
                                         const std::optional<std::string>& ssh_auth_sock);
// Environment variables that lead to those sockets; left out of the command's.
inline constexpr std::string_view kSocketVariables[] = {"DBUS_SESSION_BUS_ADDRESS", "SSH_AUTH_SOCK", "GPG_AGENT_INFO"};

// HOME when it is an absolute path, else the user's home from the password database.
std::filesystem::path home_folder();

// The entries that exist, "~/" joined to home, links resolved; each once,
// in order. What does not exist has nothing to hide (and bwrap cannot make
// a mount point on the read-only root).
std::vector<Hidden> hidden(const std::vector<std::string>& entries, const std::filesystem::path& home);
// cwd, TMPDIR when set, /tmp, then the cache's folders: existing ones,
// links resolved, each once, in order.
std::vector<std::filesystem::path> writable(const std::filesystem::path& cwd, const std::optional<std::string>& tmpdir,
                                            const std::vector<std::filesystem::path>& cache);

// bwrap's arguments (after the program name) for layout and the shell text.
// The hides come after the writable binds so that a secret inside a
// writable folder stays hidden.
std::vector<std::string> arguments(const Layout& layout, const std::string& command);

// The command's environment, "NAME=value" each: base without MORVALIX_*
// and the socket variables, then the browser pair, the tool cache's
// variables and CI=1; a later setting replaces an earlier one.
std::vector<std::string> environment(const std::vector<std::string>& base,
                                     const std::optional<contract::BrowserEnv>& browser,
                                     const contract::EnvPairs& cache);

// The bwrap program to run: the configured one, else the one on PATH.
Result<std::string> program(const Options& options);

// Whether bwrap's status lines say the command itself was started and
// ended: its exit code (128 + signal for a killed command), else none.
std::optional<int> command_exit(std::string_view status_lines);

}  // namespace morvalix::runner::verify::sandbox
