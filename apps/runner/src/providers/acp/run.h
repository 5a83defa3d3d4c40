// One ACP run: a task that attaches the project's tool cache, builds the
// prompt (images read off the runtime thread), starts the agent with its
// table arguments and environment, and drives the session until it reports
// the end: agent output, permission answers, the cancel (limited to 5 s) and
// the session's deadline, each pass starting at a random ready source. Runs
// on the run's strand; owns the process and the session.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/providers/acp/catalog.h"
#include "apps/runner/src/providers/acp/agents.h"
#include "apps/runner/src/runs/emitter.h"
#include "apps/runner/src/runs/handle.h"
#include "common/contract/payloads.h"
#include "common/contract/run_start.h"

namespace morvalix::runner::providers::acp {

// SIGINT, then SIGKILL after this wait.
inline constexpr auto kStopGrace = std::chrono::seconds(5);
// How long delivering a cancel may take before the process is stopped instead.
inline constexpr auto kCancelStepLimit = std::chrono::seconds(5);

struct RunInputs {
  runs::Emitter emitter;
  std::string program;
  contract::RunStart run;
  Agent agent;
  const Spec* spec = nullptr;
  // The checked folder (its tool cache still to attach), or why the run cannot start.
  std::variant<std::filesystem::path, contract::Failure> dir;
};

boost::asio::awaitable<void> run_task(RunInputs in, runs::Control control);

// The agent's environment: the row's pairs for the run's mode (none for
// one-shot runs), then the worker environment.
contract::EnvPairs environment(const Spec& spec, const contract::RunStart& run);

}  // namespace morvalix::runner::providers::acp
