/*
 * Takes a verification command from its record to a running child. command() checks the record and
 * produces a Launch, spawn() turns that into a Child holding the reading ends of two channels, and
 * the caller then polls try_reap() and read_status(). Failures on the way to a started child come
 * back as a Refusal. Cleanup rests on destructors: Fd closes its descriptor, Child kills and reaps
 * its one process, and Group signals the whole process group.
 */
#include "apps/runner/src/verify/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "apps/runner/src/process/fresh.h"
#include "apps/runner/src/providers/tool_cache.h"
#include "common/text/text.h"

extern char** environ;

namespace morvalix::runner::verify {

namespace fs = std::filesystem;

std::string Refusal::text() const {
  switch (kind) {
    case Kind::cwd:
      return std::string(kCwdRefusal);
    case Kind::invalid:
      return std::string(kInvalidRefusal);
    case Kind::os:
      break;
  }
  // Only the os kind gets here; the other two have fixed texts and ignore `detail`.
  return std::string(kProcessPrefix) + detail;
}

namespace {
std::unexpected<Refusal> os_refusal(std::string detail) {
  return std::unexpected(Refusal{Refusal::Kind::os, std::move(detail)});
}
}  // namespace

std::expected<Launch, Refusal> command(const contract::VerifyRun& run, const sandbox::Options& options) {
  std::error_code ec;
  // With `ec` passed, a missing or unreadable path counts as not a directory instead of throwing.
  if (!fs::is_directory(run.cwd, ec)) return std::unexpected(Refusal{Refusal::Kind::cwd, {}});
  const auto slots = run.slots();
  if (slots < 1 || slots > contract::kMaxVerifierSlots || text::trim_space(run.command).empty() || run.timeout_s < 1 ||
      run.timeout_s > contract::kMaxVerifyTimeoutS) {
    return std::unexpected(Refusal{Refusal::Kind::invalid, {}});
  }
  std::optional<providers::tool_cache::ToolCache> cache;
  if (run.project_id && !run.project_id->empty()) {
    auto c = providers::tool_cache::ToolCache::current(*run.project_id, run.cwd);
    if (!c) return os_refusal(c.error().wrap("tool cache").message());
    cache = std::move(*c);
  }
  auto program = sandbox::program(options);
  if (!program) return os_refusal(program.error().message());

  std::optional<std::string> tmpdir;
  // An empty TMPDIR is treated like an unset one.
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') tmpdir = t;
  sandbox::Layout layout;
  layout.cwd = run.cwd;
  layout.writable = sandbox::writable(run.cwd, tmpdir, cache ? cache->writable : std::vector<fs::path>{});
  layout.hidden = sandbox::hidden(sandbox::unreadable_entries(), sandbox::home_folder());

  std::vector<std::string> base;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) base.emplace_back(*e);
  Launch l;
  l.program = std::move(*program);
  l.args = sandbox::arguments(layout, run.command);
  l.cwd = run.cwd;
  l.env = sandbox::environment(base, run.browser, cache ? cache->env() : contract::EnvPairs{});
  return l;
}

void Group::kill() {
  // The check matters because kill() with 0 would signal the runner's own group. Zeroing the id
  // afterwards makes later calls, the destructor's included, do nothing, so an id the system has
  // since reused is not hit.
  if (pgid_ > 0) ::kill(-pgid_, SIGKILL);
  pgid_ = 0;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left at -1, so exactly one object closes the descriptor.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Child::~Child() {
  // A moved-from Child has pid 0. A reaped pid may already belong to another process, so it must
  // not be signalled.
  if (pid_ <= 0 || reaped_) return;
  // The task went away mid-command: the child must not outlive it.
  ::kill(pid_, SIGKILL);
  // Blocks until the killed child is collected, since otherwise it would stay a zombie; a signal
  // that interrupts the wait just repeats it.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Result<std::optional<int>> Child::try_reap() {
  if (reaped_) return fail(Error("process already reaped"));
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The status can be collected once: from here on the destructor leaves the pid alone and
      // another try_reap() fails.
      reaped_ = true;
      return status;
    }
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    const int err = errno;
    // Nothing left to wait for: never try again, never signal the pid.
    reaped_ = true;
    return fail(errno_error("wait", err));
  }
}

std::expected<Child, Refusal> spawn(const Launch& launch) {
  // A child that closes its end early must not kill the runner on a write.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });

  int out[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    return os_refusal(errno_error("socketpair", errno).message());
  }
  Fd out_r(out[0]), out_w(out[1]);
  int st[2] = {-1, -1};
  if (::pipe2(st, O_CLOEXEC) != 0) return os_refusal(errno_error("pipe", errno).message());
  Fd st_r(st[0]), st_w(st[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Both ends were opened close-on-exec; the duplicates made here do not carry that flag, so they
  // survive the exec.
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 2);
  posix_spawn_file_actions_adddup2(&fa, st_w.get(), sandbox::kStatusFd);
  // Nothing else of the runner's (its link to the server above all) may
  // reach the command, whatever the descriptor's close-on-exec flag says.
  posix_spawn_file_actions_addclosefrom_np(&fa, sandbox::kStatusFd + 1);
  posix_spawn_file_actions_addchdir_np(&fa, launch.cwd.c_str());

  // Its own group, so the kill at the end reaches all of it.
  const process::FreshGroup attr;
  // `argv` and `envp` hold pointers into these strings, so the vectors must stay alive and
  // unchanged until posix_spawn returns.
  std::vector<std::string> argv_s;
  argv_s.push_back(launch.program);
  argv_s.insert(argv_s.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv = process::c_array(argv_s);
  std::vector<std::string> env_s = launch.env;
  std::vector<char*> envp = process::c_array(env_s);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, launch.program.c_str(), &fa, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return os_refusal(errno_error("start " + launch.program, rc).message());
  if (pid <= 0) return os_refusal("no pid");

  // The child holds its own copies; the runner keeps only the reading ends.
  out_w = Fd();
  // While the runner held a writing end open, its reads would never see end of file.
  st_w = Fd();
  for (int fd : {out_r.get(), st_r.get()}) {
    const int flags = ::fcntl(fd, F_GETFL);
    // The flag belongs to the open file description, and each end has its own, so the child's
    // writes still block as usual.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  return Child(pid, std::move(out_r), std::move(st_r));
}

std::string read_status(const Child& child) {
  std::string out;
  char buf[512];
  while (true) {
    // Bytes read here are gone from the pipe: a later call returns only what arrived since, so the
    // caller has to join the pieces.
    const ssize_t n = ::read(child.status.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return out;  // end of file, nothing more yet, or an error: what came is all there is
  }
}

}  // namespace morvalix::runner::verify
