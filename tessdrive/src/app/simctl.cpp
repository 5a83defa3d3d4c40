/*
 * Runs a command as a child process and turns its end into a Result. run_tool() gives the child
 * pipes for its input and its messages, then one poll loop feeds the first, drains the second and
 * watches for the exit, all under a single deadline. Simctl::run() puts that in a callable,
 * together with the lookups before it and the clipboard wait after it, and hands it to
 * DeviceStore::off_loop(), since each part may block. A tool that failed comes back as a refusal,
 * while other errors are thrown.
 */
#include "tessdrive/src/app/simctl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "tessdrive/src/app/device_store.h"

extern char** environ;

namespace morvalix::tessdrive::app {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none, so that the early returns in run_tool() close whatever
// pipe ends are still open.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads errno when called, so it must come before cleanup such as end(), which can overwrite it.
Error sys_error(std::string_view what) {
  return Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Drops the inherited entries that `extra` names and appends `extra` at the end, so a name in both
// appears with the new value only.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    bool replaced = false;
    for (const auto& x : extra) {
      // The '=' stays in the compared prefix: "PATH=/x" gives "PATH=", which matches
      // "PATH=/usr/bin" but not "PATHEXT=1".
      const auto name = std::string_view(x).substr(0, x.find('=') + 1);
      if (v.substr(0, name.size()) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Whatever the tool's stderr pipe holds now, to the helper's stream.
void copy_available(int from, int to) {
  char buf[4096];
  while (true) {
    const ssize_t got = ::read(from, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Stops at end of file and at EAGAIN alike. `from` must therefore be non-blocking, or the read
    // after the last byte would wait for more.
    if (got <= 0) return;
    (void)!::write(to, buf, static_cast<std::size_t>(got));
  }
}

// Kills the tool and reaps it.
void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// The child is reaped on every path once it has started: by end() on errors and at the limit,
// otherwise by the waitpid() after the loop.
Result<void> run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      const std::optional<std::string>& input, std::chrono::milliseconds limit, int diagnostics_fd) {
  if (argv.empty()) return std::unexpected(Error("no tool to run"));
  int in[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(sys_error("pipe"));
  // Owned before the second pipe2(), so a failure there closes the first pair.
  Fd in_read(in[0]), in_write(in[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(sys_error("pipe"));
  Fd err_read(err[0]), err_write(err[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so the tool keeps these as 0 and 2 while the O_CLOEXEC
  // originals vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask, so that signals blocked in the calling thread are not blocked in the tool.
  posix_spawnattr_setsigmask(&attr, &none);
  // The helper ignores SIGPIPE; the tool gets the default back.
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<char*> args;
  // The array borrows the strings of `argv`, as `envp` borrows those of `env`; both must stay
  // unchanged until the spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto env = environment_with(environment);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copies of the child's ends have to go: with a reader still open here, writing to
  // a tool that has exited would never give EPIPE.
  in_read.reset();
  err_write.reset();
  if (rc != 0) {
    // posix_spawnp() returns its error number, while sys_error() looks in errno.
    errno = rc;
    return std::unexpected(sys_error(fmt::format("start {}", argv[0])));
  }
  // A pidfd turns readable when the process exits, which lets one poll() wait for the exit and the
  // pipes together.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (exited.fd < 0) {
    auto e = sys_error("pidfd_open");
    end(pid);
    return std::unexpected(std::move(e));
  }
  ::fcntl(in_write.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.fd, F_SETFL, O_NONBLOCK);

  // Fixed once, so interrupted or repeated polls do not extend the limit.
  const auto deadline = Clock::now() + limit;
  std::string_view left = input ? std::string_view(*input) : std::string_view();
  // Without input the pipe closes at once, and the tool reads end of file instead of waiting.
  if (left.empty()) in_write.reset();
  bool timed_out = false;
  while (true) {
    pollfd fds[3] = {{exited.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}, {in_write.fd, POLLOUT, 0}};
    // Rounded up, so 0.4 ms left polls for 1 ms; zero or less means the deadline has passed.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (wait <= 0) {
      timed_out = true;
      break;
    }
    const int n = ::poll(fds, in_write.fd >= 0 ? 3 : 2, static_cast<int>(wait));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = sys_error("poll");
      end(pid);
      return std::unexpected(std::move(e));
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) copy_available(err_read.fd, diagnostics_fd);
    if (in_write.fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t put = ::write(in_write.fd, left.data(), left.size());
      if (put < 0 && errno == EPIPE) {
        // The tool closed its input, or exited, before taking all of it:
        // its choice, which its exit status reports.
        in_write.reset();
        continue;
      }
      if (put < 0 && errno != EAGAIN && errno != EINTR) {
        auto e = sys_error(fmt::format("write to {}", argv[0]));
        end(pid);
        return std::unexpected(std::move(e));
      }
      // A non-blocking write may take only part: 65536 of 300000 bytes leaves 234464 for later
      // passes. EAGAIN and EINTR leave `left` as it was.
      if (put > 0) left.remove_prefix(static_cast<std::size_t>(put));
      // The field becomes -1 before the result of close() is known, so the destructor cannot close
      // the same number again.
      if (left.empty() && ::close(std::exchange(in_write.fd, -1)) != 0) {
        auto e = sys_error(fmt::format("close the input of {}", argv[0]));
        end(pid);
        return std::unexpected(std::move(e));
      }
    }
    if ((fds[0].revents & POLLIN) != 0) break;
  }
  if (timed_out) {
    end(pid);
    copy_available(err_read.fd, diagnostics_fd);
    return std::unexpected(Error(ErrToolFailed).wrap(fmt::format("{} did not exit within {} ms", argv[0], limit.count())));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // What the tool wrote before it exited; a child it left behind may keep
  // the pipe open, so nothing more is waited for.
  copy_available(err_read.fd, diagnostics_fd);
  // WEXITSTATUS means something only after a normal exit; a tool ended by a signal is reported as
  // -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(Error(ErrToolFailed).wrap(
        fmt::format("{} exited with status {}", argv[0], WIFEXITED(status) ? WEXITSTATUS(status) : -1)));
  }
  return {};
}

Simctl::Simctl(Environment environment, ClipboardOwner owner, int diagnostics_fd, std::chrono::milliseconds limit,
               std::vector<std::string> pbcopy)
    : environment_(std::move(environment)), owner_(std::move(owner)), diagnostics_fd_(diagnostics_fd), limit_(limit),
      pbcopy_(std::move(pbcopy)) {}

boost::asio::awaitable<core::RPCResult<void>> Simctl::run(std::vector<std::string> args,
                                                          std::optional<std::string> input) {
  if (args.size() != 2 || args[0] != "pbcopy") {
    throw std::runtime_error(fmt::format("simctl {}: not a known use", args.empty() ? "" : args[0]));
  }
  // Shared because the callable is moved away: it sets the flag on the worker, and the coroutine
  // reads it after the co_await.
  auto failed = std::make_shared<bool>(false);
  // A named callable: GCC 12 destroys a lambda temporary inside co_await twice.
  std::function<Result<void>()> call = [this, failed, udid = args[1], input = std::move(input)]() -> Result<void> {
    auto env = environment_(udid);
    if (!env) return std::unexpected(env.error());
    std::optional<std::uint32_t> before;
    if (owner_) {
      // A failed query leaves `before` empty, which skips the wait below but still runs the tool.
      if (auto o = owner_(udid)) before = *o;
    }
    auto ran = run_tool(pbcopy_, *env, input, limit_, diagnostics_fd_);
    if (ran && before) {
      const auto until = Clock::now() + std::chrono::milliseconds(2000);
      while (Clock::now() < until) {
        auto now = owner_(udid);
        // Ends on a changed owner or a failed query: with 7 before, another 7 sleeps 5 ms and a 9
        // stops. Running out of time is no failure either, as `ran` is returned unchanged.
        if (!now || *now != *before) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (!ran && ran.error().is(ErrToolFailed)) {
      *failed = true;
      const std::string line = ran.error().message() + "\n";
      (void)!::write(diagnostics_fd_, line.data(), line.size());
    }
    return ran;
  };
  auto done = co_await DeviceStore::off_loop(std::move(call));
  if (done) co_return core::RPCResult<void>{};
  if (*failed) co_return core::refuse(core::HelperCode::operationFailed);
  throw std::runtime_error(done.error().message());
}

}  // namespace morvalix::tessdrive::app
