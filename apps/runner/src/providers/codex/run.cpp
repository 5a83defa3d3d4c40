/*
 * Takes a run from its checked folder to a driven session: tool cache, turn input, program check,
 * isolation, then the child. Each step that fails reports the run's end itself and returns before
 * a session exists, so a new step added here must do the same. Once the child has started, the
 * session and drive::run take over that report.
 */
#include "apps/runner/src/providers/codex/run.h"

#include <unistd.h>

#include "apps/runner/src/probe/user_mcp.h"
#include "apps/runner/src/providers/codex/input.h"
#include "apps/runner/src/providers/codex/isolation.h"
#include "apps/runner/src/providers/codex/overrides.h"
#include "apps/runner/src/providers/codex/session.h"
#include "apps/runner/src/providers/drive.h"
#include "apps/runner/src/providers/lifecycle.h"
#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::providers::codex {

namespace asio = boost::asio;
using contract::Event;
using contract::EventType;

namespace {

bool executable(const std::string& program) {
  if (program.find('/') == std::string::npos) return true;  // looked up on PATH at spawn
  return ::access(program.c_str(), X_OK) == 0;
}

// The isolation or, when the cancel comes first, none.
asio::awaitable<std::optional<Isolated<std::vector<std::string>>>> isolate(RunInputs& in, const runs::Control& control,
                                                                          const std::string& cwd) {
  // The slot is declared before the race so that it outlives both sides. Losing to the cancel
  // gives an empty outer optional, while a failed isolation is a full one that holds an error;
  // run_task tells the two apart.
  std::optional<Isolated<std::vector<std::string>>> isolated;
  auto isolating = transport::into(isolated, with_retry(in.program, cwd, in.run, in.emitter));
  auto cancelled = control.cancelled();
  if (!co_await transport::first(std::move(isolating), std::move(cancelled))) co_return std::nullopt;
  co_return isolated;
}

}  // namespace

std::vector<std::string> command_line(std::vector<std::string> isolation, const contract::RunStart& run,
                                      const std::filesystem::path& cwd) {
  // The subcommand comes first. mcp_overrides must get the isolation list itself, since it may
  // remove an entry from it.
  std::vector<std::string> a = {"app-server"};
  for (auto& s : mcp_overrides(std::move(isolation), run)) a.push_back(std::move(s));
  for (auto& s : worker_overrides(run, cwd)) a.push_back(std::move(s));
  return a;
}

// Both parameters are taken by value so that the coroutine frame keeps them alive across its
// suspensions.
asio::awaitable<void> run_task(RunInputs in, runs::Control control) {
  if (auto* f = std::get_if<contract::Failure>(&in.dir)) {
    co_await lifecycle::fail(in.emitter, *f);
    co_return;
  }
  const std::filesystem::path dir = std::get<std::filesystem::path>(in.dir);
  // The project's tool cache is prepared off the executor (it may ask "go").
  auto caching = lifecycle::attach_cache(in.run, dir);
  if (auto f = co_await std::move(caching)) {
    co_await lifecycle::fail(in.emitter, *f);
    co_return;
  }
  auto input = items(in.run);
  if (auto* f = std::get_if<contract::Failure>(&input)) {
    co_await lifecycle::fail(in.emitter, *f);
    co_return;
  }
  // A tool removed since detection is reported as such, not as the failure
  // of the first listing the isolation would try to run with it.
  if (!executable(in.program)) {
    contract::Failure missing{"cli_not_found", std::nullopt};
    co_await lifecycle::fail(in.emitter, std::move(missing));
    co_return;
  }
  // The run's own cwd goes to the isolation and the thread, while the child's working directory
  // and the writable root use the checked folder.
  const std::string cwd = in.run.cwd.value_or(dir.string());
  auto isolating = isolate(in, control, cwd);
  auto isolated = co_await std::move(isolating);
  if (!isolated) {
    Event e = contract::make_event(EventType::run_cancelled);
    co_await in.emitter.emit(std::move(e));
    co_return;
  }
  if (!*isolated) {
    const IsolationError& err = isolated->error();
    const std::string text = err.text();
    runlog::line("codex isolation failed: " + text);
    std::string code = err.diagnostic_code();
    co_await probe::user_mcp::diagnostic(in.emitter, std::move(code), text);
    contract::Failure failed{"isolation_failed", text};
    co_await lifecycle::fail(in.emitter, std::move(failed));
    co_return;
  }

  process::ProcessSpec spec;
  spec.program = in.program;
  spec.args = command_line(std::move(**isolated), in.run, dir);
  spec.cwd = dir;
  spec.env = env(in.run);
  spec.stdin_pipe = true;
  auto starting = process::start(spec, in.run.role.has_value());
  auto started = co_await std::move(starting);
  if (!started) {
    co_await lifecycle::fail_spawn(in.emitter, started.error());
    co_return;
  }
  auto proc = std::make_shared<process::Process>(std::move(*started));
  // The session takes over the stdin pipe; the run and the emitter are copied, as the driver still
  // needs the emitter. std::get cannot throw here because a failed input has returned above.
  Session session(std::move(proc->stdin_pipe), in.run, std::move(std::get<json::Value>(input)), in.emitter, cwd);
  co_await drive::run(session, std::move(proc), control, in.emitter);
}

}  // namespace morvalix::runner::providers::codex
