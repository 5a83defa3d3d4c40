// Child processes of the runner (the agent tools and their short probes).
// start() runs a program in a process group of its own and returns a Process
// handle; two tasks behind it turn the child's output into one ordered queue:
// standard-output lines as JSON frames (or notes that a line was unusable),
// standard-error lines as text (decoded lossily, cut at 4096 bytes on a
// character boundary), and last the exit status once the child is reaped and
// both streams are drained. terminate() signals the whole group, then SIGKILL.
//
// A Process belongs to one task, which reads the queue; has_exited, wait_exit
// and terminate may run from other tasks at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/framing/jsonrpc.h"
#include "apps/runner/src/framing/lines.h"
#include "common/error/error.h"

namespace morvalix::runner::process {

inline constexpr std::size_t kOutputQueue = 256;
inline constexpr std::size_t kStderrLineBytes = 4096;
inline constexpr std::size_t kReadBuffer = 64 * 1024;
inline constexpr std::size_t kStderrBuffer = 8192;
// Group members left after the child: SIGTERM, 20 probes 100 ms apart, SIGKILL.
inline constexpr int kLeftoverProbes = 20;
inline constexpr auto kLeftoverProbeEvery = std::chrono::milliseconds(100);

struct ProcessSpec {
  std::string program;  // absolute path, or a name looked up in PATH
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env;  // added on top of the runner's own
  bool stdin_pipe = false;                                // false: the null device
  bool stderr_pipe = true;                                // false: the null device, nothing of it read
};

struct Stderr {
  std::string text;
  bool operator==(const Stderr&) const = default;
};
struct Exited {
  std::optional<int> status;  // the raw wait status; none when waiting failed
  bool operator==(const Exited&) const = default;
};
using Output = std::variant<framing::Json, framing::Invalid, framing::TooLarge, Stderr, Exited>;

struct SpawnError {
  enum class Kind { not_found, io };
  Kind kind = Kind::io;
  std::string program;  // not_found: the spec's program
  Error error;          // io: the system error ("no pid" when the child has none)
  std::string text() const;
};

enum class Termination { already_gone, stopped, killed, unresponsive };

class Process {
 public:
  struct Shared;

  explicit Process(std::shared_ptr<Shared> shared, std::unique_ptr<framing::PipeWriter> stdin_pipe, std::uint32_t pid);
  Process(Process&&) noexcept = default;
  Process& operator=(Process&&) noexcept = default;
  // Stops both readers at their next item and closes standard input; the
  // child itself is not signalled.
  ~Process();

  // The child's standard input when piped; take it to hand it to an Rpc.
  std::unique_ptr<framing::PipeWriter> stdin_pipe;

  // The next item; none after Exited.
  boost::asio::awaitable<std::optional<Output>> next();
  bool has_exited() const;
  // True once the child was reaped, false when limit passed first.
  boost::asio::awaitable<bool> wait_exit(std::chrono::milliseconds limit) const;
  // signal to the group, grace, SIGKILL to the group, grace.
  boost::asio::awaitable<Termination> terminate(int signal, std::chrono::milliseconds grace) const;
  std::uint32_t pid() const { return pid_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::uint32_t pid_ = 0;
};

// Starts the child and its two tasks on the calling coroutine's executor.
// sweep_group: end the members of the child's group that outlive it.
boost::asio::awaitable<std::expected<Process, SpawnError>> start(const ProcessSpec& spec, bool sweep_group);

// Every group a child started here leads is known until it is seen empty
// (a chat run's tool does not sweep its group when it ends, so what it forked
// may outlive it). At the runner's shutdown, after the runs were stopped,
// every such group still running is killed: the desktop's stop of the runner
// reaches only the runner's own group. Any thread.
void end_live_groups();

// Runs work and stop together; true when work finished first. The other is
// cancelled.
boost::asio::awaitable<bool> deliver(boost::asio::awaitable<void> work, boost::asio::awaitable<void> stop);

// Stderr text: invalid UTF-8 replaced by U+FFFD, then cut to at most
// kStderrLineBytes at a character boundary.
std::string stderr_line(std::string_view raw);

}  // namespace morvalix::runner::process
