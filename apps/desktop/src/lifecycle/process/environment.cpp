#include "apps/desktop/src/lifecycle/process/environment.h"

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/text/text.h"

namespace morvalix::desktop::lifecycle::process::environment {

namespace {

constexpr auto kWaitStep = std::chrono::milliseconds(25);
constexpr auto kFailGrace = std::chrono::milliseconds(100);

bool valid_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The child's output, read on the caller's thread: a grandchild that keeps
// the pipe open must not hold the caller past its deadline, and a poll
// bounds every wait for it.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { close(); }

  // Waits at most step for output and takes what came; the pipe is closed
  // at its end, at kOutputLimit bytes or on an error.
  void pump(std::chrono::milliseconds step) {
    if (fd_ < 0) {
      std::this_thread::sleep_for(step);
      return;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(step.count()));
    if (ready < 0 && errno != EINTR) {
      error_ = errno;
      close();
      return;
    }
    if (ready <= 0) return;
    char buf[8192];
    const std::size_t want = std::min(sizeof buf, kOutputLimit - out_.size());
    const ssize_t n = ::read(fd_, buf, want);
    if (n < 0 && errno == EINTR) return;
    if (n < 0) error_ = errno;
    if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
    if (n <= 0 || out_.size() >= kOutputLimit) close();
  }
  bool done() const { return fd_ < 0; }
  Result<std::string> take() {
    if (error_ != 0) return fail(errno_error("read", error_));
    return std::move(out_);
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
  int error_ = 0;
  std::string out_;
};

}  // namespace

Result<std::string> output(const std::vector<std::string>& argv, const Env& env, int seconds) {
  auto child = Child::spawn(argv.at(0), argv, env, Stream::pipe, Stream::discard);
  if (!child) return fail(ErrProcessStartFailed);
  const int fd = child->take_out();
  if (fd < 0) {
    stop(*child, kFailGrace);
    return fail(ErrProcessOutputFailed);
  }
  Reader reader(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto failed = [&](const Sentinel& code) -> Result<std::string> {
    stop(*child, kFailGrace);
    return fail(code);
  };
  while (true) {
    auto done = child->exited();
    if (!done) return failed(ErrProcessWaitFailed);
    if (*done) break;
    if (std::chrono::steady_clock::now() >= deadline) return failed(ErrProcessTimeout);
    reader.pump(kWaitStep);
  }
  const int st = child->status().value_or(-1);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return failed(ErrProcessFailed);
  while (!reader.done()) {
    if (std::chrono::steady_clock::now() >= deadline) return failed(ErrProcessTimeout);
    reader.pump(kWaitStep);
  }
  auto got = reader.take();
  if (!got) return failed(ErrProcessOutputFailed);
  return std::move(*got);
}

std::string shell() {
  if (const char* s = std::getenv("SHELL"); s && *s && text::valid_utf8(s)) return s;
  // Without SHELL (a desktop launched by a session manager) the user's own
  // login shell is still the one whose start-up files set up the tools.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(static_cast<std::size_t>(size > 0 ? size : 16384), '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell &&
      *found->pw_shell) {
    return found->pw_shell;
  }
  return "/bin/sh";
}

Result<Env> capture() {
  const std::string command = "printf '\\0" + std::string(kMarker) + "\\0'; /usr/bin/env -0";
  auto out = output({shell(), "-lc", command}, own_environment(), kCaptureSeconds);
  if (!out) return fail(out.error());
  return parse(*out);
}

Result<Env> parse(std::string_view bytes) {
  if (!text::valid_utf8(bytes)) return fail(ErrShellEnvInvalid);
  std::string marker;
  marker.push_back('\0');
  marker += kMarker;
  marker.push_back('\0');
  const auto at = bytes.find(marker);
  if (at == std::string_view::npos) return fail(ErrShellEnvInvalid);
  std::string_view rest = bytes.substr(at + marker.size());
  if (rest.empty() || rest.back() != '\0') return fail(ErrShellEnvInvalid);
  Env env;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    rest.remove_prefix(nul + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = piece.substr(0, eq);
    // Exported shell functions ("BASH_FUNC_f%%") and other names a process
    // environment cannot pass on safely are left out, not fatal.
    if (!valid_name(name)) continue;
    env.insert_or_assign(std::string(name), std::string(piece.substr(eq + 1)));
  }
  auto path = env.find("PATH");
  if (path == env.end()) return fail(ErrShellEnvInvalid);
  auto home = env.find("HOME");
  path->second = install_path(home == env.end() ? std::string_view{} : std::string_view(home->second), path->second);
  return env;
}

std::string install_path(std::string_view home, std::string_view path) {
  std::string out(path);
  const std::string h(home);
  // The agent CLIs' own install folders; no Homebrew folder on Linux.
  for (const std::string& folder : {h + "/.local/bin", h + "/.claude/local", h + "/.opencode/bin"}) {
    bool present = false;
    std::string_view rest = out;
    while (true) {
      const auto colon = rest.find(':');
      if (rest.substr(0, colon) == folder) {
        present = true;
        break;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (!present) out += ":" + folder;
  }
  return out;
}

}  // namespace morvalix::desktop::lifecycle::process::environment
