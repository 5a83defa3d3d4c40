#include "apps/desktop/src/terminal/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <set>
#include <vector>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace morvalix::desktop::terminal {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

Error invalid(std::string detail) { return Error(std::move(detail)).also(ErrInvalid); }
Error spawn_failed(std::string detail) { return Error(std::move(detail)).also(ErrSpawnFailed); }

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The process groups of session sid, read from /proc (the shell's own group
// is always among them).
std::set<pid_t> session_groups(pid_t sid) {
  std::set<pid_t> out{sid};
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // The command name may hold anything, parentheses included: the fields
    // follow the last ')'.
    const char* close = nullptr;
    for (const char* p = buf; *p; ++p) {
      if (*p == ')') close = p;
    }
    if (!close) continue;
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) continue;
    if (session == sid && pgrp > 0) out.insert(pgrp);
  }
  ::closedir(d);
  return out;
}

// The child's side between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_shell(int slave, int report, const char* cwd, const char* program, char* const argv[],
                               char* const envp[]) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  int err = 0;
  if (login_tty(slave) != 0) {
    err = errno;
  } else if (::chdir(cwd) != 0) {
    err = errno;
  } else {
    // Nothing of the desktop's reaches the shell: every other descriptor
    // closes at the exec (the report pipe with them, telling the parent the
    // exec happened).
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      const long max = ::sysconf(_SC_OPEN_MAX);
      for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) {
        if (fd != report) ::close(fd);
      }
    }
    ::execve(program, argv, envp);
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

// An eventfd the views ring when they have room again.
class Wake {
 public:
  Wake() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Wake() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  int fd() const { return fd_; }
  void ring() const {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  void clear() const {
    std::uint64_t n = 0;
    (void)!::read(fd_, &n, sizeof n);
  }

 private:
  int fd_;
};

Result<std::unique_ptr<Session>> Session::start(std::string id, const std::string& program, const Start& plan,
                                                const std::string& cwd, Size size, Clock clock,
                                                std::function<void()> on_exit) {
  if (size.cols == 0 || size.rows == 0) return fail(invalid("the size must be at least 1x1"));
  std::unique_ptr<Session> s(new Session(std::move(id), std::move(clock)));
  s->on_exit_ = std::move(on_exit);
  s->cwd_ = cwd;
  s->base_ = size;
  s->applied_ = size;
  s->wake_ = std::make_shared<Wake>();
  if (s->wake_->fd() < 0) return fail(spawn_failed(errno_error("eventfd", errno).message()));

  // The master is close-on-exec from its first moment, so that no service
  // or other terminal started meanwhile on another thread inherits it.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return fail(spawn_failed(errno_error("open terminal", errno).message()));
  s->master_ = master;
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    return fail(spawn_failed(errno_error("open terminal", errno).message()));
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail(spawn_failed(errno_error("open terminal", errno).message()));
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  ::ioctl(slave, TIOCSWINSZ, &ws);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(slave);
    return fail(spawn_failed(errno_error("spawn", e).message()));
  }

  // Everything the child needs is made before the fork.
  std::vector<std::string> env_text;
  env_text.reserve(plan.env.size());
  for (const auto& [k, v] : plan.env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv;
  for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) become_shell(slave, report[1], cwd.c_str(), program.c_str(), argv.data(), envp.data());
  const int fork_errno = errno;
  ::close(slave);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail(spawn_failed(errno_error("spawn", fork_errno).message()));
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return fail(spawn_failed(errno_error("start " + program, child_errno).message()));
  }
  s->pid_ = pid;
  s->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  try {
    s->reader_ = std::thread([raw = s.get()] { raw->read_loop(); });
  } catch (const std::system_error& e) {
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    s->reaped_ = true;
    return fail(spawn_failed(std::string("reader thread: ") + e.what()));
  }
  return s;
}

Session::~Session() {
  {
    std::lock_guard lock(mu_);
    if (!reaped_ && pid_ > 0) {
      for (pid_t g : session_groups(pid_)) ::killpg(g, SIGKILL);
    }
  }
  join();
  if (pidfd_ >= 0) ::close(pidfd_);
  if (master_ >= 0) ::close(master_);
}

void Session::join() {
  std::lock_guard lock(join_mu_);
  if (reader_.joinable()) reader_.join();
}

void Session::reap() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  code_ = r == pid_ ? exit_code(st) : -1;
  reaped_ = true;
}

