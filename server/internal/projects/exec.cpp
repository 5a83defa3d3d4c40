#include "server/internal/projects/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/fs/fs.h"
#include "common/text/text.h"

extern char** environ;

namespace morvalix::projects {
namespace {

using Clock = std::chrono::steady_clock;
using fs::Fd;

Result<void> exit_cause(int wstatus) {
  if (WIFEXITED(wstatus)) {
    int code = WEXITSTATUS(wstatus);
    if (code == 0) return {};
    return fail(Error("exit status " + std::to_string(code)).with_code(code));
  }
  if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    std::string name = sig == SIGKILL ? "killed" : ::strsignal(sig);
    return fail(Error("signal: " + name).with_code(128 + sig));
  }
  return fail(Error("wait: unexpected status"));
}

int poll_timeout_ms(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left < 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60'000));
}

// Reads what is there, keeping at most `keep` bytes in `into` and noting in
// *cut (when given) that more came. What comes beyond is read and dropped;
// with `hand_back`, a full `into` returns at once, one buffer later, so that
// the caller's loop can end the call. False once the pipe reached its end or
// failed.
bool drain(Fd& fd, std::string& into, std::size_t keep, bool* cut = nullptr, bool hand_back = false) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      const std::size_t room = keep - std::min(keep, into.size());
      if (got > room && cut != nullptr) *cut = true;
      into.append(buf, std::min(got, room));
      if (hand_back && into.size() >= keep) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    fd = Fd();
    return false;
  }
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

ExecResult run_program(std::stop_token stop, std::chrono::nanoseconds limit, const ExecRequest& req) {
  ExecResult res;
  const auto deadline = Clock::now() + limit;
  auto ended = [&]() -> Error { return stop.stop_requested() ? Error(ErrCanceled) : Error(ErrDeadlineExceeded); };
  if (stop.stop_requested() || limit <= std::chrono::nanoseconds::zero()) {
    res.status = fail(ended());
    return res;
  }

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    res.status = fail(errno_error("pipe", errno));
    return res;
  }
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    res.status = fail(errno_error("pipe", errno));
    return res;
  }
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) {
    res.status = fail(errno_error("open /dev/null", errno));
    return res;
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    res.status = fail(errno_error("eventfd", errno));
    return res;
  }

  // Own session: a kill at the limit reaches every helper the program started.
  SessionSpawn sa;
  // Only the three standard descriptors reach the child, whatever the server
  // has open without close-on-exec.
  posix_spawn_file_actions_adddup2(&sa.actions, null_in.get(), 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions, err_w.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (!req.dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, req.dir.c_str());

  auto argv = ExecList(&req.program, req.args);
  auto envp = ExecList(nullptr, req.env);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, req.program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) {
    res.status = fail(errno_error("exec: " + text::quote(req.program), rc));
    return res;
  }
  out_w = Fd();
  err_w = Fd();
  null_in = Fd();
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::stop_callback on_stop(stop, [&wake] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  });

  // One byte past a bound tells an output at the bound from one beyond it.
  // Failing past the bound takes one byte more than it to know the bound was
  // passed, and keeps standard error within it too.
  const bool fail_past = req.max_out != 0 && req.past_max == PastMax::fail;
  const std::size_t out_keep =
      req.max_out == 0 ? std::string::npos : (fail_past ? req.max_out + 1 : req.max_out);
  const std::size_t err_keep = fail_past ? req.max_out : std::string::npos;

  bool exited = false;
  bool status_lost = false;
  int wstatus = 0;
  Clock::time_point drain_until{};
  auto reap = [&](int flags) {
    pid_t r;
    do {
      r = ::waitpid(pid, &wstatus, flags);
    } while (r < 0 && errno == EINTR);
    // ECHILD: something else reaped it (SIGCHLD ignored); it has ended all the same.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      exited = true;
      status_lost = r < 0;
      drain_until = Clock::now() + kOutputDrain;
    }
  };

  for (;;) {
    if (exited && !out_r && !err_r) break;
    if (stop.stop_requested() || Clock::now() >= deadline) {
      if (!exited) {
        ::kill(-pid, SIGKILL);
        reap(0);
      }
      res.out.clear();
      res.err.clear();
      res.status = fail(ended());
      return res;
    }
    if (exited && Clock::now() >= drain_until) break;

    pollfd fds[4];
    int n = 0;
    int i_out = -1, i_err = -1, i_pid = -1;
    if (out_r) {
      i_out = n;
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r) {
      i_err = n;
      fds[n++] = {err_r.get(), POLLIN, 0};
    }
    if (!exited && pidfd) {
      i_pid = n;
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    fds[n++] = {wake.get(), POLLIN, 0};
    auto until = exited ? std::min(deadline, drain_until) : deadline;
    int timeout = poll_timeout_ms(until);
    // Without a pidfd the exit is noticed by polling waitpid.
    if (!exited && !pidfd) timeout = std::min(timeout, 20);
    int pr = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      if (!exited) reap(0);
      res.status = fail(errno_error("poll", errno));
      return res;
    }
    if (i_out >= 0 && fds[i_out].revents != 0) drain(out_r, res.out, out_keep, &res.out_cut, fail_past);
    if (i_err >= 0 && fds[i_err].revents != 0) drain(err_r, res.err, err_keep, nullptr, fail_past);
    if (fail_past && res.out.size() > req.max_out) {
      if (!exited) {
        ::kill(-pid, SIGKILL);
        reap(0);
      }
      res.out.clear();
      res.err.clear();
      res.out_cut = false;
      res.status = fail(ErrOutputLimit);
      return res;
    }
    if (!exited && (!pidfd || (i_pid >= 0 && fds[i_pid].revents != 0))) reap(WNOHANG);
  }

  res.status = status_lost ? fail(Error("wait: exit status lost")) : exit_cause(wstatus);
  if (res.status && (out_r || err_r)) {
    // The program ended but something it started still holds the output:
    // what was read may be cut short, so it does not count as success.
    res.status = fail(Error("output still open " + std::to_string(kOutputDrain.count()) + "s after exit"));
  }
  return res;
}

}  // namespace morvalix::projects
