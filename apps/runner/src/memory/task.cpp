/*
 * Carries out one memory command from question to reply frame. request() builds either the
 * consolidation question or the capture prompt with its key section, oneshot::ask gets the answer,
 * and run() reads it with the parser that belongs to the question. Failures are stored in the
 * result instead of ending the coroutine early, so the branches meet again at a single send.
 */
#include "apps/runner/src/memory/task.h"

#include "apps/runner/src/json_reply/json_reply.h"
#include "apps/runner/src/memory/consolidate.h"
#include "apps/runner/src/memory/keys.h"
#include "apps/runner/src/memory/parse.h"
#include "apps/runner/src/memory/prompt.h"
#include "apps/runner/src/runlog/runlog.h"
#include "common/contract/frames.h"

namespace morvalix::runner::memory {

std::string task_key(std::string_view task_id) { return std::string(kTaskKeyPrefix) + std::string(task_id); }

// The key section is simply appended, and is empty when the command has no key records.
contract::RunStart request(const contract::MemorySuggest& command) {
  contract::RunStart r;
  r.run_id = std::string(kRunIdPrefix) + command.task_id;
  r.provider = command.provider;
  r.model = command.model;
  // A consolidation asks its own question; the capture members are not used.
  r.text = command.consolidation
               ? consolidate::prompt(*command.consolidation)
               : prompt(command.transcript, command.existing, command.repo_rules) + keys::prompt(command.key_records);
  return r;
}

// The parameters are taken by value because the coroutine keeps using them after it has been
// suspended; command is still needed for its id and records once the answer is there.
boost::asio::awaitable<void> run(transport::Sender sender, contract::MemorySuggest command,
                                 std::shared_ptr<const providers::ProviderAdapter> adapter, runs::Control cancel,
                                 oneshot::Limits limits) {
  contract::MemorySuggestions result;
  result.task_id = command.task_id;
  // Must be tested before the adapter is moved into the question.
  if (!adapter) {
    result.error = std::string(oneshot::ErrProviderError.text);
  } else {
    Result<std::string> answer =
        co_await oneshot::ask(std::move(adapter), request(command), std::move(cancel), limits);
    if (!answer) {
      result.error = answer.error().message();
    } else if (command.consolidation) {
      if (auto ops = consolidate::parse(*answer)) {
        result.operations = std::move(*ops);
      } else {
        result.error = std::string(kInvalidOutput);
      }
    } else {
      // Keys are read before the items and apart from them, so an answer with valid keys but no
      // items sends the keys along with the error.
      result.key_items = keys::items(*answer, command.key_records);
      if (auto reply = json_reply::extract(*answer, read_reply)) {
        // The list may end up empty when the rules refuse each item; that is a normal result, not
        // an error.
        result.items = items(reply->items, command.existing);
      } else {
        result.error = std::string(kInvalidOutput);
      }
    }
  }
  // Logs the task's id and the error, not the answer that led to it.
  if (result.error) runlog::line("memory task " + command.task_id + " failed: " + *result.error);
  transport::Outbound frame = transport::EncodedFrame{contract::encode_memory_suggestions(result)};
  co_await sender.send(std::move(frame));
}

}  // namespace morvalix::runner::memory
