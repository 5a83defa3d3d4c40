#include "apps/runner/src/providers/acp/probe.h"

#include <signal.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "apps/runner/src/framing/jsonrpc.h"
#include "apps/runner/src/probe/probe.h"
#include "apps/runner/src/process/process.h"
#include "apps/runner/src/providers/acp/login.h"
#include "apps/runner/src/providers/acp/session.h"
#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/sleep.h"
#include "common/contract/envelope.h"

namespace morvalix::runner::providers::acp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// A folder of the probe's own, removed with everything in it.
struct Scratch {
  fs::path path;
  Scratch() {
    std::error_code ec;
    path = fs::temp_directory_path(ec) / (std::string(kProbePrefix) + contract::new_uuid_v4());
    fs::create_directory(path, ec);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The answer to request id, or none when the output ends first.
asio::awaitable<std::optional<framing::Response>> answer(process::Process* proc, std::uint64_t id, bool* signed_out) {
  while (true) {
    auto next = proc->next();
    auto item = co_await std::move(next);
    if (!item || std::holds_alternative<process::Exited>(*item)) co_return std::nullopt;
    if (auto* e = std::get_if<process::Stderr>(&*item)) {
      if (login_required(e->text)) *signed_out = true;
      continue;
    }
    auto* j = std::get_if<framing::Json>(&*item);
    if (!j) continue;
    auto in = framing::classify(std::move(j->value));
    if (!in) continue;
    if (auto* r = std::get_if<framing::Response>(&*in); r && r->id == id) co_return *r;
  }
}

struct Steps {
  Probe result;
  std::string step = "initialize";
};

asio::awaitable<void> converse(process::Process* proc, framing::Rpc* rpc, const fs::path& cwd, const Spec& spec,
                               login::State state, Steps* s) {
  bool signed_out = false;
  json::Value init = initialize_params();
  auto id = co_await rpc->request("initialize", std::move(init));
  auto hello = co_await answer(proc, id, &signed_out);
  if (!hello || hello->error) co_return;
  s->result.agent = from_init(hello->result);
  if (state == login::State::signed_out) {
    runlog::line(std::string(spec.id) + " logged out (status)");
    s->step.clear();
    co_return;
  }
  if (state == login::State::unknown && spec.auth_method) {
    s->step = "authenticate";
    json::Value params = {{"methodId", *spec.auth_method}};
    id = co_await rpc->request("authenticate", std::move(params));
    auto authed = co_await answer(proc, id, &signed_out);
    if (!authed || authed->error) {
      s->step.clear();
      co_return;
    }
  }
  s->step = "session_new";
  json::Value params = {{"cwd", cwd.string()}, {"mcpServers", json::Value::array()}};
  id = co_await rpc->request("session/new", std::move(params));
  auto opened = co_await answer(proc, id, &signed_out);
  s->step.clear();
  if (!opened || opened->error || signed_out) co_return;
  s->result.models = models(opened->result);
  s->result.logged_in = !s->result.models.empty();
}

}  // namespace

asio::awaitable<Probe> probe(const Spec& spec, std::string program, std::chrono::steady_clock::duration limit) {
  const auto begun = std::chrono::steady_clock::now();
  // The status command runs before the agent, inside the same limit.
  auto asking = login::state(spec, program);
  auto waited = transport::sleep_for(limit);
  auto asked = co_await (std::move(asking) || std::move(waited));
  if (asked.index() == 1) {
    runlog::line(std::string(spec.id) + " probe timed out (status)");
    Probe timed;
    timed.timed_out = "status";
    co_return timed;
  }
  const login::State state = std::get<0>(asked);
  limit -= std::chrono::steady_clock::now() - begun;
  Scratch scratch;
  process::ProcessSpec ps;
  ps.program = program;
  ps.args = spec.launch_args;
  ps.cwd = scratch.path;
  ps.env = spec.env(std::nullopt);
  ps.stdin_pipe = true;
  auto starting = process::start(ps, true);
  auto started = co_await std::move(starting);
  if (!started) {
    runlog::line(std::string(spec.id) + " probe could not start the agent");
    co_return Probe{};
  }
  process::Process proc = std::move(*started);
  // Tracked, so that a runner stop kills the group and this probe ends at
  // once; when the stop came first, the agent goes at once.
  auto tracked = probe::track(static_cast<int>(proc.pid()));
  if (!tracked) {
    co_await proc.terminate(SIGKILL, std::chrono::seconds(1));
    co_return Probe{};
  }
  framing::Rpc rpc(std::move(proc.stdin_pipe), true);
  Steps steps;
  auto talking = converse(&proc, &rpc, scratch.path, spec, state, &steps);
  auto waiting = transport::sleep_for(limit);
  auto r = co_await (std::move(talking) || std::move(waiting));
  rpc.close();
  // The whole group goes, descendants holding the pipes included.
  co_await proc.terminate(SIGKILL, std::chrono::seconds(1));
  if (r.index() == 1) {
    runlog::line(std::string(spec.id) + " probe timed out (" + steps.step + ")");
    Probe timed;
    timed.timed_out = steps.step;
    co_return timed;
  }
  co_return steps.result;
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
