#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/chromium/chrome.h"
#include "common/chromium/launch.h"
#include "common/chromium/spawn.h"
#include "common/log/log.h"
#include "common/text/text.h"

extern char** environ;

namespace morvalix::chromium::chrome {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool executable_file(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string FindOn(std::string_view path_list) {
  std::vector<std::string_view> dirs;
  for (std::size_t start = 0;;) {
    auto colon = path_list.find(':', start);
    dirs.push_back(path_list.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  for (auto name : kChromeNames) {
    for (auto dir : dirs) {
      // An empty entry means the working folder: never trusted for this.
      if (dir.empty() || dir.front() != '/') continue;
      auto candidate = std::filesystem::path(dir) / name;
      if (executable_file(candidate)) return candidate.string();
    }
  }
  return {};
}

std::string Installation::Find() const {
  const char* path = std::getenv("PATH");
  return FindOn(path != nullptr ? path : "");
}

std::vector<std::string> ChromeArgs(const std::filesystem::path& profile, const LaunchOptions& opts) {
  std::vector<std::string> args{
      "--headless=new",
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-extensions",
      "--disable-component-extensions-with-background-pages",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-breakpad",
      "--mute-audio",
      // No keyring prompt or wait on a desktop's secret service.
      "--password-store=basic",
  };
  // The sandbox needs an unprivileged user; under root (CI containers) Chrome
  // refuses to start with it.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  args.emplace_back("about:blank");
  return args;
}

Result<std::unique_ptr<Process>> Launch(const Context& ctx, const std::string& exe,
                                        const std::filesystem::path& profile, bool remove_profile,
                                        const LaunchOptions& opts) {
  auto discard_profile = [&] {
    if (!remove_profile) return;
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
  };
  if (exe.empty()) {
    discard_profile();
    return fail(Error(ErrChromeMissing));
  }
  if (auto e = ctx.err()) {
    discard_profile();
    return fail(e->wrap("start chrome"));
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    discard_profile();
    return fail(errno_error("start chrome: socketpair", errno));
  }
  fs::Fd ours(sv[0]);
  // The browser's end moves above 4 first: dup2 onto its own number would
  // leave it close-on-exec, and onto 3 it would clobber the other one.
  fs::Fd theirs(::fcntl(sv[1], F_DUPFD_CLOEXEC, 5));
  ::close(sv[1]);
  fs::Fd null_dev(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!theirs || !null_dev) {
    discard_profile();
    return fail(errno_error("start chrome: descriptors", errno));
  }

  // Own session and process group, so Close reaches every helper process.
  SessionSpawn sa;
  posix_spawn_file_actions_adddup2(&sa.actions, null_dev.get(), 0);
  posix_spawn_file_actions_adddup2(&sa.actions, null_dev.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions, null_dev.get(), 2);
  // The DevTools pipe: the browser reads commands from 3 and writes to 4;
  // one socket serves both directions.
  posix_spawn_file_actions_adddup2(&sa.actions, theirs.get(), 3);
  posix_spawn_file_actions_adddup2(&sa.actions, theirs.get(), 4);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 5);

  const auto args = ChromeArgs(profile, opts);
  auto argv = ExecList(&exe, args);

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, exe.c_str(), &sa.actions, &sa.attr, argv.data(), environ); rc != 0) {
    discard_profile();
    return fail(errno_error("start chrome: exec " + text::quote(exe), rc));
  }
  theirs = fs::Fd();
  fs::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto proc = std::make_unique<Process>(pid, std::move(pidfd), std::make_shared<cdp::Connection>(std::move(ours)),
                                        profile, remove_profile);
  // Ready once it answers; a browser that cannot start closes the pipe.
  if (auto v = proc->Conn().Call(ctx.with_timeout(kStartLimit), "Browser.getVersion"); !v) {
    proc->Close();
    return fail(v.error().wrap("start chrome"));
  }
  return proc;
}

namespace {

// The URL block and allow lists of the profile's preferences, which Chromium
// reads as it would its managed URLBlocklist and URLAllowlist policies: on
// Linux those come only from a machine-wide folder, and its --policy switch
// is ignored by release builds. A root is written with a final "/", so a
// sibling folder whose name merely starts like it is not let in.
Result<void> write_file_policy(const std::filesystem::path& profile, const std::vector<std::string>& roots) {
  json::Value allow = json::Value::array();
  for (const std::string& root : roots) {
    if (root.empty() || root.front() != '/') continue;
    // Written as Chromium writes the URLs it compares: anything but the
    // plain characters percent-encoded (a "*" is then no wildcard).
    std::string url = "file://";
    for (unsigned char c : root) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
        url += static_cast<char>(c);
      } else {
        url += fmt::format("%{:02X}", c);
      }
    }
    if (url.back() != '/') url += '/';
    allow.push_back(url);
  }
  json::Value prefs = {{"policy", {{"url_blocklist", json::Value::array({"file://*"})}, {"url_allowlist", allow}}}};
  const std::filesystem::path dir = profile / "Default";
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(errno_error("chrome profile", errno));
  return fs::write_file_atomic(dir / "Preferences", prefs.dump(), 0600);
}

}  // namespace

Result<std::unique_ptr<Process>> Temp(const Context& ctx, const std::string& exe, const LaunchOptions& opts) {
  if (exe.empty()) return fail(Error(ErrChromeMissing));
  const char* tmp = std::getenv("TMPDIR");
  const std::string root = !opts.temp_root.empty()                ? opts.temp_root
                           : tmp != nullptr && *tmp != '\0' ? std::string(tmp)
                                                            : std::string("/tmp");
  std::string tmpl = root + "/morvalix-chrome-XXXXXX";
  // mkdtemp makes the folder 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(errno_error("chrome profile", errno));
  if (opts.file_roots) {
    if (auto w = write_file_policy(tmpl, *opts.file_roots); !w) {
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
      return fail(w.error().wrap("chrome profile"));
    }
  }
  return Launch(ctx, exe, tmpl, true, opts);
}

Process::Process(pid_t pid, fs::Fd pidfd, std::shared_ptr<cdp::Connection> conn, std::filesystem::path profile,
                 bool remove_profile)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      conn_(std::move(conn)),
      profile_(std::move(profile)),
      remove_profile_(remove_profile) {}

Process::~Process() { Close(); }

bool Process::exited_within(std::chrono::milliseconds wait) const {
  const auto until = Clock::now() + wait;
  for (;;) {
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return false;
      continue;
    }
    // Without a pidfd: look without reaping, so the group stays addressable.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      return true;
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool Process::Alive() const {
  if (closed_ || conn_->Ended()) return false;
  return !exited_within(0ms);
}

void Process::Close() {
  if (std::exchange(closed_, true)) return;
  const auto until = Clock::now() + kCloseGrace;
  if (!conn_->Ended()) {
    // A clean end writes the profile's cookies and state to disk.
    (void)conn_->Call(Context::Background().with_deadline(until), "Browser.close");
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  exited_within(std::max(left, std::chrono::milliseconds(0)));
  // The leader is not reaped yet, so its group id still names this group only.
  ::kill(-pid_, SIGKILL);
  reap(pid_);
  conn_->Close();
  if (remove_profile_) {
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
    if (ec) log::warn("chrome profile not removed", {{"dir", profile_.string()}, {"err", ec.message()}});
  }
}

}  // namespace morvalix::chromium::chrome
