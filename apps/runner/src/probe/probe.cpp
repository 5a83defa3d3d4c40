/*
 * Finds command-line tools on PATH or through an override variable, runs them under a time limit
 * and returns their cleaned output. The work happens in capture_streams_blocking, which starts the
 * tool in its own process group, reads both output pipes and reaps it; the coroutine versions hand
 * that call to a blocking thread. Running groups are kept in one registry behind a mutex, so
 * stop_all can kill them and refuse new ones. A group must leave the registry before its leader is
 * reaped, because its id may be reused afterwards.
 */
#include "apps/runner/src/probe/probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <functional>
#include <optional>
#include <stop_token>

#include "apps/runner/src/blocking/blocking.h"
#include "common/text/text.h"

extern char** environ;

namespace morvalix::runner::probe {

namespace asio = boost::asio;

// The subject is a bare tool name for not_found, but the whole command line for failures of a
// started probe.
std::string ProbeError::text() const {
  switch (kind) {
    case Kind::not_found:
      return subject + " not found on PATH";
    case Kind::timed_out:
      return subject + " timed out";
    case Kind::failed:
      return subject + " failed: " + detail;
  }
  return subject;
}

namespace {

bool valid_env(const char* v) { return v != nullptr && text::valid_utf8(v); }

// stat follows links, so a link counts by its target; the regular-file test keeps out directories,
// which carry execute bits too.
bool executable_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string system_text(int err) { return std::strerror(err); }

// Reads what is ready on fd into out; false at end of stream or on error.
bool drain(int fd, std::string& out, int& read_error) {
  char buf[8192];
  // One read per poll wake-up: the pipes are in blocking mode, so a second read could hang with
  // nothing left to fetch.
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // The stream is still open here, so the caller polls again. A read of 0 is the end of the stream
  // and leaves read_error untouched.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n < 0) read_error = errno;
  return false;
}

struct Groups {
  std::mutex mu;
  std::set<int> live;
  bool stopped = false;
};
Groups& groups() {
  static Groups g;
  return g;
}

}  // namespace

std::optional<Tracked> track(int pgid) {
  auto& g = groups();
  std::lock_guard lock(g.mu);
  // Checked under the same lock as the insert: a group is either seen by stop_all or refused here.
  // Zero is refused because kill with 0 would signal the runner's own group.
  if (g.stopped || pgid <= 0) return std::nullopt;
  g.live.insert(pgid);
  return Tracked(pgid);
}

void Tracked::release() {
  if (pgid_ <= 0) return;
  auto& g = groups();
  std::lock_guard lock(g.mu);
  g.live.erase(pgid_);
  // Makes a second call, such as the destructor's, do nothing.
  pgid_ = 0;
}

Tracked::~Tracked() { release(); }

void stop_all() {
  auto& g = groups();
  std::lock_guard lock(g.mu);
  // Nothing here clears it again; from now on track refuses and probes return the stopping detail.
  g.stopped = true;
  // The owners still reap their children; the kill only ends the wait.
  for (int pgid : g.live) ::kill(-pgid, SIGKILL);
}

bool stopped() {
  auto& g = groups();
  std::lock_guard lock(g.mu);
  return g.stopped;
}

ProbeResult<std::string> locate(const std::string& name, const char* override_var) {
  if (override_var != nullptr) {
    const char* v = std::getenv(override_var);
    // The override is returned as given, without a look at the file; a bad path shows up when it
    // is spawned.
    if (valid_env(v)) return std::string(v);
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  // With PATH "/a::/b" and name x this tries /a/x, ./x and /b/x in turn. The last entry has no
  // colon after it, and substr then takes the rest.
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry is the current directory, as the shell reads PATH.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(ProbeError{ProbeError::Kind::not_found, name, {}});
}

ProbeResult<std::string> locate(const ToolSpec& spec) {
  // Needs at least one command. A valid override settles it in this first call; otherwise the
  // names are tried in order, and on failure the error names the last one.
  ProbeResult<std::string> last = locate(spec.commands.front(), spec.bin_env);
  for (std::size_t i = 1; !last && i < spec.commands.size(); ++i) last = locate(spec.commands[i], spec.bin_env);
  return last;
}

// For messages only: arguments are joined without quoting.
std::string describe_command(const std::string& program, const std::vector<std::string>& args) {
  std::string d = program + " ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) d += ' ';
    d += args[i];
  }
  return d;
}

std::string clean_output(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    auto r = text::decode_rune(raw, i);
    text::append_utf8(out, r.valid ? r.cp : U'\uFFFD');
    // A bad byte is replaced alone and decoding resumes at the next one: bytes 61 FF 62 become a,
    // U+FFFD, b.
    i += static_cast<std::size_t>(r.valid ? r.len : 1);
  }
  return std::string(text::trim_space(out));
}

