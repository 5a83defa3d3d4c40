/*
 * Reports what an ACP agent can do from its probe's result and starts its runs. start settles the
 * working folder or a refusal first and passes either one to run_task, so the caller gets a
 * RunHandle in both cases.
 */
#include "apps/runner/src/providers/acp/acp.h"


#include "apps/runner/src/providers/acp/run.h"
#include "apps/runner/src/providers/lifecycle.h"

namespace morvalix::runner::providers::acp {

namespace asio = boost::asio;

AcpAdapter::AcpAdapter(std::string path, std::filesystem::path workspace, Probe probe, const Spec& spec)
    : path_(std::move(path)), workspace_(std::move(workspace)), probe_(std::move(probe)), spec_(spec) {}

contract::Capabilities AcpAdapter::capabilities() const {
  contract::Capabilities c;
  c.incremental_text = true;
  c.structured_tool_events = true;
  c.native_cancel = true;
  c.interactive_approval = true;
  c.usage_fields = true;
  // Either way of reopening a session is enough.
  c.explicit_resume = probe_.agent.resume || probe_.agent.load_session;
  if (probe_.agent.image) {
    c.attachments = std::vector<contract::AttachmentKind>{contract::AttachmentKind::image, contract::AttachmentKind::text};
  } else {
    c.attachments = std::vector<contract::AttachmentKind>{contract::AttachmentKind::text};
  }
  return c;
}

RunHandle AcpAdapter::start(const asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart> command,
                            runs::Emitter emitter) const {
  // The Spec goes along as a pointer, so it must outlive the run; dir holds a placeholder that
  // both branches below replace.
  RunInputs in{std::move(emitter), path_, *command, probe_.agent, &spec_, contract::Failure{}};
  // A refused role is carried in dir, so it is reported by the run itself.
  if (in.run.role) {
    in.dir = contract::Failure{"provider_unsupported", std::string(kRoleRefusal)};
  } else {
    in.dir = lifecycle::folder(in.run, workspace_);
  }
  return RunHandle::spawn(ex, [in = std::move(in)](runs::Control c) mutable {
    return run_task(std::move(in), std::move(c));
  });
}

}  // namespace morvalix::runner::providers::acp
