/*
 * Takes a run from its folder check to its last event. A caller either uses workdir, which checks
 * the folder and prepares the cache in one blocking call, or calls folder and then awaits
 * attach_cache with a path. Both steps write into the same RunStart, so they belong before code
 * that reads its cwd. At the end, terminal weighs outcome, wait status and stop result into one
 * event; a child that could not be spawned is reported through fail_spawn.
 */
#include "apps/runner/src/providers/lifecycle.h"

#include <sys/wait.h>

#include "apps/runner/src/blocking/blocking.h"
#include "apps/runner/src/providers/tool_cache.h"
#include "apps/runner/src/providers/role_tools.h"

namespace morvalix::runner::providers::lifecycle {

using contract::EventType;
using contract::Failure;
using process::Termination;

namespace asio = boost::asio;

std::variant<std::filesystem::path, Failure> folder(contract::RunStart& run, const std::filesystem::path& workspace) {
  std::filesystem::path dir = run.cwd ? std::filesystem::path(*run.cwd) : workspace;
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as no folder,
  // and run.cwd is still untouched at that point.
  if (!std::filesystem::is_directory(dir, ec)) return Failure{"project_missing", std::nullopt};
  run.cwd = role_tools::path_text(dir);
  return dir;
}

std::variant<std::filesystem::path, Failure> workdir(contract::RunStart& run, const std::filesystem::path& workspace) {
  auto dir = folder(run, workspace);
  if (auto* f = std::get_if<Failure>(&dir)) return *f;
  const auto& path = std::get<std::filesystem::path>(dir);
  // folder has already rewritten run.cwd here, so a cache failure leaves that change in the
  // record.
  if (auto r = tool_cache::prepare(run, path); !r) return Failure{"tool_cache_failed", r.error().message()};
  return dir;
}

asio::awaitable<std::optional<Failure>> attach_cache(contract::RunStart& run, std::filesystem::path dir) {
  if (!tool_cache::wanted(run)) {
    (void)tool_cache::prepare(run, dir);  // only clears; no I/O
    co_return std::nullopt;
  }
  // The thread works on a copy, so nothing it touches can go away under it.
  using Answer = std::pair<std::optional<Failure>, contract::RunStart>;
  auto preparing = blocking::run<Answer>([copy = run, dir = std::move(dir)]() mutable {
    Answer a{std::nullopt, std::move(copy)};
    if (auto r = tool_cache::prepare(a.second, dir); !r) a.first = Failure{"tool_cache_failed", r.error().message()};
    return a;
  });
  auto r = co_await std::move(preparing);
  // The copy replaces the whole record, so anything written to run during the await is lost. On
  // failure run keeps what it had.
  if (!r.first) run = std::move(r.second);
  co_return r.first;
}

// The tool's own result is weighed before the exit status. Without a stop, a reported success with
// exit 0 gives run_completed, but with exit 3 it gives run_unknown, "exit_conflict", detail "exit
// 3". Exit 3 with no outcome gives run_failed, "cli_exit".
contract::Event terminal(const std::optional<Outcome>& outcome, const std::optional<int>& exited,
                         const std::optional<Termination>& stop) {
  const bool clean = exited && WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0;
  // An empty stop compares unequal, so without a stop both this flag and cancelled are false.
  const bool unconfirmed = stop == Termination::unresponsive;
  const bool cancelled = stop && !unconfirmed;
  auto unknown = [](std::string code, std::optional<std::string> detail = std::nullopt) {
    return contract::make_event(EventType::run_unknown, Failure{std::move(code), std::move(detail)});
  };
  if (outcome && outcome->failure) {
    if (cancelled) return contract::make_event(EventType::run_cancelled);
    return contract::make_event(EventType::run_failed, *outcome->failure);
  }
  if (outcome) {
    // After a stop the exit status no longer matters: a reported success stands, even if the stop
    // was unconfirmed.
    if (clean || stop) return contract::make_event(EventType::run_completed);
  }
  if (!clean && !stop) {
    std::string detail = exited && WIFEXITED(*exited) ? "exit " + std::to_string(WEXITSTATUS(*exited))
                                                      : std::string("terminated by signal");
    if (outcome) return unknown("exit_conflict", std::move(detail));
    return contract::make_event(EventType::run_failed, Failure{"cli_exit", std::move(detail)});
  }
  // No final result.
  if (unconfirmed) return unknown("cancel_unconfirmed");
  if (cancelled) return contract::make_event(EventType::run_cancelled);
  // Only a clean exit with neither outcome nor stop gets this far.
  return unknown("missing_final");
}

Failure spawn_failure(const process::SpawnError& e) {
  return Failure{e.kind == process::SpawnError::Kind::not_found ? "cli_not_found" : "cli_spawn_failed", std::nullopt};
}

boost::asio::awaitable<void> fail(const runs::Emitter& emitter, contract::Failure f) {
  contract::Event ev = contract::make_event(EventType::run_failed, std::move(f));
  co_await emitter.emit(std::move(ev));
}

// Both parameters are references held by the coroutine, so emitter and e must live until the await
// ends.
boost::asio::awaitable<void> fail_spawn(const runs::Emitter& emitter, const process::SpawnError& e) {
  co_await fail(emitter, spawn_failure(e));
}

}  // namespace morvalix::runner::providers::lifecycle
