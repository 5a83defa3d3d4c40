// One Codex run: a task that builds the turn input, computes the isolation
// (raced against a cancel, retried once for a listing that failed to run),
// starts `codex app-server` with the run's overrides and environment, and
// hands the session to the shared driver (providers/drive) until it reports
// the end. Runs on the run's strand; owns the child and the session.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/runs/emitter.h"
#include "apps/runner/src/runs/handle.h"
#include "common/contract/payloads.h"
#include "common/contract/run_start.h"

namespace morvalix::runner::providers::codex {

struct RunInputs {
  runs::Emitter emitter;
  std::string program;
  contract::RunStart run;
  // The checked folder (its tool cache still to attach), or why the run cannot start.
  std::variant<std::filesystem::path, contract::Failure> dir;
};

boost::asio::awaitable<void> run_task(RunInputs in, runs::Control control);

// The whole argument list after the program.
std::vector<std::string> command_line(std::vector<std::string> isolation, const contract::RunStart& run,
                                      const std::filesystem::path& cwd);

}  // namespace morvalix::runner::providers::codex
