/*
 * Starts a process through posix_spawn, hands its output pipes to the caller and tracks its end
 * through waitpid. spawn() fills a Child with the pid and the read ends; exited() and wait() store
 * the wait status once, and later calls answer from that copy. Both stop functions signal the
 * negative pid, which works because spawn() made the child a group leader, and then poll exited()
 * until a deadline. Destroying a Child closes its pipes but neither signals nor reaps the process.
 */
#include "apps/desktop/src/lifecycle/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

extern char** environ;

namespace morvalix::desktop::lifecycle::process {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);

// Resetting to -1 makes a second close a no-op, so cleanup and close_pipes can run on descriptors
// that were never opened or were handed over.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Actions {
  posix_spawn_file_actions_t a;
  Actions() { posix_spawn_file_actions_init(&a); }
  ~Actions() { posix_spawn_file_actions_destroy(&a); }
};

struct Attr {
  posix_spawnattr_t a;
  Attr() { posix_spawnattr_init(&a); }
  ~Attr() { posix_spawnattr_destroy(&a); }
};

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)), err_(std::exchange(o.err_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    close_pipes();
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { close_pipes(); }

int Child::take_out() { return std::exchange(out_, -1); }
int Child::take_err() { return std::exchange(err_, -1); }

void Child::close_pipes() {
  close_fd(out_);
  close_fd(err_);
}

Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& argv, const Env& env,
                           Stream out, Stream err) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };
  if (out == Stream::pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno_error("pipe", errno));
  if (err == Stream::pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, because the closes in cleanup may overwrite errno.
    const int e = errno;
    cleanup();
    return fail(errno_error("pipe", e));
  }
  Actions actions;
  auto route = [&](Stream s, int pipe_w, int target) {
    if (s == Stream::pipe) {
      // dup2 leaves the target without close-on-exec, so the child keeps only the copy on 1 or 2,
      // while the original pipe ends close at exec.
      posix_spawn_file_actions_adddup2(&actions.a, pipe_w, target);
    } else {
      posix_spawn_file_actions_addopen(&actions.a, target, "/dev/null", O_WRONLY, 0);
    }
  };
  route(out, out_pipe[1], STDOUT_FILENO);
  route(err, err_pipe[1], STDERR_FILENO);

  Attr attr;
  sigset_t defaults;
  sigfillset(&defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr.a, &defaults);
  posix_spawnattr_setsigmask(&attr.a, &empty);
  // Group 0 means the child's own pid becomes its group id.
  posix_spawnattr_setpgroup(&attr.a, 0);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> pairs;
  pairs.reserve(env.size());
  for (const auto& [k, v] : env) pairs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken once pairs is complete, since a growing vector would move its strings
  // and leave them dangling.
  for (auto& p : pairs) envp.push_back(p.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and takes program as a path
  // without searching PATH.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions.a, &attr.a, args.data(), envp.data());
  if (rc != 0) {
    cleanup();
    return fail(errno_error("spawn " + program, rc));
  }
  // The parent must drop its write ends, or a reader of the pipe would never see the end of the
  // output.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  Child c;
  c.pid_ = pid;
  c.out_ = out_pipe[0];
  c.err_ = err_pipe[0];
  return c;
}

Result<bool> Child::exited() {
  if (status_) return true;
  // A pid of -1, as in a default or moved-from Child, would make waitpid reap any child of the
  // desktop.
  if (pid_ <= 0) return fail(std::string("no child"));
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(errno_error("waitpid", errno));
  if (r == 0) return false;
  status_ = st;
  return true;
}

void Child::wait() {
  if (status_ || pid_ <= 0) return;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // A failed waitpid is stored as -1, so status_ is set either way and later calls do not wait
  // again.
  status_ = r == pid_ ? st : -1;
}

void stop(Child& child, std::chrono::milliseconds grace) {
  // Negating -1 would signal process 1, and 0 would signal the desktop's own group.
  if (child.pid() <= 0) return;
  ::kill(-child.pid(), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    auto done = child.exited();
    // An error from exited() counts as still running here, so the loop goes on to the deadline and
    // then to SIGKILL.
    if (done && *done) return;
    std::this_thread::sleep_for(kPoll);
  }
  ::kill(-child.pid(), SIGKILL);
  if (auto done = child.exited(); done && *done) return;
  ::kill(child.pid(), SIGKILL);
  child.wait();
}

Result<void> stop_gracefully(Child& child, std::chrono::milliseconds limit) {
  auto done = child.exited();
  // Unlike stop(), an unreadable status ends the attempt at once, and a Child without a process
  // ends here before any signal is sent.
  if (!done) return fail(ErrUpdateStopFailed);
  if (*done) return {};
  if (::kill(-child.pid(), SIGTERM) != 0) return fail(ErrUpdateStopFailed);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    done = child.exited();
    if (!done) return fail(ErrUpdateStopFailed);
    if (*done) return {};
    std::this_thread::sleep_for(kPoll);
  }
  return fail(ErrUpdateStopTimeout);
}

Env own_environment() {
  Env env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    // Entries without a name are dropped. The split is at the first '=', so "A=b=c" gives A the
    // value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    env.insert_or_assign(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

}  // namespace morvalix::desktop::lifecycle::process
