#include "apps/runner/src/providers/acp/probe.h"

#include <signal.h>

#include <expected>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "apps/runner/src/framing/jsonrpc.h"
#include "apps/runner/src/oneshot/oneshot.h"
#include "apps/runner/src/probe/probe.h"
#include "apps/runner/src/process/answer.h"
#include "apps/runner/src/process/process.h"
#include "apps/runner/src/providers/acp/login.h"
#include "apps/runner/src/providers/acp/session.h"
#include "apps/runner/src/providers/members.h"
#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::providers::acp {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// How long a session without models may take to announce them.
constexpr auto kLateModels = std::chrono::seconds(2);
// The newest standard error kept: enough for a sign-in complaint, bounded
// however much the agent writes.
constexpr std::size_t kStderrTail = 2048;
constexpr std::string_view kOutputClosed = "agent closed its output";
constexpr std::string_view kAuthRequired = "auth_required";

void log(const Spec& spec, const std::string& text) { runlog::line(std::string(spec.id) + " " + text); }

// One probe's conversation: the answers it awaits, the agent's own requests
// refused meanwhile, and the tail of the agent's standard error.
struct Exchange {
  process::Process& proc;
  framing::Rpc& rpc;
  const Spec& spec;
  std::string& step;
  std::string stderr_tail;

  process::Meanwhile meanwhile() {
    process::Meanwhile m;
    m.stderr_line = [this](const std::string& line) {
      stderr_tail += line;
      stderr_tail += '\n';
      if (stderr_tail.size() > kStderrTail) stderr_tail.erase(0, stderr_tail.size() - kStderrTail);
    };
    m.request = [this](framing::Request req) -> asio::awaitable<void> { co_await refuse(rpc, req); };
    return m;
  }

  // The response to a request; none when the output ended first.
  asio::awaitable<std::optional<framing::Response>> ask(std::string_view method, json::Value params) {
    auto sending = rpc.request(method, std::move(params));
    const std::uint64_t id = co_await std::move(sending);
    const process::Meanwhile m = meanwhile();
    auto waiting = process::answer(proc, id, m);
    co_return co_await std::move(waiting);
  }

  // Models a session announces after it opened without any.
  asio::awaitable<void> late_models(std::vector<contract::ModelInfo>* found) {
    process::Meanwhile m = meanwhile();
    m.notification = [found](const framing::Notification& n) {
      if (n.method != "session/update") return false;
      const auto& update = at(n.params, "update");
      if (at(update, "sessionUpdate") != "config_option_update") return false;
      *found = models(update);
      return !found->empty();
    };
    // An output that ends leaves the list empty: no models, no failure.
    auto waiting = process::answer(proc, 0, m);
    co_await std::move(waiting);
  }

  // The probe, or why it failed.
  asio::awaitable<std::expected<Probe, std::string>> handshake(const fs::path& cwd, login::State state) {
    using Failed = std::unexpected<std::string>;
    Probe p;
    step = "initialize";
    auto initializing = ask("initialize", initialize_params());
    auto hello = co_await std::move(initializing);
    if (!hello) co_return Failed(std::string(kOutputClosed));
    if (hello->error) co_return Failed("initialize_failed");
    p.agent = from_init(hello->result);
    if (state == login::State::signed_out) {
      log(spec, "logged out (status)");
      co_return p;
    }
    if (state == login::State::unknown && spec.auth_method) {
      step = "authenticate";
      json::Value params = {{"methodId", *spec.auth_method}};
      auto authenticating = ask("authenticate", std::move(params));
      auto authed = co_await std::move(authenticating);
      if (!authed) co_return Failed(std::string(kOutputClosed));
      if (authed->error) {
        log(spec, "logged out (auth_required)");
        co_return p;
      }
    }
    step = "session_new";
    json::Value params = {{"cwd", cwd.string()}, {"mcpServers", json::Value::array()}};
    auto opening = ask("session/new", std::move(params));
    auto opened = co_await std::move(opening);
    if (!opened) co_return Failed(std::string(kOutputClosed));
    if (opened->error) {
      log(spec, "session refused (" + error_code(*opened->error) + ")");
      co_return p;
    }
    p.models = models(opened->result);
    step = "model_catalog";
    if (p.models.empty()) {
      std::vector<contract::ModelInfo> late;
      auto waiting = late_models(&late);
      co_await transport::within(kLateModels, std::move(waiting));
      p.models = std::move(late);
    }
    if (p.models.empty()) {
      log(spec, "probe unavailable (model_catalog_empty)");
    } else {
      p.logged_in = true;
    }
    co_return p;
  }
};

