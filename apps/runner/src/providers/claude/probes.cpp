/*
 * Asks the command-line tool about itself: whether the user is signed in, which models it offers
 * and which servers and skills are set up. detect runs all of this at once, with the sign-in and
 * model coroutines on the calling thread's io_context and the blocking listings on a second
 * thread, and returns when both are done. The model list passes from the tool's pipes through
 * read_answer and fetch_models to catalog, which sets the time limit and converts the entries. A
 * probe that fails leaves an empty or default value.
 */
#include "apps/runner/src/providers/claude/probes.h"

#include <signal.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/blocking/blocking.h"
#include "apps/runner/src/probe/probe.h"
#include "apps/runner/src/process/process.h"
#include "apps/runner/src/providers/claude/selection.h"
#include "apps/runner/src/providers/members.h"
#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::providers::claude {

namespace asio = boost::asio;

namespace {

using providers::at;

// Sends one initialize request and reads until the control_response with the same request id,
// skipping other JSON lines. A missing stdin pipe, a failed write or the end of the output gives
// nullopt. It has no time limit of its own, and proc must outlive the coroutine.
asio::awaitable<std::optional<json::Value>> read_answer(process::Process* proc) {
  const json::Value request = {{"type", "control_request"}, {"request_id", "catalog"},
                               {"request", {{"subtype", "initialize"}}}};
  if (!proc->stdin_pipe) co_return std::nullopt;
  std::string line = json::encode(request, false) + "\n";
  const bool ok = co_await proc->stdin_pipe->write_all(std::move(line));
  if (!ok) co_return std::nullopt;
  while (true) {
    auto next = proc->next();
    auto item = co_await std::move(next);
    if (!item) co_return std::nullopt;
    auto* j = std::get_if<framing::Json>(&*item);
    // Anything but a JSON line (standard error included) ends the probe.
    if (!j) co_return std::nullopt;
    const auto& response = at(j->value, "response");
    if (at(j->value, "type") == "control_response" && at(response, "request_id") == "catalog") {
      co_return at(at(response, "response"), "models");
    }
  }
}

}  // namespace

// Parsing without exceptions lets malformed output end as a default AuthInfo. Each field is set
// only if its type fits.
contract::AuthInfo parse_auth(std::string_view out) {
  const json::Value v = json::Value::parse(out, nullptr, false);
  contract::AuthInfo a;
  if (const auto& l = at(v, "loggedIn"); l.is_boolean()) a.logged_in = l.get<bool>();
  if (const auto& m = at(v, "authMethod"); m.is_string()) a.method = m.get<std::string>();
  return a;
}

asio::awaitable<contract::AuthInfo> auth(std::string program) {
  auto capturing = probe::capture_streams(std::move(program), {"auth", "status", "--json"});
  auto r = co_await std::move(capturing);
  // A command that could not be run looks the same to the caller as output that says nothing.
  if (!r) co_return contract::AuthInfo{};
  co_return parse_auth(r->out);
}

// Only a string "value" is required, as it becomes the id; without it the entry is dropped. A
// missing display name falls back to that id, and effort levels that are not strings are skipped.
std::optional<contract::ModelInfo> model_entry(const json::Value& entry) {
  const auto& id = at(entry, "value");
  if (!id.is_string()) return std::nullopt;
  contract::ModelInfo m;
  m.id = id.get<std::string>();
  const auto& name = at(entry, "displayName");
  m.name = name.is_string() ? name.get<std::string>() : m.id;
  if (const auto& v = at(entry, "resolvedModel"); v.is_string()) m.version = v.get<std::string>();
  if (const auto& d = at(entry, "description"); d.is_string()) m.description = d.get<std::string>();
  if (const auto& efforts = at(entry, "supportedEffortLevels"); efforts.is_array()) {
    for (const auto& e : efforts) {
      if (e.is_string()) m.efforts.push_back({e.get<std::string>(), std::nullopt});
    }
  }
  m.is_default = m.id == "default";
  return m;
}

asio::awaitable<std::optional<json::Value>> fetch_models(std::string program) {
  process::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose", "--restricted",
               "--strict-mcp-config", "--tools", "Read", "--no-session-persistence"};
  std::error_code ec;
  // The error_code overload reports failure without throwing, so the fallback below can apply.
  spec.cwd = std::filesystem::temp_directory_path(ec);
  if (ec) spec.cwd = "/tmp";
  spec.stdin_pipe = true;
  auto starting = process::start(spec, true);
  auto started = co_await std::move(starting);
  if (!started) co_return std::nullopt;
  process::Process proc = std::move(*started);
  // Pids are handed out in turn, so the group id is not reused in the moment
  // between the pump's reaping and the end of this scope.
  auto tracked = probe::track(static_cast<int>(proc.pid()));
  // A process that cannot be tracked is killed at once and the probe gives up.
  if (!tracked) {
    co_await proc.terminate(SIGKILL, std::chrono::seconds(1));
    co_return std::nullopt;
  }
  auto reading = read_answer(&proc);
  auto r = co_await std::move(reading);
  if (proc.stdin_pipe) {
    proc.stdin_pipe->close();
    proc.stdin_pipe.reset();
  }
  // The tool is not needed any more, answer or not.
  if (!proc.has_exited()) co_await proc.terminate(SIGKILL, std::chrono::seconds(1));
  co_return r;
}

asio::awaitable<std::vector<contract::ModelInfo>> catalog(std::string program) {
  // The outer optional is filled when the fetch finishes, the inner one when it brought an answer.
  // Only in_time allows the outer one to be dereferenced.
  std::optional<std::optional<json::Value>> fetched;
  auto fetching = transport::into(fetched, fetch_models(std::move(program)));
  const bool in_time = co_await transport::within(kCatalogLimit, std::move(fetching));
  std::optional<json::Value> models;
  if (in_time) models = std::move(*fetched);
  if (!models) {
    runlog::line("claude model catalog unavailable; offering the CLI default only");
    co_return std::vector<contract::ModelInfo>{};
  }
  std::vector<contract::ModelInfo> out;
  // An answer that is not a list gives an empty catalog, without the log line above.
  if (!models->is_array()) co_return out;
  for (const auto& e : *models) {
    if (auto m = model_entry(e)) out.push_back(std::move(*m));
  }
  co_return out;
}

Detected detect(const std::string& program) {
  Detected d;
  asio::io_context io;
  // The coroutine works through the lambda's reference captures, so the lambda, d and program must
  // outlive it. They do, as io.run() below finishes the work within this scope.
  auto all = [&]() -> asio::awaitable<void> {
    std::optional<contract::AuthInfo> a;
    std::optional<std::vector<contract::ModelInfo>> models;
    auto authing = transport::into(a, auth(program));
    auto cataloguing = transport::into(models, catalog(program));
    co_await transport::both(std::move(authing), std::move(cataloguing));
    d.auth = std::move(*a);
    d.models = std::move(*models);
  };
  auto work = all();
  asio::co_spawn(io, std::move(work), asio::detached);
  // The user's servers and skills run beside the two probes above.
  std::thread listings([&, stop = blocking::current_stop()] {
    // The stop state was captured on the calling thread, in the lambda's initializer, and is taken
    // over here on the new one.
    blocking::Adopt adopted(stop);
    auto [mcp, skills] = catalogs(program);
    // This thread and the coroutines write different members of d, so no lock is needed.
    d.user_mcp = std::move(mcp);
    d.user_skills = std::move(skills);
  });
  io.run();
  // Must come before d is returned, since the thread writes into it by reference.
  listings.join();
  return d;
}

}  // namespace morvalix::runner::providers::claude
