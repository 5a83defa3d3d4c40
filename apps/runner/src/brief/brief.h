// The agent brief task: turns the chat that led to a piece of work into a
// short brief (goal, decisions, out of scope, open questions, each tied to
// the messages it comes from) by asking the provider's agent one question,
// and answers the "agent.brief" command with exactly one "agent.brief.result"
// frame on every path. The task keeps nothing and takes no locks; each
// command runs as its own task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/oneshot/oneshot.h"
#include "apps/runner/src/providers/adapter.h"
#include "apps/runner/src/runs/handle.h"
#include "apps/runner/src/transport/sender.h"
#include "common/contract/brief.h"
#include "common/contract/run_start.h"

namespace morvalix::runner::brief {

// The task's key in the run table (run.cancel names it).
inline constexpr std::string_view kTaskKeyPrefix = "brief:";
inline constexpr std::string_view kRunIdPrefix = "brief-";
inline constexpr std::string_view kEffort = "low";

std::string task_key(std::string_view task_id);

// The one-shot run of the question: run id, provider, model, low effort and
// the prompt; nothing else (the question sets its directory itself).
contract::RunStart request(const contract::AgentBrief& command);

// Asks, reads and sends the result frame through sender; whether the send
// succeeds is not looked at. adapter is null when the provider has none.
boost::asio::awaitable<void> run(transport::Sender sender, contract::AgentBrief command,
                                 std::shared_ptr<const providers::ProviderAdapter> adapter, runs::Control cancel,
                                 oneshot::Limits limits = {});

}  // namespace morvalix::runner::brief
