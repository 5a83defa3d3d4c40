/*
 * Spawns the waiting shell through posix_spawn, with its whole setup described in file actions and
 * attributes beforehand. Once both objects exist, the first step to fail leaves its number in e
 * and the later ones are skipped, so a single path destroys them and reports the error.
 */
#include "apps/desktop/src/relaunch/relaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace morvalix::desktop::relaunch {

Result<pid_t> after_exit(pid_t pid, const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  // The second "sh" becomes the script's $0, which puts the pid in $1 and the program in $2.
  std::vector<std::string> words{"sh", "-c", kScript, "sh", std::to_string(pid), program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // These pointers lead into words, which must stay unchanged until the spawn has returned.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) {
    return fail(Error(fmt::format("relaunch: {}", std::strerror(e))).with_code(e));
  }
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(Error(fmt::format("relaunch: {}", std::strerror(e))).with_code(e));
  }
  int e = 0;
  for (int fd = 0; fd < 3 && e == 0; ++fd) {
    e = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Blocked and ignored signals survive an exec, so without the reset they would reach the new
  // program too.
  if (e == 0) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &all);
  pid_t child = -1;
  if (e == 0) e = posix_spawn(&child, "/bin/sh", &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return fail(Error(fmt::format("relaunch: {}", std::strerror(e))).with_code(e));
  return child;
}

}  // namespace morvalix::desktop::relaunch