ProbeResult<Streams> capture_streams_blocking(const std::string& program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit, const std::string& cwd,
                                              const CaptureExtra& extra) {
  const std::string desc = describe_command(program, args);
  auto failed = [&](std::string detail) {
    return std::unexpected(ProbeError{ProbeError::Kind::failed, desc, std::move(detail)});
  };
  // One deadline covers both the reading and the wait for exit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A probe on a blocking thread ends with that thread's context.
  const std::stop_token owner_stop = blocking::current_stop();
  auto stopping = [&] { return stopped() || owner_stop.stop_requested(); };
  if (stopping()) return failed(std::string(kStoppingDetail));
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the write ends out of children spawned by other threads, which would hold
  // off the end of the stream; dup2 clears the flag on the copies at 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return failed(system_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return failed(system_text(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order added, so the pipes are copied to 1 and 2 before everything from
  // 3 up is closed. Standard input is empty, so a tool that reads it does not wait.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // Nothing else of the runner's: its sockets are not close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so a timed-out tool is killed with its children.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Zero makes the child's own pid the group id, which is why kill(-pid) reaches the group.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The runner's environment, each added variable in place of its own.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    const auto name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : extra.env) replaced = replaced || k == name;
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [k, v] : extra.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, since its growth would move short strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  // The parent's write ends are closed below on success and failure alike; left open, they would
  // keep the reads from ever seeing the end.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return failed(system_text(rc));
  }
  auto tracked = track(pid);
  // The stop came after the first check, so stop_all never saw this group. The child is still
  // reaped below.
  if (!tracked) ::kill(-pid, SIGKILL);
  // Ended before the leader is reaped, like the tracking, so it never
  // signals a group id handed out again.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  // Runs at once if the stop was already requested. Resetting it waits for a callback running on
  // another thread, so no kill can follow the reset.
  on_stop.emplace(owner_stop, std::function<void()>([pid] { ::kill(-pid, SIGKILL); }));
  Streams s;
  int read_error = 0;
  bool out_open = true, err_open = true, timed_out = false;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // poll skips an entry whose descriptor is -1, which drops a finished stream.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      read_error = errno;
      break;
    }
    if (n <= 0) continue;
    // Any event counts, not just POLLIN: a hang-up without data must be read too, or the loop
    // would spin.
    if (out_open && fds[0].revents) out_open = drain(out_pipe[0], s.out, read_error);
    if (err_open && fds[1].revents) err_open = drain(err_pipe[0], s.err, read_error);
    if (read_error) break;
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  bool reaped = false;
  if (!timed_out && !read_error) {
    while (true) {
      // Looked at without reaping: the group id stays ours until the leader
      // is reaped, so tracking ends first.
      siginfo_t info{};
      // With WNOHANG a child still running also gives 0, so the zeroed si_pid tells the two apart.
      const int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (w == 0 && info.si_pid == pid) {
        if (tracked) tracked->release();
        on_stop.reset();
        reaped = ::waitpid(pid, &status, 0) == pid;
        break;
      }
      if (w < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Reached after a timeout, a read error or a failed waitid. The release and the reset again come
  // before the reaping.
  if (!reaped) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    if (tracked) tracked->release();
    on_stop.reset();
    ::waitpid(pid, &status, 0);
  }
  // Tested first, because a tool killed by the stop would otherwise be reported as an ordinary
  // failure.
  if (!tracked || stopping()) return failed(std::string(kStoppingDetail));
  if (timed_out) return std::unexpected(ProbeError{ProbeError::Kind::timed_out, desc, {}});
  if (read_error) return failed(system_text(read_error));
  if ((WIFEXITED(status) && WEXITSTATUS(status) == 0) || (extra.any_exit && (WIFEXITED(status) || WIFSIGNALED(status)))) {
    return Streams{clean_output(s.out), clean_output(s.err)};
  }
  // Exit code 2 reads "exit Some(2)"; death by a signal has no code and reads "exit None".
  if (WIFEXITED(status)) return failed("exit Some(" + std::to_string(WEXITSTATUS(status)) + ")");
  return failed("exit None");
}

asio::awaitable<ProbeResult<Streams>> capture_streams(std::string program, std::vector<std::string> args,
                                                      std::chrono::milliseconds limit, std::string cwd,
                                                      CaptureExtra extra) {
  auto capturing = blocking::run<ProbeResult<Streams>>(
      [program = std::move(program), args = std::move(args), limit, cwd = std::move(cwd), extra = std::move(extra)] {
        return capture_streams_blocking(program, args, limit, cwd, extra);
      });
  co_return co_await std::move(capturing);
}

ProbeResult<BinaryInfo> binary(const std::string& name, const char* override_var, std::chrono::milliseconds limit) {
  auto path = locate(name, override_var);
  if (!path) return std::unexpected(path.error());
  auto r = capture_streams_blocking(*path, {"--version"}, limit);
  if (!r) return std::unexpected(r.error());
  // Keeps the first line, or everything when there is no newline; the output is already trimmed,
  // so it does not start with a blank line.
  std::string version = r->out.substr(0, r->out.find('\n'));
  return BinaryInfo{std::move(*path), std::move(version)};
}

std::string binary_line(const std::string& name, const ProbeResult<BinaryInfo>& info) {
  if (!info) return info.error().text();
  return name + " " + info->version + " (" + info->path + ")";
}

asio::awaitable<ProbeResult<std::string>> capture(std::string program, std::vector<std::string> args) {
  // Named first: GCC 12 destroys the temporaries of a co_await expression twice.
  auto capturing = capture_streams(std::move(program), std::move(args));
  auto r = co_await std::move(capturing);
  if (!r) co_return std::unexpected(r.error());
  // Standard error is dropped here.
  co_return std::move(r->out);
}

}  // namespace morvalix::runner::probe
