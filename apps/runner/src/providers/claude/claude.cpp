/*
 * Turns one run command into a running task. The start method copies the command, narrows it,
 * resolves its folder, and then spawns either the real run or a tiny coroutine that just reports
 * the failure, so the caller gets a handle on both paths. The other methods answer from fixed
 * values or constructor data.
 */
#include "apps/runner/src/providers/claude/claude.h"


#include "apps/runner/src/providers/claude/input.h"
#include "apps/runner/src/providers/claude/run.h"
#include "apps/runner/src/providers/lifecycle.h"

namespace morvalix::runner::providers::claude {

namespace asio = boost::asio;

ClaudeAdapter::ClaudeAdapter(std::string program, std::filesystem::path workspace,
                             std::vector<contract::ModelInfo> models, contract::AuthInfo auth)
    : program_(std::move(program)), workspace_(std::move(workspace)), models_(std::move(models)), auth_(std::move(auth)) {}

contract::Capabilities ClaudeAdapter::capabilities() const {
  contract::Capabilities c;
  c.incremental_text = true;
  c.structured_tool_events = true;
  c.explicit_resume = true;
  // A cancel stops the process; the tool has no cancel of its own in print mode.
  c.native_cancel = false;
  c.interactive_approval = true;
  c.usage_fields = true;
  c.attachments = std::vector<contract::AttachmentKind>{contract::AttachmentKind::image, contract::AttachmentKind::text,
                                                        contract::AttachmentKind::pdf};
  return c;
}

namespace {

// Takes its arguments by value, so the coroutine owns them and does not depend on the lambda that
// created it.
asio::awaitable<void> fail_early(runs::Emitter emitter, contract::Failure f) {
  contract::Event e = contract::make_event(contract::EventType::run_failed, f);
  co_await emitter.emit(std::move(e));
}

}  // namespace

RunHandle ClaudeAdapter::start(const asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart> command,
                               runs::Emitter emitter) const {
  // The shared command is const, so the restriction below is applied to a private copy.
  contract::RunStart run = *command;
  run.restrict_read_only_role();
  auto dir = lifecycle::folder(run, workspace_);
  if (auto* f = std::get_if<contract::Failure>(&dir)) {
    return RunHandle::spawn(ex, [emitter = std::move(emitter), f = *f](runs::Control) {
      return fail_early(emitter, f);
    });
  }
  RunInputs in{std::move(emitter), program_, std::move(run), std::get<std::filesystem::path>(dir), {}};
  // Login state is the one given at construction; it is not looked up again for each run.
  in.signed_out = !auth_.logged_in;
  // Mutable because the inputs are moved out, so this callable can serve one call only.
  return RunHandle::spawn(ex, [in = std::move(in)](runs::Control c) mutable {
    return run_task(std::move(in), std::move(c));
  });
}

}  // namespace morvalix::runner::providers::claude
