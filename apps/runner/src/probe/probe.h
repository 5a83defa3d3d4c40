// Finding an agent tool and asking it short questions: locate() looks for the
// executable (an override variable first, then PATH), capture() runs it once
// with fixed arguments under a 10 s limit and returns what it printed. The
// runner's registry and start-up logs use the error texts as they are.
// No state; any thread may call these.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error/error.h"

namespace morvalix::runner::probe {

inline constexpr auto kCaptureLimit = std::chrono::seconds(10);

struct ProbeError {
  enum class Kind { not_found, timed_out, failed };
  Kind kind = Kind::failed;
  std::string subject;  // the tool name, or the command description
  std::string detail;   // failed only
  std::string text() const;
};

template <class T>
using ProbeResult = std::expected<T, ProbeError>;

// The override's value when set (unchecked), else the first executable
// regular file named `name` in a PATH directory.
ProbeResult<std::string> locate(const std::string& name, const char* override_var);

// How one agent tool is found: its provider id, the names looked up on PATH
// in order, and the variable that overrides them.
struct ToolSpec {
  std::string_view id;
  std::vector<std::string> commands;
  const char* bin_env;
};
// The first of the spec's names found (the override wins for every name);
// the error of the last name tried otherwise.
ProbeResult<std::string> locate(const ToolSpec& spec);

struct Streams {
  std::string out;
  std::string err;
};

// A tool's path and what its "--version" printed first.
struct BinaryInfo {
  std::string path;
  std::string version;
};
// locate() then "--version" under the capture limit: the first line of the
// trimmed output is the version. Blocks; `limit` is for tests.
ProbeResult<BinaryInfo> binary(const std::string& name, const char* override_var,
                               std::chrono::milliseconds limit = kCaptureLimit);
// The start-up line for one tool: "{name} {version} ({path})" or the
// probe error's text (runlog adds the "runner: " prefix).
std::string binary_line(const std::string& name, const ProbeResult<BinaryInfo>& info);

// "path arg1 arg2" (a call without arguments keeps the trailing space).
std::string describe_command(const std::string& program, const std::vector<std::string>& args);

// What a few callers add to a capture: variables set on top of the runner's
// environment, and whether a child that exits with a failure still gives its
// streams (for a tool whose answer is its output whatever its status).
struct CaptureExtra {
  std::vector<std::pair<std::string, std::string>> env;
  bool any_exit = false;
};

// Runs program with args in the runner's directory and environment; both
// streams decoded as UTF-8 (invalid sequences replaced) and trimmed. The child
// is killed when the limit passes.
// A non-empty cwd runs it in that folder instead.
ProbeResult<Streams> capture_streams_blocking(const std::string& program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit = kCaptureLimit,
                                              const std::string& cwd = {}, const CaptureExtra& extra = {});
// The same, on a blocking thread of the caller's context so its executor
// stays free; the context kills the child when it shuts down first.
boost::asio::awaitable<ProbeResult<Streams>> capture_streams(std::string program, std::vector<std::string> args,
                                                             std::chrono::milliseconds limit = kCaptureLimit,
                                                             std::string cwd = {}, CaptureExtra extra = {});
boost::asio::awaitable<ProbeResult<std::string>> capture(std::string program, std::vector<std::string> args);

// The probes' children, process-wide, so that a stop need not wait for a tool
// that hangs while it is asked a question. Every probe child's process group
// is tracked while it lives; stop_all() kills every tracked group and makes
// later probes fail at once ("runner stopping"). Any thread; one mutex.
class Tracked {
 public:
  Tracked() = default;
  explicit Tracked(int pgid) : pgid_(pgid) {}
  Tracked(Tracked&& o) noexcept : pgid_(std::exchange(o.pgid_, 0)) {}
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked();
  // Stops tracking before the group's leader is reaped, so a stop never
  // signals a process group id that was handed out again.
  void release();

 private:
  int pgid_ = 0;
};
// Tracks the group led by a freshly started child; none once probes are
// stopped, and then the caller ends the child itself.
std::optional<Tracked> track(int pgid);
void stop_all();
bool stopped();
inline constexpr std::string_view kStoppingDetail = "runner stopping";

// Decodes bytes as UTF-8, replacing invalid sequences with U+FFFD, and trims
// Unicode white space at both ends.
std::string clean_output(std::string_view raw);

}  // namespace morvalix::runner::probe
