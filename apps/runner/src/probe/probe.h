// Finding an agent tool and asking it short questions: locate() looks for the
// executable (an override variable first, then PATH), capture() runs it once
// with fixed arguments under a 10 s limit and returns what it printed. The
// runner's registry and start-up logs use the error texts as they are.
// No state; any thread may call these.
#pragma once

#include <chrono>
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

struct Streams {
  std::string out;
  std::string err;
};

// "path arg1 arg2" (a call without arguments keeps the trailing space).
std::string describe_command(const std::string& program, const std::vector<std::string>& args);

// Runs program with args in the runner's directory and environment; both
// streams decoded as UTF-8 (invalid sequences replaced) and trimmed. The child
// is killed when the limit passes.
// A non-empty cwd runs it in that folder instead.
ProbeResult<Streams> capture_streams_blocking(const std::string& program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit = kCaptureLimit,
                                              const std::string& cwd = {});
// The same, on a thread of its own so the caller's executor stays free.
boost::asio::awaitable<ProbeResult<Streams>> capture_streams(std::string program, std::vector<std::string> args);
boost::asio::awaitable<ProbeResult<std::string>> capture(std::string program, std::vector<std::string> args);

// Decodes bytes as UTF-8, replacing invalid sequences with U+FFFD, and trims
// Unicode white space at both ends.
std::string clean_output(std::string_view raw);

}  // namespace morvalix::runner::probe
