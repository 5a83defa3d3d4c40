/*
 * Binds a `codex` executable and a workspace to spawned work. start() copies and checks the
 * command, then hands everything, a failure included, to run_task. watch_quota() races the
 * repeated usage read against the control's cancellation, for signed-in adapters only. detect()
 * stands apart from any adapter: it runs four queries on its own event loop and returns the
 * sign-in and models in the types the constructor takes.
 */
#include "apps/runner/src/providers/codex/codex.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "apps/runner/src/probe/user_mcp.h"
#include "apps/runner/src/probe/user_skills.h"
#include "apps/runner/src/providers/codex/auth.h"
#include "apps/runner/src/providers/codex/overrides.h"
#include "apps/runner/src/providers/codex/run.h"
#include "apps/runner/src/providers/lifecycle.h"
#include "apps/runner/src/providers/role_tools.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::providers::codex {

namespace asio = boost::asio;

CodexAdapter::CodexAdapter(std::string program, std::filesystem::path workspace, std::vector<contract::ModelInfo> models,
                           contract::AuthInfo auth)
    : program_(std::move(program)), workspace_(std::move(workspace)), models_(std::move(models)), auth_(std::move(auth)) {}

contract::Capabilities CodexAdapter::capabilities() const {
  contract::Capabilities c;
  c.incremental_text = true;
  c.structured_tool_events = true;
  c.explicit_resume = true;
  c.native_cancel = true;
  c.interactive_approval = true;
  c.usage_fields = true;
  // PDF stays out of the list because items() refuses a PDF attachment with attachment_unreadable.
  c.attachments = std::vector<contract::AttachmentKind>{contract::AttachmentKind::image, contract::AttachmentKind::text};
  return c;
}

namespace {

// Ends the watch when the table stops it (a cancel) or the emitter refuses.
asio::awaitable<void> watch_until_stopped(std::string program, runs::Emitter emitter, runs::Control control) {
  auto watching = watch(std::move(program), std::move(emitter));
  auto stopped = control.cancelled();
  co_await transport::first(std::move(watching), std::move(stopped));
}

}  // namespace

std::optional<RunHandle> CodexAdapter::watch_quota(const asio::any_io_executor& ex, runs::Emitter emitter) const {
  if (!auth_.logged_in) return std::nullopt;
  // The lambda owns copies of the program path and the emitter, so the watch does not reach back
  // into the adapter.
  return RunHandle::spawn(ex, [program = program_, emitter = std::move(emitter)](runs::Control c) {
    return watch_until_stopped(program, emitter, std::move(c));
  });
}

RunHandle CodexAdapter::start(const asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart> command,
                              runs::Emitter emitter) const {
  // The command is shared and const, so prepare() works on a private copy.
  contract::RunStart run = *command;
  role_tools::prepare(run);
  RunInputs in{std::move(emitter), program_, std::move(run), contract::Failure{}};
  // A refused run skips the folder lookup and carries its failure in dir; a worker run with effort
  // ultra, for example, still spawns and reports effort_unsupported from there.
  if (auto f = validate(in.run)) {
    in.dir = *f;
  } else {
    in.dir = lifecycle::folder(in.run, workspace_);
  }
  return RunHandle::spawn(ex, [in = std::move(in)](runs::Control c) mutable {
    return run_task(std::move(in), std::move(c));
  });
}

Detected detect(const std::string& program) {
  Detected d;
  asio::io_context io;
  auto all = [&]() -> asio::awaitable<void> {
    // Each query fills its own optional, and these are dereferenced only after both() has joined
    // all four.
    std::optional<contract::AuthInfo> a;
    std::optional<std::vector<contract::ModelInfo>> models;
    std::optional<contract::UserMcpCatalog> m;
    std::optional<contract::UserSkillsCatalog> s;
    auto authing = transport::into(a, auth(program));
    auto cataloguing = transport::into(models, catalog(program));
    auto mcp = transport::into(m, probe::user_mcp::catalog(program, "codex"));
    auto skills = transport::into(s, probe::user_skills::catalog(program, "codex"));
    co_await transport::both(transport::both(std::move(authing), std::move(cataloguing)),
                             transport::both(std::move(mcp), std::move(skills)));
    d.auth = std::move(*a);
    d.models = std::move(*models);
    d.user_mcp = std::move(*m);
    d.user_skills = std::move(*s);
  };
  // The coroutine reads its captures through the lambda object `all`, which must therefore live
  // until run() returns.
  asio::co_spawn(io, all(), asio::detached);
  io.run();
  return d;
}

}  // namespace morvalix::runner::providers::codex