void Session::read_loop() {
  std::string carry;
  std::vector<char> buf(kReadChunk);
  Marks marks;
  bool master_open = true;
  bool exited = false;
  auto take = [&](std::string_view bytes) {
    std::string joined;
    if (!carry.empty()) {
      joined = carry;
      joined.append(bytes);
      bytes = joined;
    }
    const std::size_t whole = complete_prefix(bytes);
    std::string rest(bytes.substr(whole));
    bytes = bytes.substr(0, whole);
    if (!bytes.empty()) deliver(bytes, marks.feed(bytes));
    carry = std::move(rest);
  };
  // Reads what the master holds now, a read buffer's worth per event (the
  // terminal gives a few KiB a read); false once it has nothing more to
  // give. heed_room: stops early when a view has no room left; otherwise
  // stops after kReplayLimit, which a held view's backlog still has room for.
  auto drain = [&](bool heed_room) -> bool {
    std::size_t filled = 0;
    std::size_t budget = kReplayLimit;
    bool open = true;
    while (heed_room || budget > 0) {
      const ssize_t n = ::read(master_, buf.data() + filled, buf.size() - filled);
      if (n > 0) {
        filled += static_cast<std::size_t>(n);
        budget -= std::min(budget, static_cast<std::size_t>(n));
        if (filled < buf.size() && (heed_room || budget > 0)) continue;
        take(std::string_view(buf.data(), filled));
        filled = 0;
        if (heed_room && !room()) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // EIO: no process holds the terminal any more.
      open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      break;
    }
    if (filled > 0) take(std::string_view(buf.data(), filled));
    return open;
  };
  while (!exited) {
    // While a view has no room the terminal is not read: what the program
    // writes waits in it, and the program with it.
    const bool held = master_open && !room();
    pollfd fds[3];
    nfds_t count = 0;
    const int at_master = master_open && !held ? static_cast<int>(count++) : -1;
    if (at_master >= 0) fds[at_master] = {master_, POLLIN, 0};
    const int at_pid = pidfd_ >= 0 ? static_cast<int>(count++) : -1;
    if (at_pid >= 0) fds[at_pid] = {pidfd_, POLLIN, 0};
    const int at_wake = held ? static_cast<int>(count++) : -1;
    if (at_wake >= 0) fds[at_wake] = {wake_->fd(), POLLIN, 0};
    // Without a pidfd (an old kernel) the shell's end is looked for every
    // 50 ms; a held reader asks its views again every kRoomCheck.
    int timeout = pidfd_ >= 0 ? -1 : 50;
    if (held) {
      const int check = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kRoomCheck).count());
      timeout = timeout < 0 ? check : std::min(timeout, check);
    }
    const int r = ::poll(count > 0 ? fds : nullptr, count, timeout);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      for (auto& f : fds) f.revents = 0;
    }
    if (at_wake >= 0 && (fds[at_wake].revents & POLLIN)) wake_->clear();
    if (at_master >= 0 && (fds[at_master].revents & (POLLIN | POLLHUP | POLLERR))) master_open = drain(true);
    bool ended = false;
    if (at_pid >= 0) {
      ended = (fds[at_pid].revents & POLLIN) != 0;
    } else {
      siginfo_t info{};
      ended = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }
    if (ended) {
      reap();
      // What the shell wrote before it ended is still in the terminal;
      // processes it left behind may keep it open and writing, so only what
      // is there now, up to a bound, and whether or not the views have room.
      if (master_open) drain(false);
      exited = true;
    }
  }
  if (!exited) {
    // The poll failed: the terminal cannot be read any more, so the shell goes.
    (void)kill_now();
    reap();
  }
  if (!carry.empty()) deliver(carry, {});
  {
    std::lock_guard lock(mu_);
    exit_sent_ = true;
    Event e;
    e.kind = Event::Kind::exit;
    e.id = id_;
    e.code = code_;
    broadcast(e);
    ended_.notify_all();
  }
  // Outside the lock: the hook may take a while (a request to the server).
  if (on_exit_) on_exit_();
}

void Session::deliver(std::string_view bytes, Marks::Change change) {
  std::lock_guard lock(mu_);
  replay_.append(bytes);
  Event out;
  out.kind = Event::Kind::output;
  out.id = id_;
  out.seq = ++seq_;
  out.data = bytes;
  broadcast(out);
  bool changed = false;
  if (change.cwd && *change.cwd != cwd_) {
    cwd_ = std::move(*change.cwd);
    changed = true;
  }
  if (change.busy && *change.busy != command_running_) {
    command_running_ = *change.busy;
    changed = true;
  }
  if (changed) {
    Event st;
    st.kind = Event::Kind::state;
    st.id = id_;
    st.cwd = cwd_;
    st.busy = command_running_;
    broadcast(st);
  }
}

bool Session::room() {
  std::lock_guard lock(mu_);
  if (main_ && !main_->has_room()) return false;
  for (auto& [name, v] : viewers_) {
    if (v.sink && !v.sink->has_room()) return false;
  }
  return true;
}

void Session::watch_room(EventSink& sink) {
  sink.on_room([wake = wake_] { wake->ring(); });
}

void Session::broadcast(const Event& e) {
  if (main_ && !main_->send(e)) main_.reset();
  for (auto& [name, v] : viewers_) {
    if (v.sink && !v.sink->send(e)) v.sink.reset();
  }
}