// A probe that learned nothing, said once on standard error (nothing when
// the runner is stopping: the stop ended it).
Probe failed(const Spec& spec, const std::string& why) {
  if (probe::stopped()) return {};
  log(spec, why == kAuthRequired ? "logged out (auth_required)" : "probe failed: " + why);
  return {};
}

}  // namespace

asio::awaitable<Probe> probe(const Spec& spec, std::string program, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto timed_out = [&spec](const std::string& step) {
    log(spec, "probe timed out (" + step + ")");
    Probe timed;
    timed.timed_out = step;
    return timed;
  };
  // The status command runs before the agent, inside the same limit.
  std::optional<login::State> asked;
  auto asking = transport::into(asked, login::state(spec, program));
  const bool asked_in_time = co_await transport::within(limit, std::move(asking));
  if (!asked_in_time) co_return timed_out("spawn");
  const login::State state = *asked;
  auto scratch = oneshot::TempDir::create(kProbePrefix);
  if (!scratch) co_return failed(spec, scratch.error().message());
  process::ProcessSpec ps;
  ps.program = program;
  ps.args = spec.launch_args;
  ps.cwd = scratch->path();
  ps.env = spec.env(std::nullopt);
  ps.stdin_pipe = true;
  auto starting = process::start(ps, true);
  auto started = co_await std::move(starting);
  if (!started) co_return failed(spec, started.error().text());
  process::Process proc = std::move(*started);
  // Tracked, so that a runner stop kills the group and this probe ends at
  // once; when the stop came first, the agent goes at once.
  auto tracked = probe::track(static_cast<int>(proc.pid()));
  if (!tracked) {
    co_await proc.terminate(SIGKILL, std::chrono::seconds(1));
    co_return Probe{};
  }
  framing::Rpc rpc(std::move(proc.stdin_pipe), true);
  std::string step = "initialize";
  Exchange ex{proc, rpc, spec, step, {}};
  std::optional<std::expected<Probe, std::string>> talked;
  auto talking = transport::into(talked, ex.handshake(scratch->path(), state));
  const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                   std::chrono::steady_clock::duration::zero());
  const bool in_time = co_await transport::within(left, std::move(talking));
  rpc.close();
  // The whole group goes, descendants holding the pipes included; the
  // scratch folder goes with `scratch`.
  co_await proc.terminate(SIGKILL, std::chrono::seconds(1));
  if (!in_time) co_return timed_out(step);
  auto outcome = std::move(*talked);
  if (!outcome) {
    // An agent that gave up on a missing sign-in says so on standard error.
    co_return failed(spec, login_required(ex.stderr_tail) ? std::string(kAuthRequired) : outcome.error());
  }
  co_return std::move(*outcome);
}

std::vector<Located> acp_probes() {
  std::vector<Located> found;
  for (const auto& spec : table()) {
    auto path = locate(spec);
    if (!path) {
      runlog::line(std::string(spec.id) + " disabled: " + path.error().text());
      continue;
    }
    found.push_back({&spec, *path, {}});
  }
  asio::io_context io;
  for (auto& f : found) {
    asio::co_spawn(io, [&f]() -> asio::awaitable<void> { f.probe = co_await probe(*f.spec, f.path); }, asio::detached);
  }
  io.run();
  return found;
}

}  // namespace morvalix::runner::providers::acp
