// For the transport's tests: a private runtime folder per test, and forked
// child processes that stand in for the helper (or for any other local
// process) with a pipe each way to the test.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace morvalix::desktop::sim_view::transport::test {

// The open sockets, pipes and shared-memory files: what the receiver holds
// and passes on. Files on disk are left out, since a web view of an earlier
// test in the same process may still open and close its caches.
inline int open_files() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    const std::string_view what(target, static_cast<std::size_t>(len));
    n += what.starts_with("socket:") || what.starts_with("pipe:") || what.starts_with("/memfd:");
  }
  ::closedir(d);
  return n;
}

// The process's threads of that name.
inline int threads_named(std::string_view name) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    n += comm == name;
  }
  return n;
}

// Every test gets its own runtime folder, so its names never meet another
// run's sockets.
class RuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morvalix-simview-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_;
  std::string old_;
  bool had_ = false;
};

// A child process running `body`; the test and the child wait for each
// other with signal() and await(), over a socket pair, so that signalling a
// child that has ended raises no SIGPIPE. The child's exit status is what
// body returns (or the code it gave fail()).
class Child {
 public:
  explicit Child(const std::function<int(Child&)>& body) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(pair[0]);
      fd_ = pair[1];
      ::_exit(body(*this));
    }
    ::close(pair[1]);
    fd_ = pair[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void signal() { (void)!::send(fd_, "x", 1, MSG_NOSIGNAL); }
  // True when the other side signalled within 5 s; false when it ended or
  // took longer.
  bool await() {
    pollfd p{fd_, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 5000) == 1 && ::read(fd_, &c, 1) == 1;
  }
  [[noreturn]] void fail(int code) { ::_exit(code); }

  // The exit status once the child ends; 128 + the signal that ended it.
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Ends the child and reaps it, so that its pid is free.
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  pid_t pid() const { return pid_; }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace morvalix::desktop::sim_view::transport::test
