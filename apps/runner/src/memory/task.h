// The memory task: answers a "memory.suggest" command by asking the
// provider's agent one question outside any run (the capture prompt, with
// the key-records section when records need keys, or the consolidation
// question for a command that carries memory evidence), reading the reply object
// in its answer, keeping the items and key items the rules allow, and
// sending exactly one "memory.suggestions" frame on every path. The task
// keeps nothing and takes no locks; each command runs as its own task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/oneshot/oneshot.h"
#include "apps/runner/src/providers/adapter.h"
#include "apps/runner/src/runs/handle.h"
#include "apps/runner/src/transport/sender.h"
#include "common/contract/memory.h"
#include "common/contract/run_start.h"

namespace morvalix::runner::memory {

// The task's key in the run table (run.cancel names it) and its question's run id.
inline constexpr std::string_view kTaskKeyPrefix = "memory:";
inline constexpr std::string_view kRunIdPrefix = "memory-";
inline constexpr std::string_view kInvalidOutput = "invalid_output";

std::string task_key(std::string_view task_id);

// The question: run id, provider, model and the prompt; nothing else.
contract::RunStart request(const contract::MemorySuggest& command);

// Asks, reads and sends the frame through sender; whether the send succeeds
// is not looked at. adapter is null when the provider has none.
boost::asio::awaitable<void> run(transport::Sender sender, contract::MemorySuggest command,
                                 std::shared_ptr<const providers::ProviderAdapter> adapter, runs::Control cancel,
                                 oneshot::Limits limits = {});

}  // namespace morvalix::runner::memory
