/*
 * Turns one command into a one-shot question for the provider's agent and the outcome into a
 * result frame. run builds the question with request, waits for the answer, and has brief check it
 * against the transcript the prompt was built from. Each branch fills either the brief or the
 * error, and the branches meet again at the single send.
 */
#include "apps/runner/src/brief/brief.h"

#include "apps/runner/src/brief/parse.h"
#include "apps/runner/src/brief/prompt.h"
#include "common/contract/frames.h"

namespace morvalix::runner::brief {

std::string task_key(std::string_view task_id) { return std::string(kTaskKeyPrefix) + std::string(task_id); }

contract::RunStart request(const contract::AgentBrief& command) {
  contract::RunStart r;
  r.run_id = std::string(kRunIdPrefix) + command.task_id;
  r.provider = command.provider;
  r.model = command.model;
  r.effort = std::string(kEffort);
  r.text = prompt(command.transcript);
  return r;
}

boost::asio::awaitable<void> run(transport::Sender sender, contract::AgentBrief command,
                                 std::shared_ptr<const providers::ProviderAdapter> adapter, runs::Control cancel,
                                 oneshot::Limits limits) {
  contract::AgentBriefResult result;
  result.task_id = command.task_id;
  if (!adapter) {
    result.error = std::string(oneshot::ErrProviderError.text);
  } else {
    // command is only read here, not moved from: its transcript is needed again after the wait, to
    // check the cited ids.
    contract::RunStart question = request(command);
    Result<std::string> answer = co_await oneshot::ask(std::move(adapter), std::move(question), std::move(cancel), limits);
    if (!answer) {
      result.error = answer.error().message();
    } else if (auto b = brief(*answer, command.transcript)) {
      result.brief = std::move(*b);
    } else {
      result.error = std::string(contract::ErrBriefInvalid.text);
    }
  }
  transport::Outbound frame = transport::EncodedFrame{contract::encode_agent_brief_result(result)};
  co_await sender.send(std::move(frame));
}

}  // namespace morvalix::runner::brief
