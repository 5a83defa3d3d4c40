/*
 * Takes one ACP run from its checked inputs to a driven session. The steps run in order, and one
 * that fails reports a single failure through the emitter and returns. The agent is spawned after
 * the folder, prompt and sign-in steps, so a failure in those leaves no process behind. Once the
 * session is handed to the driver, nothing more is reported from here.
 */
#include "apps/runner/src/providers/acp/run.h"

#include "apps/runner/src/blocking/blocking.h"
#include "apps/runner/src/providers/acp/input.h"
#include "apps/runner/src/providers/acp/login.h"
#include "apps/runner/src/providers/acp/session.h"
#include "apps/runner/src/providers/drive.h"
#include "apps/runner/src/providers/lifecycle.h"
#include "apps/runner/src/providers/system_prompt.h"

namespace morvalix::runner::providers::acp {

namespace asio = boost::asio;

namespace {

using Blocks = std::variant<std::vector<json::Value>, contract::Failure>;

}  // namespace

contract::EnvPairs environment(const Spec& spec, const contract::RunStart& run) {
  contract::EnvPairs env = spec.env(run.one_shot ? std::nullopt : run.access);
  // Appended, not merged: a name present in both sets appears twice, the worker's pair later.
  for (auto& p : worker_env(run)) env.push_back(std::move(p));
  return env;
}

// The inputs are taken by value so that they live in the coroutine's frame across every
// suspension.
asio::awaitable<void> run_task(RunInputs in, runs::Control control) {
  if (auto* f = std::get_if<contract::Failure>(&in.dir)) {
    co_await lifecycle::fail(in.emitter, *f);
    co_return;
  }
  const std::filesystem::path dir = std::get<std::filesystem::path>(in.dir);
  auto caching = lifecycle::attach_cache(in.run, dir);
  if (auto f = co_await std::move(caching)) {
    co_await lifecycle::fail(in.emitter, *f);
    co_return;
  }
  // Images are read and encoded on a thread of their own.
  auto building = blocking::run<Blocks>([run = in.run, agent = in.agent] { return prompt(run, agent); });
  Blocks blocks = co_await std::move(building);
  if (auto* f = std::get_if<contract::Failure>(&blocks)) {
    co_await lifecycle::fail(in.emitter, *f);
    co_return;
  }
  // A copy, so that it can be cleared for this run without changing the shared row.
  std::optional<std::string> auth_method = in.spec->auth_method;
  if (in.spec->login) {
    auto checking = login::signed_in(in.program, *in.spec->login);
    const login::State st = co_await std::move(checking);
    if (st == login::State::signed_out) {
      // Named first: GCC 12 destroys temporaries inside co_await twice.
      contract::Failure signed_out{"auth_required", std::nullopt};
      co_await lifecycle::fail(in.emitter, std::move(signed_out));
      co_return;
    }
    // A confirmed sign-in makes the authenticate step needless. An unknown state keeps the method,
    // as does a row without a login check.
    if (st == login::State::signed_in) auth_method.reset();
  }
  process::ProcessSpec ps;
  ps.program = in.program;
  ps.args = in.spec->launch_args;
  ps.cwd = dir;
  ps.env = environment(*in.spec, in.run);
  ps.stdin_pipe = true;
  auto servers_list = servers(in.run, in.agent);
  auto starting = process::start(ps, true);
  auto started = co_await std::move(starting);
  if (!started) {
    co_await lifecycle::fail_spawn(in.emitter, started.error());
    co_return;
  }
  auto proc = std::make_shared<process::Process>(std::move(*started));
  Turn turn{in.run, std::move(std::get<0>(blocks)), std::move(servers_list), std::string(in.spec->id),
            std::move(auth_method)};
  // The input pipe moves to the session before the process itself moves to the driver, so these
  // two lines cannot be swapped. The session stays in this frame until the awaited driver returns.
  Session session(std::move(proc->stdin_pipe), std::move(turn), in.emitter, dir.string());
  co_await drive::run(session, std::move(proc), control, in.emitter);
}

}  // namespace morvalix::runner::providers::acp
