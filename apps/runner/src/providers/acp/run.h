// One ACP run: a task that attaches the project's tool cache, builds the
// prompt (images read off the runtime thread), checks the sign-in, starts the
// agent with its table arguments and environment, and hands the session to
// the shared driver (providers/drive) until it reports the end. Runs on the
// run's strand; owns the process and the session.
#pragma once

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
