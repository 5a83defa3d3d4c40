// One Claude run: a task that narrows the user's MCP servers and skills to
// the run's role, starts one `claude` child with the run's command line,
// writes the user's message, and then drives the turn: every output line goes
// through the stream mapper, permission requests are answered by rule or
// passed to the user, a cancel stops the child, and the exit settles the run
// with one terminal event. The task is the only writer of the child's
// standard input; the Turn belongs to it and needs no locks.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/framing/jsonrpc.h"
#include "apps/runner/src/process/process.h"
#include "apps/runner/src/providers/claude/approvals.h"
#include "apps/runner/src/providers/claude/lifecycle.h"
#include "apps/runner/src/providers/claude/map.h"
#include "apps/runner/src/runs/emitter.h"
#include "apps/runner/src/runs/handle.h"
#include "common/contract/run_start.h"

namespace morvalix::runner::providers::claude {

// SIGINT, then SIGKILL, each followed by this wait.
inline constexpr auto kStopGrace = std::chrono::seconds(5);

struct Turn {
  Turn(const contract::RunStart& run, runs::Emitter emitter, std::unique_ptr<framing::PipeWriter> stdin_pipe,
       bool product_mcp);

  Mapper mapper;
  runs::Emitter emitter;
  std::unique_ptr<framing::PipeWriter> stdin_pipe;  // none once closed
  contract::RunStart run;
  Pending pending;
  std::vector<std::string> mcp_disabled;
  std::vector<std::string> skills_disabled;
  AutoApprovals approvals;
  bool product_mcp = false;
};

// Sends one input line; whether it reached the child. A failed write closes
// standard input.
boost::asio::awaitable<bool> write(Turn& turn, const json::Ordered& value);
// Writes one encoded line (ending in a line feed) to the tool's input.
boost::asio::awaitable<bool> write_line(Turn& turn, std::string line);

// Runs the turn until the child's exit has been turned into the terminal event.
boost::asio::awaitable<void> drive(Turn& turn, std::shared_ptr<process::Process> proc, const runs::Control& control,
                                   std::optional<process::Termination> stop);

// What the adapter hands to a run's task.
struct RunInputs {
  runs::Emitter emitter;
  std::string program;
  contract::RunStart run;
  std::filesystem::path cwd;
  // The user's message as its input line (encoded off the runtime's thread:
  // with attachments it runs to tens of MiB), or why it could not be made.
  std::variant<std::string, contract::Failure> first_message;
  bool signed_out = false;  // detection found the tool signed out
};

boost::asio::awaitable<void> run_task(RunInputs in, runs::Control control);

// A random version 4 UUID in lower-case hyphenated form.
std::string new_session_id();

}  // namespace morvalix::runner::providers::claude
