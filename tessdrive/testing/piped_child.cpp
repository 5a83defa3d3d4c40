/*
 * Starts a program with pipes on its standard input and output, and reads and reaps it under time
 * limits. The constructor does the spawning; afterwards output gathers in one buffer that
 * read_line cuts into lines and read_lines drains. The exit status is kept once the process is
 * reaped, and the destructor relies on it to decide whether anything is left to stop.
 */
#include "tessdrive/testing/piped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace morvalix::tessdrive::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever": a deadline 30 ms past
// gives 0, not -30.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

PipedChild::PipedChild(const std::string& path, const std::vector<std::string>& args) {
  // A write to a program that has ended must fail here, not end the caller.
  static const bool ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // mkstemp rewrites the X's in place, so the template is a writable array. With a file, unlike a
  // pipe, much diagnostic output cannot block the program while nobody reads it.
  char tmpl[] = "/tmp/piped-child-err-XXXXXX";
  const int err = ::mkstemp(tmpl);
  err_file_ = tmpl;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the program keeps these but not the caller's pipe
  // ends. Holding its own input's write end, it would never see end of input.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // An ignored signal stays ignored across exec: the program gets SIGPIPE
  // back as it would from the server, so its own handling is what is tested.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (err >= 0) ::close(err);
  // The program's ends are closed in the caller by now; an output writer left open here would keep
  // read_line from ever seeing the end.
  in_ = in[1];
  out_ = out[0];
}

PipedChild::~PipedChild() {
  close_input();
  close_output();
  // End of input lets the program finish by itself first. After SIGKILL the second wait reaps it,
  // so no zombie stays.
  if (pid_ > 0 && !status_) {
    if (!wait(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }
  if (!err_file_.empty()) ::unlink(err_file_.c_str());
}

// The pipe blocks and there is no time limit: a program that keeps its input open without reading
// it holds the caller here once the pipe is full.
bool PipedChild::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void PipedChild::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void PipedChild::close_output() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::optional<std::string> PipedChild::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Buffered lines come before any poll, so "a\nb\n" from one read serves two calls, even after
    // the output has closed.
    if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return line;
    }
    if (out_ended_ || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out_ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> PipedChild::read_lines(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<std::string> lines;
  while (auto line = read_line(std::chrono::milliseconds(remaining_ms(deadline)))) lines.push_back(std::move(*line));
  // Only a true end makes the rest a line; after a timeout it stays buffered for the next call.
  if (out_ended_ && !buffer_.empty()) {
    lines.push_back(std::move(buffer_));
    buffer_.clear();
  }
  return lines;
}

std::optional<int> PipedChild::wait(std::chrono::milliseconds limit) {
  // A reaped pid cannot be waited for again, so later calls return the kept status.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string PipedChild::stderr_text() const {
  std::ifstream in(err_file_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace morvalix::tessdrive::testing
