// How every agent run is set up and ended, whatever its tool: the working
// folder (with the project's tool cache), the final outcome a tool reports,
// the terminal event chosen from outcome, exit status and stop result, and
// the failure for a tool that cannot be started. Plain functions called on
// the run's own task.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/process/process.h"
#include "apps/runner/src/runs/emitter.h"
#include "common/contract/payloads.h"
#include "common/contract/run_start.h"

namespace morvalix::runner::providers::lifecycle {

// The tool's final result: success when failure is empty.
struct Outcome {
  std::optional<contract::Failure> failure;
  bool operator==(const Outcome&) const = default;
};

// The run's folder: its own "cwd", or the workspace; written back into the
// record, and the run's tool cache attached for it. "project_missing" when it
// is no folder, "tool_cache_failed" when the cache cannot be prepared.
std::variant<std::filesystem::path, contract::Failure> workdir(contract::RunStart& run,
                                                               const std::filesystem::path& workspace);
// The two halves of workdir: the folder check (no I/O beyond one stat), and
// the tool cache, which may run "go" and so is awaited on a thread of its own
// to keep the caller's executor free.
std::variant<std::filesystem::path, contract::Failure> folder(contract::RunStart& run,
                                                              const std::filesystem::path& workspace);
boost::asio::awaitable<std::optional<contract::Failure>> attach_cache(contract::RunStart& run,
                                                                      std::filesystem::path dir);

// The run's terminal event. stop is none unless the child was stopped on a
// cancel; exited is the raw wait status (none when it is unknown).
contract::Event terminal(const std::optional<Outcome>& outcome, const std::optional<int>& exited,
                         const std::optional<process::Termination>& stop);

// Emits run.failed with f: the end of a run that could not start.
boost::asio::awaitable<void> fail(const runs::Emitter& emitter, contract::Failure f);

// "cli_not_found" for a missing program, else "cli_spawn_failed"; no detail.
contract::Failure spawn_failure(const process::SpawnError& e);
boost::asio::awaitable<void> fail_spawn(const runs::Emitter& emitter, const process::SpawnError& e);

}  // namespace morvalix::runner::providers::lifecycle
