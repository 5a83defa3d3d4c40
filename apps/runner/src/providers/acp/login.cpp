#include "apps/runner/src/providers/acp/login.h"

#include <filesystem>
#include <optional>


#include "apps/runner/src/probe/probe.h"
#include "apps/runner/src/providers/members.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::providers::acp::login {

namespace asio = boost::asio;

State parse(const json::Value& answer) {
  const auto& v = providers::at(answer, "isAuthenticated");
  if (!v.is_boolean()) return State::unknown;
  return v.get<bool>() ? State::signed_in : State::signed_out;
}

asio::awaitable<State> read(std::string program, std::vector<std::string> args) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();  // the runner's own, unchanged
  // Its whole output is the answer, however it is laid out: a status
  // printed over several lines is one document, two documents are none. The
  // exit status says nothing the answer does not.
  probe::CaptureExtra extra{{{"NO_OPEN_BROWSER", "1"}}, /*any_exit=*/true};
  auto capturing = probe::capture_streams(std::move(program), std::move(args),
                                          std::chrono::duration_cast<std::chrono::milliseconds>(kReadLimit),
                                          std::move(cwd), std::move(extra));
  auto out = co_await std::move(capturing);
  if (!out) co_return State::unknown;
  const json::Value answer = json::Value::parse(out->out, nullptr, false);
  if (answer.is_discarded()) co_return State::unknown;
  co_return parse(answer);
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
