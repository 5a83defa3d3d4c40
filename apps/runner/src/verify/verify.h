// The verification task: carries out one "verify.run" command from the
// server's work engine (a project's setup, gate or test command on a plan's
// tree). It waits for a verifier slot, runs the command in the sandbox as
// "/bin/sh -c <command>", keeps the last 8192 bytes of its combined output,
// enforces the time limit, kills the whole process group at the end and
// answers with exactly one "verify.result" frame on every path. No agent is
// involved. Each command is its own task (on a strand of its own); the
// tasks share only the Slots.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/runs/handle.h"
#include "apps/runner/src/transport/sender.h"
#include "apps/runner/src/verify/sandbox.h"
#include "apps/runner/src/verify/slots.h"
#include "common/contract/verify.h"

namespace morvalix::runner::verify {

// The task's key in the run table (run.cancel names it).
inline constexpr std::string_view kTaskKeyPrefix = "verify:";
inline constexpr std::size_t kReadChunk = 4096;
// After the kill: how long the output is read for what the group wrote last.
inline constexpr auto kLastRead = std::chrono::milliseconds(100);
inline constexpr std::string_view kSandboxFailed = "sandbox could not be set up";

std::string task_key(std::string_view task_id);

// The last (at most) 8192 bytes written, whatever was written before.
class OutputBuffer {
 public:
  void append(std::string_view bytes);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The output tail: invalid UTF-8 replaced by U+FFFD, then the last 8192
// bytes of that text, started at a character boundary.
std::string tail_string(std::string_view buffer);

// Exit code and outcome from a raw wait status: stopped → "failed" without
// a code; killed → 128 + signal; 0 → "passed", 127 (the shell's "not
// found") → "not_found", anything else "failed".
void set_status(contract::VerifyResult& r, int wait_status);

// Runs the command and sends its result through sender (whether the send
// succeeds is not looked at), then gives up the slot.
boost::asio::awaitable<void> run(transport::Sender sender, contract::VerifyRun command, Slots slots,
                                 runs::Control cancel, sandbox::Options options = {});

}  // namespace morvalix::runner::verify
