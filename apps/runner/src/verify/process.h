// Starting one verification command: the checks of the command record, the
// sandboxed process description (command), and the child itself (spawn),
// with its standard output and error on one socket pair, in a process group
// of its own, and bwrap's status on a pipe. Group and Child are the guards
// that kill what a task leaves behind when it ends early.
//
// command() is blocking (the file system, the tool cache's "go env"); run it
// off the I/O threads. spawn() only forks. Any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/runner/src/verify/sandbox.h"
#include "common/contract/verify.h"
#include "common/error/error.h"

namespace morvalix::runner::verify {

inline constexpr std::string_view kCwdRefusal = "verification cwd is not a directory";
inline constexpr std::string_view kInvalidRefusal = "verification requires a nonempty command and timeout_s in 1..=10800";
inline constexpr std::string_view kProcessPrefix = "verification process: ";

// Why a command was not started; text() is what the result reports.
struct Refusal {
  enum class Kind { cwd, invalid, os };
  Kind kind = Kind::os;
  std::string detail;  // os: the error's text
  std::string text() const;
};

// What to start: bwrap with its arguments, in cwd, with this environment.
struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::string> env;  // "NAME=value"
};

// Checks the command (cwd, slots, command text, time limit), gets the
// project's tool cache when the command names a project, finds bwrap and
// lays out the sandbox.
std::expected<Launch, Refusal> command(const contract::VerifyRun& run, const sandbox::Options& options);

// SIGKILL to the whole process group when dropped.
class Group {
 public:
  explicit Group(pid_t pgid) : pgid_(pgid) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() { kill(); }
  // Kills now (errors ignored: the group may be gone), once.
  void kill();

 private:
  pid_t pgid_ = 0;
};

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A started child: its pid (also its process group id), the reading end of
// its output (non-blocking) and of bwrap's status pipe. Dropped before it
// was reaped, it kills and reaps the child.
class Child {
 public:
  Child(pid_t pid, Fd output, Fd status) : pid_(pid), output(std::move(output)), status(std::move(status)) {}
  Child(Child&& o) noexcept
      : pid_(std::exchange(o.pid_, 0)), reaped_(o.reaped_), output(std::move(o.output)), status(std::move(o.status)) {}
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // Looks without blocking: the raw wait status once the child has ended,
  // none while it runs, an error when it cannot be waited for.
  Result<std::optional<int>> try_reap();

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;

 public:
  Fd output;
  Fd status;
};

// Starts the launch: standard input the null device, output and error on
// one socket pair in the order written, the status pipe on the descriptor
// bwrap is told, nothing else inherited; a new process group.
std::expected<Child, Refusal> spawn(const Launch& launch);

// What bwrap wrote on the status pipe so far (the pipe is non-blocking).
std::string read_status(const Child& child);

}  // namespace morvalix::runner::verify