bool Session::greet(EventSink& sink) {
  const auto kept = replay_.view();
  if (!kept.empty()) {
    Event out;
    out.kind = Event::Kind::output;
    out.id = id_;
    out.seq = seq_;
    out.data = kept;
    if (!sink.send(out)) return false;
  }
  Event st;
  st.kind = Event::Kind::state;
  st.id = id_;
  st.cwd = cwd_;
  st.busy = command_running_;
  if (!sink.send(st)) return false;
  // The reader sent the exit when it ended; a view that comes later learns it here.
  if (exit_sent_) {
    Event ex;
    ex.kind = Event::Kind::exit;
    ex.id = id_;
    ex.code = code_;
    if (!sink.send(ex)) return false;
  }
  return true;
}

Info Session::info() const {
  std::lock_guard lock(mu_);
  return Info{id_, pid_, cwd_, applied_.cols, applied_.rows, !reaped_};
}

bool Session::running() const {
  std::lock_guard lock(mu_);
  return !reaped_;
}

bool Session::busy() const {
  std::lock_guard lock(mu_);
  if (reaped_) return false;
  if (last_input_ && clock_() - *last_input_ < kRecentInput) return true;
  // An agent CLI marks its own work (its hooks write the command marks).
  if (command_running_) return true;
  // The terminal's foreground group is the shell's own while it waits at
  // its prompt; anything else is a command it started.
  const pid_t fg = ::tcgetpgrp(master_);
  return fg > 0 && fg != pid_;
}

void Session::attach(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mu_);
  watch_room(*sink);
  main_ = greet(*sink) ? std::move(sink) : nullptr;
}

void Session::view(const std::string& viewer, std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mu_);
  watch_room(*sink);
  auto& v = viewers_[viewer];
  v.sink = greet(*sink) ? std::move(sink) : nullptr;
}

Result<void> Session::unview(const std::string& viewer) {
  std::lock_guard lock(mu_);
  if (viewers_.erase(viewer) == 0) return fail(invalid("no viewer " + viewer));
  if (holder_ == viewer) holder_.reset();
  apply_size();
  return {};
}

Result<void> Session::fit(const std::string& viewer) {
  std::lock_guard lock(mu_);
  if (!viewers_.contains(viewer)) return fail(invalid("no viewer " + viewer));
  holder_ = viewer;
  apply_size();
  return {};
}

Result<void> Session::release(const std::string& viewer) {
  std::lock_guard lock(mu_);
  if (!viewers_.contains(viewer)) return fail(invalid("no viewer " + viewer));
  if (holder_ == viewer) holder_.reset();
  apply_size();
  return {};
}

Result<void> Session::resize(Size size, std::string_view viewer) {
  if (size.cols == 0 || size.rows == 0) return fail(invalid("the size must be at least 1x1"));
  std::lock_guard lock(mu_);
  if (viewer.empty()) {
    base_ = size;
  } else {
    auto it = viewers_.find(std::string(viewer));
    if (it == viewers_.end()) return fail(invalid("no viewer " + std::string(viewer)));
    it->second.size = size;
  }
  apply_size();
  return {};
}

void Session::apply_size() {
  Size want = base_;
  if (holder_) {
    auto it = viewers_.find(*holder_);
    if (it != viewers_.end() && it->second.size) want = *it->second.size;
  }
  if (want == applied_ || reaped_) return;
  winsize ws{};
  ws.ws_col = want.cols;
  ws.ws_row = want.rows;
  // The kernel tells the foreground group with SIGWINCH.
  if (::ioctl(master_, TIOCSWINSZ, &ws) == 0) applied_ = want;
}

Result<void> Session::write(std::string_view data) {
  std::lock_guard wlock(write_mu_);
  {
    std::lock_guard lock(mu_);
    if (reaped_) return fail(invalid("the terminal has ended"));
    last_input_ = clock_();
  }
  const auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
  while (!data.empty()) {
    const ssize_t n = ::write(master_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(invalid(errno_error("write", errno).message()));
    // The shell is not reading: wait for room, within the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(invalid("write: the terminal takes no input"));
    pollfd p{master_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return {};
}

Result<void> Session::signal_session(int sig) {
  std::lock_guard lock(mu_);
  // Once reaped, the shell's number may belong to someone else.
  if (reaped_) return {};
  Result<void> out;
  for (pid_t g : session_groups(pid_)) {
    if (::killpg(g, sig) != 0 && errno != ESRCH && out) {
      out = fail(errno_error("signal terminal " + id_, errno));
    }
  }
  return out;
}

Result<void> Session::hangup() { return signal_session(SIGHUP); }
Result<void> Session::kill_now() { return signal_session(SIGKILL); }

bool Session::wait_exit(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  while (!exit_sent_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    ended_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kHangupCheck, deadline - now));
  }
  return true;
}

}  // namespace morvalix::desktop::terminal
