#include "apps/runner/src/providers/acp/login.h"

#include <signal.h>

#include <filesystem>
#include <optional>


#include "apps/runner/src/probe/probe.h"
#include "apps/runner/src/process/process.h"
#include "apps/runner/src/providers/members.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::providers::acp::login {

namespace asio = boost::asio;

namespace {

// The one JSON document the command printed, or null for anything else.
asio::awaitable<json::Value> document(process::Process* proc) {
  std::optional<json::Value> doc;
  bool spoiled = false;
  while (true) {
    auto next = proc->next();
    auto item = co_await std::move(next);
    if (!item || std::holds_alternative<process::Exited>(*item)) break;
    if (auto* j = std::get_if<framing::Json>(&*item); j && !doc) {
      doc = std::move(j->value);
    } else {
      spoiled = true;
    }
  }
  co_return spoiled || !doc ? json::Value() : std::move(*doc);
}

}  // namespace

State parse(const json::Value& answer) {
  const auto& v = providers::at(answer, "isAuthenticated");
  if (!v.is_boolean()) return State::unknown;
  return v.get<bool>() ? State::signed_in : State::signed_out;
}

asio::awaitable<State> read(std::string program, std::vector<std::string> args) {
  process::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  std::error_code ec;
  spec.cwd = std::filesystem::current_path(ec);  // the runner's own, unchanged
  spec.env = {{"NO_OPEN_BROWSER", "1"}};
  spec.stderr_pipe = false;
  auto starting = process::start(spec, true);
  auto started = co_await std::move(starting);
  if (!started) co_return State::unknown;
  process::Process proc = std::move(*started);
  // A runner stop kills it, so neither a probe nor a run start waits for it then.
  auto tracked = probe::track(static_cast<int>(proc.pid()));
  if (!tracked) {
    co_await proc.terminate(SIGKILL, std::chrono::seconds(1));
    co_return State::unknown;
  }
  std::optional<json::Value> answer;
  auto reading = transport::into(answer, document(&proc));
  const bool in_time = co_await transport::within(kReadLimit, std::move(reading));
  if (!proc.has_exited()) co_await proc.terminate(SIGKILL, std::chrono::seconds(1));
  if (!in_time) co_return State::unknown;
  co_return parse(*answer);
}

asio::awaitable<State> signed_in(std::string program, std::vector<std::string> args) {
  State first = co_await read(program, args);
  if (first != State::signed_out) co_return first;
  // A signed-out answer can be a tool still starting up: asked once more.
  co_await transport::sleep_for(kRereadAfter);
  co_return co_await read(std::move(program), std::move(args));
}

asio::awaitable<State> state(const Spec& spec, std::string program) {
  if (!spec.login) co_return State::unknown;
  co_return co_await signed_in(std::move(program), *spec.login);
}

}  // namespace morvalix::runner::providers::acp::login
