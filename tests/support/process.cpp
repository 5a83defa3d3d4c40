/*
 * Starts and watches programs for tests, and reads /proc for processes that need not be the test's
 * children. A Process sends its program's standard error to a temporary file and keeps the exit
 * status once wait has reaped it. That stored status guards signal and the destructor, since a
 * reaped pid may be given to another process. The free functions and TempDir share no state with
 * it.
 */
#include "tests/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "common/fs/fs.h"
#include "tests/support/patience.h"

namespace morvalix::testing {

namespace {

// The state letter and process group of /proc/<pid>/stat, if it can be read.
std::optional<std::pair<char, pid_t>> stat_of(const std::string& pid) {
  auto line = fs::read_file("/proc/" + pid + "/stat");
  if (!line) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields follow
  // the last ")".
  const auto close = line->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  long ppid = 0, pgrp = 0;
  // From "12 (a b) S 1 40" this reads S, 1 and 40; the parent's pid is read only to reach the
  // group.
  if (std::sscanf(line->c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) return std::nullopt;
  return std::pair{state, static_cast<pid_t>(pgrp)};
}

}  // namespace

// Signal 0 only probes. A zombie still answers it, so the state letter decides: Z and X count as
// ended even before the parent has reaped them.
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  auto st = stat_of(std::to_string(pid));
  return !st || st->first == 'Z' || st->first == 'X';
}

bool group_ended(pid_t pgid) {
  // A negative pid addresses the whole group. A group of zombies alone still answers, hence the
  // scan of /proc below.
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // /proc also has entries such as "self"; those of processes are all digits.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto st = stat_of(name);
    if (st && st->second == pgid && st->first != 'Z' && st->first != 'X') return false;
  }
  return true;
}

// Binding to port 0 lets the kernel choose. The socket is closed again before the return, so the
// port isn't reserved and a caller should be ready to try another, as Postgres::Start does. 0
// means failure.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/morvalix-test-XXXXXX";
  path = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ec);
}

// The program gets PATH and the given variables only; nothing else of the test's environment
// reaches it.
Process::Process(const std::string& path, const std::map<std::string, std::string>& env) {
  char tmpl[] = "/tmp/morvalix-stderr-XXXXXX";
  int fd = ::mkstemp(tmpl);
  err_file_ = tmpl;
  std::vector<std::string> env_strings;
  // A PATH the test gives replaces the inherited one (a stand-in tool first).
  if (const char* p = std::getenv("PATH"); p && !env.contains("PATH")) env_strings.push_back(std::string("PATH=") + p);
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into env_strings, which must not grow from here on, or its strings could
  // move.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, STDERR_FILENO);
  // A program that reads its standard input sees the end at once instead of waiting on a terminal.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string prog = path;
  char* argv[] = {prog.data(), nullptr};
  // signal and the destructor act only on a positive pid_. That matters because kill with -1 would
  // reach every process the user may signal.
  if (::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd);
}

Process::~Process() {
  // A program still running is killed and then reaped, so no zombie stays behind.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(err_file_.c_str());
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// An exit code is returned as it is, and a signal as 128 plus its number, as in a shell: SIGKILL,
// 9, gives 137. The status is kept because waitpid can reap a child only once.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so a limit of zero still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Process::stderr_text() const {
  // Streaming an empty file through a stringstream hands memcpy a null
  // source in libstdc++, which UBSan reports; the server that failed to
  // start is exactly the case with nothing written yet.
  auto bytes = fs::read_file(err_file_);
  return bytes ? std::move(*bytes) : std::string();
}

bool Process::wait_for_stderr(const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + patient(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderr_text().find(needle) != std::string::npos) return true;
    // The program may have written between the read above and its end, so the text is searched
    // once more before giving up early.
    if (wait(std::chrono::milliseconds(0))) return stderr_text().find(needle) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::pair<pid_t, std::string>> processes() {
  std::vector<std::pair<pid_t, std::string>> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = ::open(("/proc/" + name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    // A process may end between the listing and this open; it is just left out.
    if (fd < 0) continue;
    std::string line;
    char buf[4096];
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(got));
    ::close(fd);
    // Arguments end in null bytes, so "sh", "-c" becomes "sh -c " with a space at the end.
    std::replace(line.begin(), line.end(), '\0', ' ');
    // Kernel threads and zombies have an empty command line and are left out.
    if (!line.empty()) found.emplace_back(static_cast<pid_t>(std::stol(name)), std::move(line));
  }
  ::closedir(proc);
  return found;
}

std::vector<std::string> command_lines() {
  std::vector<std::string> lines;
  for (auto& [pid, line] : processes()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace morvalix::testing
