// The helper's one way of running a device tool: an argument list with no
// shell, optional bytes on its standard input (written whole, then closed),
// its output discarded and its messages copied to the helper's diagnostic
// stream. Exit status 0 is success.
//
// The tool's standard error is a pipe the helper copies from until the tool
// exits, not the helper's own: a tool that leaves a background child behind
// (xclip keeps serving the clipboard) must not hold the helper's stream.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error/error.h"
#include "tessdrive/src/core/rpc_failure.h"

namespace morvalix::tessdrive::app {

// A hung tool would hold its device's lane and an in-flight slot for good.
inline constexpr std::chrono::milliseconds kToolLimit{30'000};

// The tool exited with a status other than 0, or was killed at the limit.
inline constexpr Sentinel ErrToolFailed{"tool failed"};

// Blocking. `environment` holds NAME=value entries that replace or join the
// helper's own. ErrToolFailed for a status other than 0 or a run past
// `limit` (the tool is then killed); other errors when the tool cannot be
// started or its input cannot be written or closed. A tool that stops
// reading its input, or exits without reading it, is judged by its exit
// status alone: the rest of the input is dropped.
Result<void> run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      const std::optional<std::string>& input, std::chrono::milliseconds limit, int diagnostics_fd);

class Simctl {
 public:
  // The client environment of a booted device, by udid.
  using Environment = std::function<Result<std::vector<std::string>>(const std::string& udid)>;
  // The owner of a device's clipboard now; none to skip the wait for it.
  using ClipboardOwner = std::function<Result<std::uint32_t>(const std::string& udid)>;

  // `pbcopy` is the command that puts its standard input on a device's
  // clipboard, run with that device's client environment.
  // xclip exits before the child it leaves behind has taken the clipboard:
  // a copy is done once `owner` names another window than before it, or
  // after the exchange limit.
  Simctl(Environment environment, ClipboardOwner owner, int diagnostics_fd,
         std::chrono::milliseconds limit = kToolLimit,
         std::vector<std::string> pbcopy = {"xclip", "-selection", "clipboard", "-i"});

  // `args` as simctl takes them; the one known is "pbcopy" <udid>. Runs on
  // a worker thread and resumes on the caller's loop. operation_failed when
  // the tool fails; an error it could not even be run for is thrown, for
  // the dispatcher to answer operation_failed with its text on standard error.
  boost::asio::awaitable<core::RPCResult<void>> run(std::vector<std::string> args, std::optional<std::string> input);

 private:
  Environment environment_;
  ClipboardOwner owner_;
  int diagnostics_fd_;
  std::chrono::milliseconds limit_;
  std::vector<std::string> pbcopy_;
};

}  // namespace morvalix::tessdrive::app
