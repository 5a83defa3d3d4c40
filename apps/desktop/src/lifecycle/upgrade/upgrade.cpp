#include "apps/desktop/src/lifecycle/upgrade/upgrade.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

namespace morvalix::desktop::lifecycle::upgrade {

namespace {

constexpr auto kCheck = std::chrono::milliseconds(100);
constexpr auto kServerGone = std::chrono::seconds(5);

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the process the pidfd names has not ended.
bool alive(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::string program_of(pid_t pid) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec) return "";
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

Result<void> stop_old(pid_t pid, bool managed, const std::string& name, bool force, std::chrono::milliseconds limit) {
  if (!managed || pid <= 1) return fail(ErrPreviousVersionUnmanaged);
  // The pidfd pins the process: the checks below are about this very
  // process even if the pid is reused meanwhile.
  Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  if (pidfd.fd < 0) {
    if (errno == ESRCH) return {};
    return fail(ErrPreviousVersionStopFailed);
  }
  if (!alive(pidfd.fd)) return {};
  const std::string program = program_of(pid);
  if (!alive(pidfd.fd)) return {};
  if (!program.ends_with("/morvalix-" + name)) return fail(ErrPreviousVersionUnmanaged);
  // Each service leads its group; the group is signalled only while its
  // leader is known to be the process just checked.
  if (::kill(-pid, SIGTERM) != 0) {
    if (errno == ESRCH) return {};
    return fail(ErrPreviousVersionStopFailed);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (group_gone(pid)) return {};
    std::this_thread::sleep_for(kCheck);
  }
  if (!force) return fail(ErrUpdateStopTimeout);
  if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) return fail(ErrPreviousVersionStopFailed);
  return {};
}

namespace {

// Whether a live pid runs the instance's own "morvalix-<name>" program; a
// pid already gone passes (there is nothing to stop).
bool ours_or_gone(pid_t pid, bool managed, const std::string& name) {
  if (!managed || pid <= 1) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  return program_of(pid).ends_with("/morvalix-" + name);
}

}  // namespace

Result<void> stop_pair(const health::Health& answer, bool force) {
  // Both are checked before either is signalled: a pair that is not the
  // instance's own is refused whole, its runner left running too.
  if ((answer.runner && !ours_or_gone(static_cast<pid_t>(answer.runner->pid), answer.runner->managed, "runner")) ||
      !ours_or_gone(static_cast<pid_t>(answer.server.pid), answer.server.managed, "server")) {
    return fail(ErrPreviousVersionUnmanaged);
  }
  if (answer.runner) {
    if (auto r = stop_old(static_cast<pid_t>(answer.runner->pid), answer.runner->managed, "runner", force); !r) return r;
  }
  if (auto r = stop_old(static_cast<pid_t>(answer.server.pid), answer.server.managed, "server", force); !r) return r;
  const auto deadline = std::chrono::steady_clock::now() + kServerGone;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) return fail(ErrPreviousVersionRunning);
    if (!health::health()) return {};
    std::this_thread::sleep_for(kCheck);
  }
}

}  // namespace morvalix::desktop::lifecycle::upgrade
