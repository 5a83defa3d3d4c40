#include "apps/desktop/src/provider_login/provider_login.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "apps/desktop/src/lifecycle/health/health.h"
#include "apps/desktop/src/terminal/agents/agents.h"
#include "common/fs/fs.h"
#include "common/runtime/instance.h"

extern char** environ;

namespace morvalix::desktop::provider_login {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kTerminal = "x-terminal-emulator";

// Only what is async-signal-safe between fork and exec: the desktop has
// other threads, whose locks the child inherits held.
[[noreturn]] void child_failed(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

std::string script(std::string_view binary, std::string_view arguments) {
  std::string out = "#!/bin/sh\nexec '";
  for (const char c : binary) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "' ";
  out += arguments;
  out += '\n';
  return out;
}

Result<stdfs::path> terminal() {
  const char* path = std::getenv("PATH");
  auto found = terminal::agents::locate(kTerminal, path ? path : "");
  if (!found) return fail(ErrLoginOpenFailed);
  return stdfs::path(*found);
}

Result<void> open_in_terminal(const stdfs::path& terminal, const stdfs::path& folder, const std::string& name) {
  // Everything the child needs is made before the fork.
  std::string program = terminal.string();
  std::string dir = folder.string();
  std::string flag = "-e";
  // A name relative to the working folder, of the table's own characters:
  // terminals that read -e as one shell string have nothing to split.
  std::string target = "./" + name;
  std::vector<char*> argv = {program.data(), flag.data(), target.data(), nullptr};

  // The terminal's grandparent exits at once and is reaped here, so the
  // terminal is never the desktop's child to wait for; the pipe carries the
  // errno of a failed chdir or exec back, and closes on a good exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(ErrLoginOpenFailed);
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return fail(ErrLoginOpenFailed);
  }
  if (middle == 0) {
    ::close(report[0]);
    const pid_t pid = ::fork();
    if (pid < 0) child_failed(report[1], errno);
    if (pid > 0) ::_exit(0);
    ::setpgid(0, 0);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(dir.c_str()) != 0) child_failed(report[1], errno);
    ::execve(program.c_str(), argv.data(), environ);
    child_failed(report[1], errno);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Its errno alone; what failed is the same code whatever it was.
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(ErrLoginOpenFailed);
  return {};
}

Result<void> open_login(std::string_view provider) {
  const auto* agent = terminal::agents::find(provider);
  if (!agent) return fail(terminal::agents::ErrLoginUnsupported);

  auto listed = lifecycle::health::get("/v1/providers");
  if (!listed) return fail(listed.error());
  const nlohmann::json* providers = listed->is_object() && listed->contains("providers") ? &(*listed)["providers"] : nullptr;
  if (!providers || !providers->is_array()) return fail(ErrLoginBinaryMissing);
  const nlohmann::json* entry = nullptr;
  for (const auto& p : *providers) {
    if (p.is_object() && p.contains("id") && p["id"].is_string() && p["id"].get<std::string>() == provider) {
      entry = &p;
      break;
    }
  }
  if (!entry || !entry->contains("binary_path") || !(*entry)["binary_path"].is_string()) {
    return fail(ErrLoginBinaryMissing);
  }
  const std::string binary = (*entry)["binary_path"].get<std::string>();

  auto arguments = terminal::agents::login_args(provider);
  if (!arguments) return fail(arguments.error());

  std::error_code ec;
  if (!stdfs::path(binary).is_absolute() || !stdfs::is_regular_file(binary, ec)) return fail(ErrLoginBinaryMissing);

  const std::string text = script(binary, *arguments);

  auto instance = runtime::Instance::current();
  if (!instance) return fail(instance.error());

  // Owner-only from the start: the folder holds scripts the user runs.
  const stdfs::path folder = instance->data_dir / "login";
  if (!fs::mkdir_all(folder, 0700)) return fail(ErrLoginOpenFailed);
  const std::string name = std::string(agent->name) + ".command";
  // Created 0700 under a fresh name and renamed into place: no moment
  // readable by others, and never written through a link left there.
  if (!fs::write_file_atomic(folder / name, text, 0700)) return fail(ErrLoginOpenFailed);

  auto term = terminal();
  if (!term) return fail(term.error());
  return open_in_terminal(*term, folder, name);
}

}  // namespace morvalix::desktop::provider_login
